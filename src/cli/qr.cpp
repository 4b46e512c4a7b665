/*
 * Turns text into a QR code with qr::encode and draws it as lines of half-block characters, each
 * line covering two module rows. Light modules are drawn and dark ones left blank.
 */
#include "cli/qr.hpp"

#include "qr_code.hpp"

namespace corvane::cli {

std::optional<std::string> qr_text(std::string_view text) {
    const auto code = qr::encode(text);
    if (!code) return std::nullopt;

    const int modules = code->getSize();
    const int side = modules + 2 * qr::kQuietZone;
    // The quiet zone reads as light: getModule answers false outside the symbol.
    const auto light = [&](int x, int y) { return !code->getModule(x - qr::kQuietZone, y - qr::kQuietZone); };

    std::string out;
    // Rows pair up top and bottom. If side is 29, rows 0 to 27 make 14 lines and row 28 is drawn
    // alone as a 15th line, showing only its upper half.
    for (int y = 0; y < side; y += 2) {
        if (y > 0) out += '\n';
        for (int x = 0; x < side; ++x) {
            const bool upper = light(x, y);
            if (y + 1 == side) {
                out += upper ? "▀" : " ";
                continue;
            }
            const bool lower = light(x, y + 1);
            if (upper && lower) {
                out += "█";
            } else if (upper) {
                out += "▀";
            } else if (lower) {
                out += "▄";
            } else {
                out += ' ';
            }
        }
    }
    while (!out.empty() && (out.back() == ' ' || out.back() == '\n')) out.pop_back();
    return out;
}

}  // namespace corvane::cli
