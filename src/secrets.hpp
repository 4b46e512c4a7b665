// The system's secrets, kept apart from State in secrets.json (mode 0600). Nothing is
// cached: every call reads the file, so a value set by one program is seen by the others
// at their next read.
#pragma once

#include "error.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

class SecretStore {
public:
    virtual ~SecretStore() = default;
    virtual std::optional<std::string> get(std::string_view name) const = 0;
    virtual Status set(std::string_view name, std::string_view value) = 0;
    virtual void remove(std::string_view name) = 0;
};

// The one implementation over secrets.json. Building it touches no file.
class SecretsFile final : public SecretStore {
public:
    explicit SecretsFile(std::filesystem::path file) : file_(std::move(file)) {}

    std::optional<std::string> get(std::string_view name) const override;
    Status set(std::string_view name, std::string_view value) override;
    void remove(std::string_view name) override;

    const std::filesystem::path& path() const noexcept { return file_; }

private:
    std::filesystem::path file_;
};

namespace secrets {

using Map = std::map<std::string, std::string, std::less<>>;

// Never fails: a missing, unreadable or malformed file reads as the empty map.
Map load(const std::filesystem::path& file);
// Compact JSON, members sorted by name, created 0600, synced before the rename.
Status save(const std::filesystem::path& file, const Map& map);
// The compact text that save writes.
std::string serialize(const Map& map);

std::optional<std::string> get(const std::filesystem::path& file, std::string_view name);
Status set(const std::filesystem::path& file, std::string_view name, std::string_view value);
void remove(const std::filesystem::path& file, std::string_view name);

// The cross-process lock file that set and remove hold beside secrets.json.
std::filesystem::path lock_path(const std::filesystem::path& file);

}  // namespace secrets
}  // namespace corvane
