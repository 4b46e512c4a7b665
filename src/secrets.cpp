#include "secrets.hpp"

#include "fsutil.hpp"
#include "json_util.hpp"

#include <cerrno>
#include <mutex>

namespace corvane::secrets {
namespace {

// One lock per process, whatever the file, for every load-change-save.
std::mutex& process_lock() {
    static std::mutex lock;
    return lock;
}

std::optional<Map> parse(std::string_view text) {
    auto value = json_util::parse(text, json_util::Duplicates::last_wins);
    if (!value || !value->is_object()) return std::nullopt;
    Map map;
    for (const auto& [name, secret] : value->items()) {
        if (!secret.is_string()) return std::nullopt;
        map.insert_or_assign(name, secret.get<std::string>());
    }
    return map;
}

struct Loaded {
    Map map;
    bool damaged = false;  // the file exists but could not be read or parsed
};

Loaded load_checked(const std::filesystem::path& file) {
    auto text = fsutil::read_file(file);
    if (!text) return {Map{}, fsutil::exists(file)};
    auto map = parse(*text);
    if (!map) return {Map{}, true};
    return {std::move(*map), false};
}

// Serialises changes between threads of this process and between programs: the
// process lock first, then the file lock, and the change is applied to the file as it
// is under both.
template <class Change>
Status change_file(const std::filesystem::path& file, Change&& change) {
    const std::lock_guard guard(process_lock());
    auto file_lock = TRY(fsutil::FileLock::acquire(lock_path(file)));
    Loaded loaded = load_checked(file);
    if (!change(loaded.map)) return {};
    if (loaded.damaged) {
        // Rewriting would destroy whatever the damaged file still holds: keep it aside.
        TRY(fsutil::move_aside(file));
    }
    return save(file, loaded.map);
}

}  // namespace

std::filesystem::path lock_path(const std::filesystem::path& file) {
    std::filesystem::path lock = file;
    lock += ".lock";
    return lock;
}

Map load(const std::filesystem::path& file) { return load_checked(file).map; }

std::string serialize(const Map& map) {
    json_util::json object = json_util::json::object();
    for (const auto& [name, value] : map) object[name] = value;
    return json_util::dump_compact(object);
}

Status save(const std::filesystem::path& file, const Map& map) {
    return fsutil::write_atomic(file, serialize(map), {.mode = 0600, .exact_mode = true});
}

std::optional<std::string> get(const std::filesystem::path& file, std::string_view name) {
    Map map = load(file);
    auto found = map.find(name);
    if (found == map.end()) return std::nullopt;
    return std::move(found->second);
}

Status set(const std::filesystem::path& file, std::string_view name, std::string_view value) {
    auto saved = change_file(file, [&](Map& map) {
        map.insert_or_assign(std::string(name), std::string(value));
        return true;
    });
    if (!saved) return fail("Could not save a secret: " + saved.error().text());
    return {};
}

void remove(const std::filesystem::path& file, std::string_view name) {
    // Nothing to take out of a file that is not there; don't create its folder for it.
    if (!fsutil::exists(file)) return;
    (void)change_file(file, [&](Map& map) {
        auto found = map.find(name);
        if (found == map.end()) return false;
        map.erase(found);
        return true;
    });
}

}  // namespace corvane::secrets

namespace corvane {

std::optional<std::string> SecretsFile::get(std::string_view name) const { return secrets::get(file_, name); }

Status SecretsFile::set(std::string_view name, std::string_view value) { return secrets::set(file_, name, value); }

void SecretsFile::remove(std::string_view name) { secrets::remove(file_, name); }

}  // namespace corvane
