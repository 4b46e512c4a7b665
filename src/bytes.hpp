// Bytes and secrets, each defined once: the system's random source, hexadecimal, percent
// and form encoding over explicit character sets, an owned file descriptor with a whole
// write, ASCII character helpers, sizes in words and the standard reason phrases of HTTP
// status codes.
// The helpers the gate calls for every field of every request are inline here.
#pragma once

#include "error.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace corvane::ascii {

constexpr bool is_upper(char c) noexcept { return c >= 'A' && c <= 'Z'; }
constexpr bool is_alpha(char c) noexcept { return is_upper(c) || (c >= 'a' && c <= 'z'); }
constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr char lower(char c) noexcept { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char upper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Equality with ASCII letters compared without case, as header names and tokens compare;
// bytes beyond ASCII compare exactly.
constexpr bool iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

inline std::string lowercase(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lower(c);
    return out;
}

// Appends `text` with its ASCII letters in lower case.
inline void append_lowercase(std::string& out, std::string_view text) {
    const std::size_t start = out.size();
    out.append(text);
    for (std::size_t i = start; i < out.size(); ++i) out[i] = lower(out[i]);
}

// A space or a tab: the blanks around HTTP's header values and list items.
constexpr bool is_blank(char c) noexcept { return c == ' ' || c == '\t'; }

constexpr std::string_view trim_blanks(std::string_view text) noexcept {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

// Whether the text is visible ASCII (0x20 to 0x7e) and tabs only: the only text a key or
// token of ours can be.
constexpr bool visible_or_tab(std::string_view text) noexcept {
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b != '\t' && (b < 0x20 || b > 0x7e)) return false;
    }
    return true;
}

// A control character: below the space, or DEL.
constexpr bool is_control(char c) noexcept {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
}

// A control character or the space: what may not appear inside a request target or an
// address.
constexpr bool is_control_or_space(char c) noexcept { return c == ' ' || is_control(c); }

// Whether a header value may be written as it stands: no control character but the tab,
// so that nothing in it can end a line or the head early.
constexpr bool field_value_ok(std::string_view value) noexcept {
    for (const char c : value) {
        if (c != '\t' && is_control(c)) return false;
    }
    return true;
}

}  // namespace corvane::ascii

namespace corvane::bytes {

// ---- random ----

// Fills `out` from the system's random source. A weaker secret is worse than none: when
// the source fails the program says so on its error output and stops.
void random_fill(std::span<unsigned char> out) noexcept;
std::uint32_t random_u32() noexcept;
std::uint64_t random_u64() noexcept;
// `count` random bytes as lower-case hexadecimal (twice as many characters).
std::string random_hex(std::size_t count);

// ---- hexadecimal ----

inline constexpr std::string_view kHexLower = "0123456789abcdef";
inline constexpr std::string_view kHexUpper = "0123456789ABCDEF";

// Lower-case hexadecimal, two digits a byte.
std::string to_hex(std::span<const unsigned char> bytes);
inline std::string to_hex(std::string_view bytes) {
    return to_hex(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

// The value of one hexadecimal digit of either case, or -1.
constexpr int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// ---- character sets and percent encoding ----

// A set of byte values. Each encoding names the set it keeps as it stands, so that no
// two encoders disagree by accident about a character.
class ByteSet {
public:
    constexpr ByteSet() = default;
    // The bytes of `members`.
    constexpr explicit ByteSet(std::string_view members) {
        for (const char c : members) add(static_cast<unsigned char>(c));
    }
    // The bytes from `first` to `last`, both included.
    static constexpr ByteSet range(unsigned char first, unsigned char last) {
        ByteSet set;
        for (unsigned b = first; b <= last; ++b) set.add(static_cast<unsigned char>(b));
        return set;
    }

    constexpr bool contains(unsigned char b) const noexcept { return (words_[b >> 6] >> (b & 63)) & 1; }
    constexpr bool contains(char c) const noexcept { return contains(static_cast<unsigned char>(c)); }

    constexpr ByteSet operator|(const ByteSet& other) const noexcept {
        ByteSet out;
        for (std::size_t i = 0; i < words_.size(); ++i) out.words_[i] = words_[i] | other.words_[i];
        return out;
    }
    constexpr ByteSet without(std::string_view members) const noexcept {
        ByteSet out = *this;
        for (const char c : members) {
            const auto b = static_cast<unsigned char>(c);
            out.words_[b >> 6] &= ~(std::uint64_t{1} << (b & 63));
        }
        return out;
    }
    constexpr bool operator==(const ByteSet&) const = default;

private:
    constexpr void add(unsigned char b) noexcept { words_[b >> 6] |= std::uint64_t{1} << (b & 63); }

    std::array<std::uint64_t, 4> words_{};
};

inline constexpr ByteSet kAsciiLettersAndDigits =
    ByteSet::range('A', 'Z') | ByteSet::range('a', 'z') | ByteSet::range('0', '9');
// Every byte of ASCII (0x00 to 0x7f).
inline constexpr ByteSet kAsciiBytes = ByteSet::range(0x00, 0x7f);
// What an address never needs to escape: letters, digits and - . _ ~ (RFC 3986).
inline constexpr ByteSet kUrlUnreserved = kAsciiLettersAndDigits | ByteSet("-._~");
// What a form-encoded value keeps as it stands: letters, digits and * - . _ (the form
// serializer browsers use).
inline constexpr ByteSet kFormUnreserved = kAsciiLettersAndDigits | ByteSet("*-._");

// Every byte outside `keep` as "%" and two upper-case hexadecimal digits.
std::string percent_encode(std::string_view text, const ByteSet& keep);
// As `percent_encode`, and a space outside `keep` as "+".
std::string form_encode(std::string_view text, const ByteSet& keep);

// What a "+" means to a decoder: itself (paths), or a space (form-encoded values).
enum class Plus { literal, space };

// Each "%" with two hexadecimal digits as the byte they name; a "%" without them stays
// as it is. The result is bytes: it need not be UTF-8.
std::string percent_decode(std::string_view text, Plus plus = Plus::literal);

// ---- file descriptors ----

// A file descriptor closed when the object ends; movable, so helpers can hand one back.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    // Closes the descriptor, if any, ignoring the answer.
    void reset() noexcept;
    // Closes the descriptor and says whether the system took it without an error (a write
    // may only report its failure here). Nothing to close is no error.
    Status close();

private:
    int fd_ = -1;
};

// Writes all of `data`, going on after partial writes and interruptions; the error is
// the operating system's text.
Status write_all(int fd, std::string_view data);

// ---- sizes ----

// A size as a person reads it in a sentence: "512 MiB" or "64 KiB" when it is a whole
// number of either, else a count of bytes.
std::string size_text(std::uint64_t bytes);

// ---- HTTP status codes ----

// The standard reason phrase of a status code, or "<unknown status code>".
std::string_view reason_phrase(unsigned status) noexcept;

}  // namespace corvane::bytes
