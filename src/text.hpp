// Reading UTF-8 text character by character: names typed on phones and terminals, and the
// answers of tools, are trimmed and checked the same way everywhere.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::text {

struct Decoded {
    char32_t code_point = 0;
    std::size_t length = 1;  // bytes taken; 1 for a byte that starts no well-formed character
    bool valid = false;
};

// The character that starts at `at` (which must be inside `text`). Overlong forms,
// surrogates and values past U+10FFFF are not well-formed.
Decoded decode(std::string_view text, std::size_t at) noexcept;

bool is_valid_utf8(std::string_view text) noexcept;

// The lines of a text: split at each line feed, a carriage return right before one being
// part of the break; the text after the last line feed is a line only when it is not empty.
std::vector<std::string_view> lines(std::string_view text);

// Unicode's White_Space property.
bool is_white_space(char32_t code_point) noexcept;

// The text without the white space characters at either end (bytes that are not
// well-formed UTF-8 are kept, as they are not white space).
std::string_view trim_white_space(std::string_view text) noexcept;

// Text that arrived from outside (a phone's name, an address), made safe to show: control
// characters, the bidirectional controls that could reorder what is shown, and bytes that
// are not UTF-8 appear as escapes (\x1b, \u202e, \xff), so nothing in the text can move a
// terminal's cursor, recolour it or hide a part of a label.
std::string printable(std::string_view untrusted);

}  // namespace corvane::text
