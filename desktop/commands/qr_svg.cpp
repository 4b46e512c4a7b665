/*
 * Renders the QR symbol as one SVG path over a white square: the text is encoded, each module
 * scaled to a whole pixel unit, and one square subpath appended per dark module.
 */
#include "commands/qr_svg.hpp"

#include "qr_code.hpp"

namespace corvane::desktop::commands {

std::string qr_svg(std::string_view text) {
    const auto code = qr::encode(text);
    // Text no version can hold yields an empty string, not a picture.
    if (!code) return {};
    const int modules = code->getSize();
    const int span = modules + 2 * qr::kQuietZone;
    // Ceiling division: a span of 29 gives unit (220+28)/29 = 8, so the side is 232, the smallest
    // multiple of 29 reaching 220.
    const int unit = (kQrMinimumPixels + span - 1) / span;
    const std::string side = std::to_string(unit * span);
    const std::string step = std::to_string(unit);

    std::string svg =
        R"(<?xml version="1.0" standalone="yes"?><svg xmlns="http://www.w3.org/2000/svg" version="1.1" width=")" +
        side + R"(" height=")" + side + R"(" viewBox="0 0 )" + side + " " + side +
        R"(" shape-rendering="crispEdges"><rect x="0" y="0" width=")" + side + R"(" height=")" + side +
        R"(" fill="#fff"/><path fill="#000" d=")";
    for (int row = 0; row < modules; ++row) {
        for (int column = 0; column < modules; ++column) {
            if (!code->getModule(column, row)) continue;
            const std::string x = std::to_string((column + qr::kQuietZone) * unit);
            const std::string y = std::to_string((row + qr::kQuietZone) * unit);
            // A closed unit square shifted by the quiet zone; the absolute H and V return to its
            // corner.
            svg += "M" + x + " " + y + "h" + step + "v" + step + "H" + x + "V" + y;
        }
    }
    svg += R"("/></svg>)";
    return svg;
}

}  // namespace corvane::desktop::commands
