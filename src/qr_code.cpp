#include "qr_code.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane::qr {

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
        return QrCode::encodeSegments(segments, QrCode::Ecc::MEDIUM, QrCode::MIN_VERSION, QrCode::MAX_VERSION, -1,
                                      false);
    } catch (const qrcodegen::data_too_long&) {
        return std::nullopt;
    } catch (const std::length_error&) {
        return std::nullopt;
    }
}

}  // namespace corvane::qr
