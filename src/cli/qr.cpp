#include "cli/qr.hpp"

#include <qrcodegen/QrCode.hpp>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace corvane::cli {

namespace {

constexpr int kQuietZone = 4;

std::optional<qrcodegen::QrCode> encode(std::string_view text) {
    using qrcodegen::QrCode;
    using qrcodegen::QrSegment;
    std::vector<QrSegment> segments;
    if (text.find('\0') == std::string_view::npos) {
        // The encoder's own choice of numeric, alphanumeric or byte mode.
        const std::string owned(text);
        segments = QrSegment::makeSegments(owned.c_str());
    } else {
        segments.push_back(QrSegment::makeBytes(std::vector<std::uint8_t>(text.begin(), text.end())));
    }
    try {
        // Level M exactly: the encoder would otherwise raise the level whenever the text
        // still fits the same version.
        return QrCode::encodeSegments(segments, QrCode::Ecc::MEDIUM, QrCode::MIN_VERSION, QrCode::MAX_VERSION,
                                      -1, false);
    } catch (const qrcodegen::data_too_long&) {
        return std::nullopt;
    } catch (const std::length_error&) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<std::string> qr_text(std::string_view text) {
    const auto code = encode(text);
    if (!code) return std::nullopt;

    const int modules = code->getSize();
    const int side = modules + 2 * kQuietZone;
    // The quiet zone reads as light: getModule answers false outside the symbol.
    const auto light = [&](int x, int y) {
        return !code->getModule(x - kQuietZone, y - kQuietZone);
    };

    std::string out;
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
