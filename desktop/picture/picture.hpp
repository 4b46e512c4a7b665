// The product's one drawing, the initial "C" on a disc, at any size, and the PNG writer
// that turns pixels into files. The tray's four pictures and the application's icon are
// this drawing in different colours; the icon files of the install are written from it at
// build time, and the window's default icon is drawn from it at start.
#pragma once

#include <cstdint>
#include <string>

namespace corvane::desktop::picture {

// Straight (not premultiplied) 8-bit RGBA, rows top to bottom, no padding.
struct Image {
    int width = 0;
    int height = 0;
    std::string rgba;
};

// The initial on a disc, `size` × `size` pixels: a disc in `disc` with a ring open towards
// the right in `ink` (both 0xRRGGBB), transparent around the disc, with smooth edges.
Image initial_on_disc(int size, std::uint32_t disc, std::uint32_t ink);

// The bytes of a PNG file holding `image` (8-bit RGBA, not interlaced).
std::string png(const Image& image);

}  // namespace corvane::desktop::picture
