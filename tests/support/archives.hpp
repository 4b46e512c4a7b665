// Archives crafted by the tests, and SHA-256 of files.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace corvane::testkit {

struct ArchiveEntry {
    enum class Type { file, folder, symlink, hardlink };
    std::string name;
    Type type = Type::file;
    std::string data;  // a file's content
    mode_t mode = 0644;
    std::string link;  // a link's target

    static ArchiveEntry file(std::string name, std::string data, mode_t mode = 0644) {
        return {std::move(name), Type::file, std::move(data), mode, {}};
    }
    static ArchiveEntry folder(std::string name, mode_t mode = 0755) { return {std::move(name), Type::folder, {}, mode, {}}; }
    static ArchiveEntry symlink(std::string name, std::string target) {
        return {std::move(name), Type::symlink, {}, 0777, std::move(target)};
    }
    static ArchiveEntry hardlink(std::string name, std::string target) {
        return {std::move(name), Type::hardlink, {}, 0644, std::move(target)};
    }
};

enum class ArchiveFormat { tar_gz, zip };

// Writes the entries, in order and with their names exactly as given.
void write_archive(const std::filesystem::path& file, const std::vector<ArchiveEntry>& entries,
                   ArchiveFormat format = ArchiveFormat::tar_gz);

// Lowercase hexadecimal SHA-256 of a file's content.
std::string sha256_file(const std::filesystem::path& file);

}  // namespace corvane::testkit
