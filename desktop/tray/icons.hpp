// The tray's four pictures, drawn by the program itself: the product's drawing (a disc in
// the level's colour with the initial), 44 × 44 pixels, as PNG files (the indicator takes
// files, not pixels).
#pragma once

#include "tray/status.hpp"

#include <cstdint>
#include <string>

namespace corvane::desktop::tray {

inline constexpr int kIconSize = 44;

// The disc's colour for a level, as 0xRRGGBB.
std::uint32_t disc_colour(TrayLevel level) noexcept;

// The picture of a level as the bytes of a PNG file (8-bit RGBA, not interlaced).
std::string icon_png(TrayLevel level);

}  // namespace corvane::desktop::tray
