// Archives crafted by the tests, and SHA-256 of files.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane::testkit {

struct ArchiveEntry {
    // `sparse`: a GNU tar sparse file of `declared` bytes that holds no data at all.
    enum class Type { file, folder, symlink, hardlink, sparse };
    std::string name;
    Type type = Type::file;
    std::string data;  // a file's content
    mode_t mode = 0644;
    std::string link;  // a link's target
    // The size the headers give instead of the data's own (for a deflated zip entry, the
    // size it unpacks to; the compressed size stays true).
    std::optional<std::uint64_t> declared;
    bool deflated = false;  // zip: the data is compressed

    static ArchiveEntry file(std::string name, std::string data, mode_t mode = 0644) {
        return {std::move(name), Type::file, std::move(data), mode, {}, std::nullopt, false};
    }
    static ArchiveEntry folder(std::string name, mode_t mode = 0755) {
        return {std::move(name), Type::folder, {}, mode, {}, std::nullopt, false};
    }
    static ArchiveEntry symlink(std::string name, std::string target) {
        return {std::move(name), Type::symlink, {}, 0777, std::move(target), std::nullopt, false};
    }
    static ArchiveEntry hardlink(std::string name, std::string target) {
        return {std::move(name), Type::hardlink, {}, 0644, std::move(target), std::nullopt, false};
    }
    static ArchiveEntry sparse(std::string name, std::uint64_t size) {
        return {std::move(name), Type::sparse, {}, 0644, {}, size, false};
    }
    // A file whose headers give `size` however little data follows.
    static ArchiveEntry declaring(std::string name, std::string data, std::uint64_t size) {
        return {std::move(name), Type::file, std::move(data), 0644, {}, size, false};
    }
    // A zip file compressed with deflate; its headers give `size` as the size it unpacks to.
    static ArchiveEntry deflated_file(std::string name, std::string data, std::optional<std::uint64_t> size = {}) {
        return {std::move(name), Type::file, std::move(data), 0644, {}, size, true};
    }
};

enum class ArchiveFormat { tar_gz, zip };

// Writes the entries, in order and with their names exactly as given (in a tar archive, a
// name or link target longer than a header holds comes in GNU's entry before it).
void write_archive(const std::filesystem::path& file, const std::vector<ArchiveEntry>& entries,
                   ArchiveFormat format = ArchiveFormat::tar_gz);

// A name of one-letter folders that ends in a name of one or two letters, so that below
// `folder` it makes the longest full path the system takes: the deepest tree an archive
// can write there.
std::string deepest_name(const std::filesystem::path& folder);

// Lowercase hexadecimal SHA-256 of a file's content.
std::string sha256_file(const std::filesystem::path& file);

}  // namespace corvane::testkit
