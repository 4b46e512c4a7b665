/*
 * Draws the initial on a disc by sampling each pixel against circles scaled from a 44-pixel
 * design, then packs the pixels into a PNG without compressing them. initial_on_disc yields
 * straight RGBA rows; png puts a filter byte before each row, wraps the rows in stored zlib blocks
 * with an Adler-32 trailer, and frames the header, data and end chunks, each followed by its
 * CRC-32.
 */
#include "picture/picture.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <string_view>

namespace corvane::desktop::picture {

namespace {

// The drawing's geometry, in pixels of a 44-pixel picture (the tray's size); other sizes
// scale it.
constexpr double kDesignSize = 44.0;
constexpr double kDiscRadius = 18.0;
constexpr double kRingOuter = 11.0;
constexpr double kRingInner = 6.8;
// A sample within 40° of the rightward direction from the centre falls in the C's opening and
// stays disc-coloured.
constexpr double kOpening = 40.0;  // degrees either side of the right-hand axis
constexpr int kSamples = 4;        // per axis, for smooth edges

// r, g and b hold 0–255; a holds coverage from 0 to 1 and is scaled to 255 only when a pixel is
// stored.
struct Rgba {
    double r = 0, g = 0, b = 0, a = 0;
};

// Splits 0xRRGGBB into channels: 0x102030 gives 16, 32 and 48, fully opaque.
Rgba colour(std::uint32_t rgb) {
    return {static_cast<double>((rgb >> 16) & 0xFF), static_cast<double>((rgb >> 8) & 0xFF),
            static_cast<double>(rgb & 0xFF), 1.0};
}

// The drawing at one size: where its centre and circles are.
struct Geometry {
    double centre;
    double disc;
    double ring_outer;
    double ring_inner;
};

Geometry scaled(int size) {
    // At size 32 the scale is 32/44: centre 16, disc radius about 13.1, ring from about 4.9 to 8.
    const double k = size / kDesignSize;
    return {size / 2.0, kDiscRadius * k, kRingOuter * k, kRingInner * k};
}

// The "C": a ring open towards the right.
bool in_initial(const Geometry& g, double x, double y) {
    const double dx = x - g.centre;
    const double dy = y - g.centre;
    const double distance = std::hypot(dx, dy);
    if (distance < g.ring_inner || distance > g.ring_outer) return false;
    // atan2 runs from -180° to 180° with 0 pointing right; the absolute value makes the opening
    // symmetric above and below. A point straight above the centre is at 90° and is ink; one
    // straight right is at 0° and is not.
    const double angle = std::abs(std::atan2(dy, dx)) * 180.0 / std::numbers::pi;
    return angle > kOpening;
}

// The pixel's colour, averaged over its samples.
Rgba pixel(const Geometry& g, int px, int py, const Rgba& disc, const Rgba& ink) {
    Rgba sum;
    for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
            // Samples sit at 0.125, 0.375, 0.625 and 0.875 of the pixel on each axis, 16 in all.
            const double x = px + (sx + 0.5) / kSamples;
            const double y = py + (sy + 0.5) / kSamples;
            if (std::hypot(x - g.centre, y - g.centre) > g.disc) continue;
            const Rgba& c = in_initial(g, x, y) ? ink : disc;
            sum.r += c.r;
            sum.g += c.g;
            sum.b += c.b;
            sum.a += 1.0;
        }
    }
    // A pixel with no sample on the disc is transparent black. Otherwise, 8 of 16 covered samples
    // give alpha 0.5, stored as 128.
    if (sum.a == 0) return {};
    // Colour averaged over the covered samples only, so edges keep the disc's hue.
    return {sum.r / sum.a, sum.g / sum.a, sum.b / sum.a, sum.a / (kSamples * kSamples)};
}

// Clamps, then rounds to nearest, so 127.5 becomes 128 and out-of-range values saturate.
std::uint8_t channel(double value) { return static_cast<std::uint8_t>(std::lround(std::clamp(value, 0.0, 255.0))); }

std::uint32_t crc32(std::string_view bytes) {
    // Built once on first use: each entry is one byte's remainder after eight reflected shifts,
    // the table-driven form of the CRC-32 that PNG chunks carry.
    static const auto kTable = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320U ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    // Starts and ends with every bit inverted, so an empty input gives 0.
    std::uint32_t c = 0xFFFFFFFFU;
    for (const char ch : bytes) c = kTable[(c ^ static_cast<unsigned char>(ch)) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFU;
}

std::uint32_t adler32(std::string_view bytes) {
    // a sums the bytes plus one and b sums the running a, both modulo 65521; a single zero byte
    // gives 0x00010001.
    std::uint32_t a = 1;
    std::uint32_t b = 0;
    for (const char ch : bytes) {
        a = (a + static_cast<unsigned char>(ch)) % 65521;
        b = (b + a) % 65521;
    }
    return (b << 16) | a;
}

void put32(std::string& out, std::uint32_t value) {
    // Big-endian: 0x01020304 is written as the bytes 01 02 03 04.
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

void chunk(std::string& png, std::string_view type, std::string_view data) {
    // The length counts only the data, while the CRC covers the type and the data together.
    put32(png, static_cast<std::uint32_t>(data.size()));
    std::string body(type);
    body += data;
    png += body;
    put32(png, crc32(body));
}

// A zlib stream of stored blocks: the pictures are small, compression would buy nothing.
std::string stored_zlib(std::string_view raw) {
    std::string out = "\x78\x01";
    // A stored block's length is a 16-bit field, so 70000 raw bytes become blocks of 65535 and
    // 4465, with only the second flagged as last.
    constexpr std::size_t kMaxBlock = 65535;
    std::size_t at = 0;
    // do-while, so that empty input still yields one last block of length zero.
    do {
        const std::size_t length = std::min(kMaxBlock, raw.size() - at);
        const bool last = at + length == raw.size();
        out += static_cast<char>(last ? 1 : 0);
        out += static_cast<char>(length & 0xFF);
        out += static_cast<char>((length >> 8) & 0xFF);
        // LEN and its ones' complement NLEN are little-endian, unlike the big-endian Adler
        // trailer.
        out += static_cast<char>(~length & 0xFF);
        out += static_cast<char>((~length >> 8) & 0xFF);
        out += raw.substr(at, length);
        at += length;
    } while (at < raw.size());
    put32(out, adler32(raw));
    return out;
}

}  // namespace

Image initial_on_disc(int size, std::uint32_t disc_rgb, std::uint32_t ink_rgb) {
    const Geometry g = scaled(size);
    const Rgba disc = colour(disc_rgb);
    const Rgba ink = colour(ink_rgb);
    Image image{size, size, {}};
    // Rows are written top to bottom at four bytes per pixel, so rgba ends up exactly size × size
    // × 4 long.
    image.rgba.reserve(static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 4);
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const Rgba p = pixel(g, x, y, disc, ink);
            image.rgba += static_cast<char>(channel(p.r));
            image.rgba += static_cast<char>(channel(p.g));
            image.rgba += static_cast<char>(channel(p.b));
            image.rgba += static_cast<char>(channel(p.a * 255.0));
        }
    }
    return image;
}

std::string png(const Image& image) {
    const auto row = static_cast<std::size_t>(image.width) * 4;
    std::string raw;
    // One leading filter byte per row, so a 32-pixel icon gives 32 × 129 = 4128 raw bytes, which
    // fit in one stored block.
    raw.reserve(static_cast<std::size_t>(image.height) * (1 + row));
    for (int y = 0; y < image.height; ++y) {
        raw += '\0';  // no filter
        // Reads width × 4 bytes per row from rgba, which must hold width × height × 4 bytes.
        raw.append(image.rgba, static_cast<std::size_t>(y) * row, row);
    }
    std::string header;
    put32(header, static_cast<std::uint32_t>(image.width));
    put32(header, static_cast<std::uint32_t>(image.height));
    header += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no filter, no interlace

    // Signature, then header, the single data chunk and an empty end chunk, in the order PNG
    // requires.
    std::string out = "\x89PNG\r\n\x1a\n";
    chunk(out, "IHDR", header);
    chunk(out, "IDAT", stored_zlib(raw));
    chunk(out, "IEND", "");
    return out;
}

}  // namespace corvane::desktop::picture
