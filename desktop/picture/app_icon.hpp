// The application's icon: the product's initial on a disc, in the setup page's colours. The
// window's default icon is drawn from it at start; the icon files of the install are
// written from it at build time (tools/icon_write.cpp).
#pragma once

#include "picture/picture.hpp"

namespace corvane::desktop::picture {

// The page's accent (the disc) and its background (the initial), from its light palette.
inline constexpr std::uint32_t kAppDisc = 0x0A7570;
inline constexpr std::uint32_t kAppInk = 0xF3F6F5;

// The size of the window's default icon, in pixels a side.
inline constexpr int kWindowIconSize = 32;

// The icon at `size` × `size` pixels.
Image app_icon(int size);

}  // namespace corvane::desktop::picture
