/*
 * Decodes UTF-8 one character at a time, and the other helpers build on that. Validity checking,
 * trimming and printable all step by each decoded length, treating a malformed byte as a unit of
 * one byte. printable copies harmless well-formed characters as their own bytes and replaces
 * controls, bidirectional controls and malformed bytes with hex escapes. lines splits on line
 * feeds alone and doesn't decode.
 */
#include "text.hpp"

#include <array>
#include <cstdio>

namespace corvane::text {

namespace {

// Covers the C0 controls, DEL and the C1 range, plus the Arabic letter mark, LRM and RLM, the
// embeddings and overrides U+202A..U+202E, and the isolates U+2066..U+2069.
bool shown_as_escape(char32_t cp) noexcept {
    const bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
    const bool bidi = cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
                      (cp >= 0x2066 && cp <= 0x2069);
    return control || bidi;
}

std::string hex_escape(const char* format, unsigned value) {
    std::array<char, 16> buffer{};
    std::snprintf(buffer.data(), buffer.size(), format, value);
    return buffer.data();
}

}  // namespace

// For é, encoded C3 A9: the lead gives 0x03, and (0x03 << 6) | 0x29 = 0xE9, which is at least
// 0x80, so the result is {U+00E9, 2, true}. The overlong C0 80 gives 0, which is below 0x80, so it
// is refused.
Decoded decode(std::string_view text, std::size_t at) noexcept {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) return {lead, 1, true};
    std::size_t extra = 0;
    char32_t cp = 0;
    if ((lead & 0xE0) == 0xC0) {
        extra = 1;
        cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2;
        cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3;
        cp = lead & 0x07;
    } else {
        return {lead, 1, false};
    }
    // The last continuation byte sits at at + extra, so that index must be inside the text. A lone
    // E2 at the end fails with length 1.
    if (at + extra >= text.size()) return {lead, 1, false};
    for (std::size_t k = 1; k <= extra; ++k) {
        const auto next = static_cast<unsigned char>(text[at + k]);
        // The result has length 1, so the caller looks at the next byte again as a possible lead.
        if ((next & 0xC0) != 0x80) return {lead, 1, false};
        cp = (cp << 6) | (next & 0x3F);
    }
    if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
        return {lead, 1, false};
    }
    return {cp, extra + 1, true};
}

bool is_valid_utf8(std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size();) {
        const Decoded d = decode(text, i);
        if (!d.valid) return false;
        i += d.length;
    }
    return true;
}

// "a\r\nb\n" gives "a" and "b", while a carriage return not followed by a line feed stays in its
// line. "\n" gives one empty line, and empty text gives none.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> found;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        found.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return found;
}

bool is_white_space(char32_t cp) noexcept {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// begin is the first unit that isn't white space, and end moves past each such unit, so white
// space inside the text stays. Text that is all white space gives an empty view.
std::string_view trim_white_space(std::string_view text) noexcept {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool started = false;
    for (std::size_t i = 0; i < text.size();) {
        const Decoded d = decode(text, i);
        if (!d.valid || !is_white_space(d.code_point)) {
            if (!started) begin = i;
            started = true;
            end = i + d.length;
        }
        i += d.length;
    }
    return started ? text.substr(begin, end - begin) : std::string_view();
}

std::string printable(std::string_view untrusted) {
    std::string out;
    out.reserve(untrusted.size());
    for (std::size_t i = 0; i < untrusted.size();) {
        const Decoded d = decode(untrusted, i);
        if (!d.valid) {
            out += hex_escape("\\x%02x", static_cast<unsigned char>(untrusted[i]));
        } else if (!shown_as_escape(d.code_point)) {
            out += untrusted.substr(i, d.length);
        } else if (d.code_point < 0x80) {
            out += hex_escape("\\x%02x", static_cast<unsigned>(d.code_point));
        } else {
            out += hex_escape("\\u%04x", static_cast<unsigned>(d.code_point));
        }
        i += d.length;
    }
    return out;
}

}  // namespace corvane::text
