// The QR encoder both programs draw their pairing codes with: one choice of level and
// version, so the terminal's code and the window's picture of a link are the same symbol.
#pragma once

#include <qrcodegen/QrCode.hpp>

#include <optional>
#include <string_view>

namespace corvane::qr {

// The code of `text` at error-correction level M exactly, in the smallest version that
// holds it, with the encoder's own choice of modes and mask. Nothing when no version can
// hold the text.
std::optional<qrcodegen::QrCode> encode(std::string_view text);

// Modules of quiet zone drawn around the symbol on every side.
inline constexpr int kQuietZone = 4;

}  // namespace corvane::qr
