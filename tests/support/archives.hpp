// Archives crafted by the tests, and SHA-256 of files.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace corvane::testkit {

struct ArchiveEntry {
    enum class Type { File, Folder, Symlink, Hardlink };
    std::string name;
    Type type = Type::File;
    std::string data;  // a file's content
    mode_t mode = 0644;
    std::string link;  // a link's target

    static ArchiveEntry file(std::string name, std::string data, mode_t mode = 0644) {
        return {std::move(name), Type::File, std::move(data), mode, {}};
    }
    static ArchiveEntry folder(std::string name, mode_t mode = 0755) { return {std::move(name), Type::Folder, {}, mode, {}}; }
    static ArchiveEntry symlink(std::string name, std::string target) {
        return {std::move(name), Type::Symlink, {}, 0777, std::move(target)};
    }
    static ArchiveEntry hardlink(std::string name, std::string target) {
        return {std::move(name), Type::Hardlink, {}, 0644, std::move(target)};
    }
};

enum class ArchiveFormat { TarGz, Zip };

// Writes the entries, in order and with their names exactly as given.
void write_archive(const std::filesystem::path& file, const std::vector<ArchiveEntry>& entries,
                   ArchiveFormat format = ArchiveFormat::TarGz);

// Lowercase hexadecimal SHA-256 of a file's content.
std::string sha256_file(const std::filesystem::path& file);

}  // namespace corvane::testkit
