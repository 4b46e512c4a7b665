/*
 * Random numbers, encodings, descriptor handling and sentence helpers built on a few system calls.
 * Every random value comes from random_fill, which loops over getrandom until the buffer is full
 * and stops the program rather than hand back fewer random bytes; random_u32, random_u64 and
 * random_hex only reshape those bytes. Percent and form encoding share one encoder that differs
 * only in how a space outside the kept set is written, and percent_decode reverses both when given
 * the matching Plus rule. Fd and write_all wrap close and write so that failures come back as the
 * system's error text.
 */
#include "bytes.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace corvane::bytes {
namespace {

// Random bytes are copied into the number's storage, so every bit of the result is random whatever
// the host's byte order.
template <class Number>
Number random_number() noexcept {
    Number value = 0;
    unsigned char raw[sizeof value];
    random_fill(raw);
    std::memcpy(&value, raw, sizeof value);
    return value;
}

// One byte as "%" and two upper-case digits, high half first: the byte 0x2f becomes "%2F".
void append_escape(std::string& out, unsigned char byte) {
    out += '%';
    out += kHexUpper[byte >> 4];
    out += kHexUpper[byte & 0x0f];
}

// The kept set is tried before the space rule, so a space that `keep` contains stays a space even
// in form encoding. The reserve covers only the case where nothing is escaped, since each escaped
// byte takes three characters.
std::string encode(std::string_view text, const ByteSet& keep, bool space_as_plus) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (keep.contains(c)) {
            out += c;
        } else if (space_as_plus && c == ' ') {
            out += '+';
        } else {
            append_escape(out, static_cast<unsigned char>(c));
        }
    }
    return out;
}

}  // namespace

void random_fill(std::span<unsigned char> out) noexcept {
    unsigned char* at = out.data();
    std::size_t left = out.size();
    // getrandom may fill less than asked or be interrupted by a signal; the loop moves past what
    // was filled and retries EINTR, so on return the span is full.
    while (left > 0) {
        const ssize_t n = ::getrandom(at, left, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "The system's random source failed: %s\n", os_error_text(errno).c_str());
            std::abort();
        }
        at += n;
        left -= static_cast<std::size_t>(n);
    }
}

std::uint32_t random_u32() noexcept { return random_number<std::uint32_t>(); }

std::uint64_t random_u64() noexcept { return random_number<std::uint64_t>(); }

std::string random_hex(std::size_t count) {
    // Each of the `count` bytes yields two digits, so random_hex(16) returns 32 characters.
    std::string raw(count, '\0');
    random_fill(std::span(reinterpret_cast<unsigned char*>(raw.data()), raw.size()));
    return to_hex(raw);
}

std::string to_hex(std::span<const unsigned char> bytes) {
    std::string text(bytes.size() * 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        text[2 * i] = kHexLower[bytes[i] >> 4];
        text[2 * i + 1] = kHexLower[bytes[i] & 0x0f];
    }
    return text;
}

std::string percent_encode(std::string_view text, const ByteSet& keep) { return encode(text, keep, false); }

std::string form_encode(std::string_view text, const ByteSet& keep) { return encode(text, keep, true); }

std::string percent_decode(std::string_view text, Plus plus) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Both digits must lie inside the text, so a "%2" at the end or a "%zz" is kept as
        // written. A decoded byte is not looked at again: with Plus::space, "%2B" gives "+", not a
        // space, because the loop skips past its digits.
        if (c == '%' && i + 2 < text.size()) {
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += plus == Plus::space && c == '+' ? ' ' : c;
    }
    return out;
}

void Fd::reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Status Fd::close() {
    // fd_ is cleared before the close call, so even a failed close leaves nothing for the
    // destructor to close a second time.
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0) return fail(os_error_text(errno));
    return {};
}

Status write_all(int fd, std::string_view data) {
    // A write may take only part of the data; the loop retries from where it stopped, and an
    // interrupted write is retried as it was.
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::string size_text(std::uint64_t bytes) {
    // The larger unit wins when both fit: 3145728 gives "3 MiB", 2048 gives "2 KiB", 1536 is not a
    // whole KiB and gives "1536 bytes", and zero gives "0 bytes" rather than "0 MiB".
    if (bytes != 0 && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    if (bytes != 0 && bytes % (1u << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + " bytes";
}

// Any number not listed, such as 299 or 600, gets the placeholder text.
std::string_view reason_phrase(unsigned status) noexcept {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "<unknown status code>";
    }
}

}  // namespace corvane::bytes
