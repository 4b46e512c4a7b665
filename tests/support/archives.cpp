#include "archives.hpp"

#include "bytes.hpp"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace corvane::testkit {
namespace {

// The archives are written by hand, byte by byte: the tests need entries no archiver would
// write (names with "..", links out of the folder), and libarchive's writer drags in
// libraries the static build does not link.

void octal(char* field, std::size_t width, std::uint64_t value) {
    std::snprintf(field, width, "%0*llo", static_cast<int>(width - 1), static_cast<unsigned long long>(value));
}

// The checksum over the header, its own field counted as spaces.
void seal(char (&header)[512]) {
    std::memset(header + 148, ' ', 8);
    unsigned sum = 0;
    for (const unsigned char c : header) sum += c;
    std::snprintf(header + 148, 8, "%06o", sum);
    header[155] = ' ';
}

// A name or link target longer than the header's 100 bytes is cut there; GNU's entry before
// the header (`long_text`) carries it whole.
std::string tar_header(const ArchiveEntry& entry) {
    char header[512] = {};
    std::memcpy(header, entry.name.data(), std::min<std::size_t>(entry.name.size(), 100));
    octal(header + 100, 8, entry.mode & 07777);
    octal(header + 108, 8, 0);
    octal(header + 116, 8, 0);
    octal(header + 124, 12, entry.type == ArchiveEntry::Type::file ? entry.declared.value_or(entry.data.size()) : 0);
    octal(header + 136, 12, 0);
    switch (entry.type) {
        case ArchiveEntry::Type::file: header[156] = '0'; break;
        case ArchiveEntry::Type::hardlink: header[156] = '1'; break;
        case ArchiveEntry::Type::symlink: header[156] = '2'; break;
        case ArchiveEntry::Type::folder: header[156] = '5'; break;
        case ArchiveEntry::Type::sparse: header[156] = 'S'; break;
    }
    std::memcpy(header + 157, entry.link.data(), std::min<std::size_t>(entry.link.size(), 100));
    if (entry.type == ArchiveEntry::Type::sparse) {
        // GNU's layout: one block of no data at the file's end, and the file's real size.
        std::memcpy(header + 257, "ustar  ", 8);
        octal(header + 386, 12, entry.declared.value_or(0));
        octal(header + 398, 12, 0);
        octal(header + 483, 12, entry.declared.value_or(0));
    } else {
        std::memcpy(header + 257,
                    "ustar\0"
                    "00",
                    8);
    }
    seal(header);
    return std::string(header, sizeof header);
}

// GNU's entry of type 'L' (the next entry's name) or 'K' (its link target), with the text.
std::string long_text(char type, const std::string& text) {
    const std::string data = text + '\0';
    const std::string plain = tar_header(ArchiveEntry::file("././@LongLink", data));
    char header[512];
    std::memcpy(header, plain.data(), sizeof header);
    header[156] = type;
    seal(header);
    return std::string(header, sizeof header) + data + std::string((512 - data.size() % 512) % 512, '\0');
}

void write_tar_gz(const std::filesystem::path& file, const std::vector<ArchiveEntry>& entries) {
    std::string tar;
    for (const auto& entry : entries) {
        if (entry.name.size() > 100) tar += long_text('L', entry.name);
        if (entry.link.size() > 100) tar += long_text('K', entry.link);
        tar += tar_header(entry);
        if (entry.type == ArchiveEntry::Type::file) {
            tar += entry.data;
            tar.append((512 - entry.data.size() % 512) % 512, '\0');
        }
    }
    tar.append(1024, '\0');
    gzFile out = gzopen(file.c_str(), "wb");
    if (out == nullptr) throw std::runtime_error("can't write the test archive");
    gzwrite(out, tar.data(), static_cast<unsigned>(tar.size()));
    gzclose(out);
}

void put16(std::string& out, std::uint32_t value) {
    out += static_cast<char>(value & 0xff);
    out += static_cast<char>((value >> 8) & 0xff);
}

void put32(std::string& out, std::uint32_t value) {
    put16(out, value & 0xffff);
    put16(out, value >> 16);
}

// Raw deflate, as zip stores it.
std::string deflate_raw(const std::string& data) {
    z_stream stream{};
    if (deflateInit2(&stream, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflate");
    std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int done = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (done != Z_STREAM_END) throw std::runtime_error("deflate");
    return out;
}

// A zip archive with every entry stored as it is, or deflated when it says so.
void write_zip(const std::filesystem::path& file, const std::vector<ArchiveEntry>& entries) {
    std::string body, directory;
    for (const auto& entry : entries) {
        const bool folder = entry.type == ArchiveEntry::Type::folder;
        const std::string& data = folder ? std::string() : entry.data;
        const std::string stored = entry.deflated ? deflate_raw(data) : data;
        const std::uint32_t method = entry.deflated ? 8 : 0;
        const auto crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
        const auto offset = static_cast<std::uint32_t>(body.size());
        const auto size = static_cast<std::uint32_t>(entry.declared.value_or(data.size()));
        // Stored data is as long as the file: a declared size says so of both.
        const auto packed = static_cast<std::uint32_t>(entry.deflated ? stored.size() : size);
        put32(body, 0x04034b50);
        for (const std::uint32_t v : {20u, 0u, method, 0u, 0x21u}) put16(body, v);
        put32(body, crc);
        put32(body, packed);
        put32(body, size);
        put16(body, static_cast<std::uint32_t>(entry.name.size()));
        put16(body, 0);
        body += entry.name;
        body += stored;

        put32(directory, 0x02014b50);
        for (const std::uint32_t v : {(3u << 8) | 20u, 20u, 0u, method, 0u, 0x21u}) put16(directory, v);
        put32(directory, crc);
        put32(directory, packed);
        put32(directory, size);
        put16(directory, static_cast<std::uint32_t>(entry.name.size()));
        for (int i = 0; i < 4; ++i) put16(directory, 0);
        put32(directory, ((static_cast<std::uint32_t>(entry.mode) | (folder ? 0040000u : 0100000u)) << 16) |
                             (folder ? 0x10u : 0u));
        put32(directory, offset);
        directory += entry.name;
    }
    std::string end;
    put32(end, 0x06054b50);
    put16(end, 0);
    put16(end, 0);
    put16(end, static_cast<std::uint32_t>(entries.size()));
    put16(end, static_cast<std::uint32_t>(entries.size()));
    put32(end, static_cast<std::uint32_t>(directory.size()));
    put32(end, static_cast<std::uint32_t>(body.size()));
    put16(end, 0);
    std::ofstream(file, std::ios::binary) << body << directory << end;
}

}  // namespace

void write_archive(const std::filesystem::path& file, const std::vector<ArchiveEntry>& entries, ArchiveFormat format) {
    if (format == ArchiveFormat::zip) write_zip(file, entries);
    else write_tar_gz(file, entries);
}

std::string deepest_name(const std::filesystem::path& folder) {
    std::string base = std::filesystem::absolute(folder).lexically_normal().native();
    if (base.size() > 1 && base.ends_with('/')) base.pop_back();
    // Each name adds itself and its '/'; the terminating zero takes the last byte.
    const std::size_t room = PATH_MAX - 1 - base.size();
    std::string name;
    const std::size_t folders = room % 2 == 0 ? room / 2 - 1 : (room - 3) / 2;
    for (std::size_t i = 0; i < folders; ++i) name += "a/";
    name += room % 2 == 0 ? "a" : "ab";
    return name;
}

std::string sha256_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return bytes::to_hex(std::span<const unsigned char>(digest, length));
}

}  // namespace corvane::testkit
