// The pairing link as a QR code drawn with text characters, for the pair verb.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane::cli {

// The code of `text` at error-correction level M in the smallest version that holds it,
// with a quiet zone of four modules, drawn two module rows to a line: light modules are
// block characters and dark ones blanks, so the code reads on dark and light terminal
// themes alike. Lines are joined by line feeds, with no line feed after the last. Nothing
// when no version can hold the text.
std::optional<std::string> qr_text(std::string_view text);

}  // namespace corvane::cli
