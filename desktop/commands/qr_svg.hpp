// The pairing link's QR code as an SVG picture for the page, which puts it into the
// document as markup: the text is built from numbers and fixed pieces only, never from the
// link itself, so nothing the link holds can reach the page's markup.
#pragma once

#include <string>
#include <string_view>

namespace corvane::desktop::commands {

// The picture is the smallest whole multiple of the symbol (quiet zone included) that is at
// least this many pixels wide.
inline constexpr int kQrMinimumPixels = 220;

// The SVG text of `text`'s QR code: one line, a light background and one square a dark
// module. Empty when no version can hold the text.
std::string qr_svg(std::string_view text);

}  // namespace corvane::desktop::commands
