#include "uninstall.hpp"

#include "bytes.hpp"
#include "fsutil.hpp"
#include "paths.hpp"
#include "removal_mark.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

namespace corvane::uninstall {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFolderFailed = "Couldn't delete Corvane's folder: ";

// The names Corvane itself puts at the top of its data folder.
bool corvane_entry(std::string_view name) {
    static constexpr std::array<std::string_view, 4> kRecords = {paths::kStateFile, paths::kSecretsFile,
                                                                 paths::kGateFile, paths::kPhonesFile};
    for (const auto record : kRecords) {
        if (name == record) return true;
        if (name.starts_with(record)) {
            const std::string_view suffix = name.substr(record.size());
            if (suffix == ".tmp" || suffix == ".damaged" || suffix == ".lock") return true;
        }
    }
    static constexpr std::array<std::string_view, 12> kOthers = {
        "bin",        "logs",       "runtime",    "connector",     "engine",  "git",
        ".downloads", "parts.lock", "setup.lock", "connector.old", "git.old", paths::kRemovalLock,
    };
    for (const auto other : kOthers) {
        if (name == other) return true;
    }
    return name.starts_with('.') && name.ends_with(".staging");
}

fs::path normal(const fs::path& path) {
    fs::path result = path.lexically_normal();
    if (!result.has_filename() && result != result.root_path()) result = result.parent_path();
    return result;
}

// Whether `path` is `prefix` or lies below it, compared component by component.
bool within(const fs::path& path, const fs::path& prefix) {
    auto it = path.begin();
    for (const auto& part : prefix) {
        if (it == path.end() || *it != part) return false;
        ++it;
    }
    return true;
}

// Why `folder` (absolute, normalised) must never be deleted whole, or nothing.
std::optional<std::string> protected_folder(const fs::path& folder) {
    const std::string shown = folder.string();
    if (folder == folder.root_path()) return shown + " is the root of the file system";
    if (auto home = paths::home_dir(); home && home->is_absolute()) {
        std::error_code ec;
        for (const fs::path& candidate : {normal(*home), normal(fs::weakly_canonical(*home, ec))}) {
            if (candidate.empty()) continue;
            if (folder == candidate) return shown + " is your home folder";
            if (within(candidate, folder)) return shown + " holds your home folder";
            for (const char* base : {".local", ".local/share", ".config", ".cache"}) {
                if (folder == normal(candidate / base)) return shown + " is a shared folder in your home folder";
            }
        }
    }
    for (const char* variable : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && *value == '/' && folder == normal(value)) return shown + " is a shared folder";
    }
    // The system's own folders at the top, and the ones directly below /usr and /var.
    static constexpr std::array<std::string_view, 22> kSystem = {
        "bin", "boot", "dev",  "etc", "home", "lib",  "lib32", "lib64", "libx32", "media", "mnt",
        "opt", "proc", "root", "run", "sbin", "snap", "srv",   "sys",   "tmp",    "usr",   "var",
    };
    const auto depth = std::distance(folder.begin(), folder.end());
    if (depth == 2 || depth == 3) {
        const std::string top = std::next(folder.begin())->string();
        const bool listed = std::find(kSystem.begin(), kSystem.end(), top) != kSystem.end();
        if (listed && (depth == 2 || top == "usr" || top == "var")) return shown + " is a system folder";
    }
    return std::nullopt;
}

// Why `folder` does not look like Corvane's own, or nothing. A folder holding Corvane's
// records is Corvane's whatever else was put in it; any other folder must hold nothing
// but entries Corvane makes, so that a partly made data folder can still be removed.
std::optional<std::string> foreign_folder(const fs::path& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        // A folder that is not there holds nothing; another failure ends the deletion anyway.
        if (errno == ENOENT) return std::nullopt;
        return os_error_text(errno);
    }
    std::optional<std::string> stranger;
    bool has_records = false;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (name == paths::kStateFile || name == paths::kSecretsFile) {
            struct stat st {};
            if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
                has_records = true;
            }
        }
        if (!stranger && !corvane_entry(name)) stranger = std::string(name);
    }
    ::closedir(dir);
    if (has_records || !stranger) return std::nullopt;
    return folder.string() + " holds files that Corvane didn't make (such as " + *stranger + ")";
}

// Where a data folder goes while it is deleted: beside it, under a name of its own. Moved
// there in one step, it is gone from its place at once, for every program: a save or an
// installation that comes after finds no folder, and makes none, instead of writing into
// one that is being emptied.
fs::path removal_place(const fs::path& data_dir) {
    const fs::path folder = normal(data_dir);
    return folder.parent_path() / ("." + folder.filename().string() + ".removing");
}

// A data folder that is a link (moved to another disk): the link goes and nothing is
// deleted through it, so what it points to stays, and the person is told where.
Status unlink_data_link(const fs::path& data_dir, const fs::path& target) {
    if (::unlink(data_dir.c_str()) != 0 && errno != ENOENT) return fail(os_error_text(errno));
    return fail(data_dir.string() + " was a link to " + target.string() +
                ", so only the link was deleted: Corvane's files are still in " + target.string());
}

// Deletes the data folder; nothing when it was not there, else why it couldn't be deleted
// and where what is left lies.
std::optional<std::pair<Status, fs::path>> delete_data_folder(const fs::path& data_dir) {
    if (auto refused = deletable_data_dir(data_dir); !refused) return std::pair{refused, data_dir};
    struct stat st {};
    if (::lstat(data_dir.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::nullopt;
        return std::pair{Status(fail(os_error_text(errno))), data_dir};
    }
    if (S_ISLNK(st.st_mode)) {
        std::error_code ec;
        const fs::path target = fs::weakly_canonical(data_dir, ec);
        if (ec) return std::pair{Status(fail(ec.message())), data_dir};
        return std::pair{unlink_data_link(data_dir, target), target};
    }
    // An installation of the parts under way ends first (it saw the mark and stops its
    // npm), and none starts until the folder is gone: the lock is held until then.
    const fs::path lock_file = data_dir / "parts.lock";
    const auto installing = fsutil::FileLock::acquire(lock_file);
    // A removal cut short left its folder beside this one: it goes first.
    (void)finish_cut_short(data_dir);
    const fs::path place = removal_place(data_dir);
    if (::renameat2(AT_FDCWD, data_dir.c_str(), AT_FDCWD, place.c_str(), RENAME_NOREPLACE) != 0) {
        // A mount point, a folder above that can't be written, a file system without the
        // call: deleted where it is.
        return std::pair{fsutil::remove_tree(data_dir), data_dir};
    }
    auto deleted = fsutil::remove_tree(place);
    if (deleted) return std::pair{deleted, data_dir};
    // What couldn't be deleted goes back where the person knows it, unless a new data
    // folder was made meanwhile.
    if (::renameat2(AT_FDCWD, place.c_str(), AT_FDCWD, data_dir.c_str(), RENAME_NOREPLACE) == 0) {
        return std::pair{deleted, data_dir};
    }
    return std::pair{deleted, place};
}

// Deletes Corvane's records in the data folder through its descriptor: nothing inside it
// is followed, so an engine folder that is a link to the person's own install keeps its
// account database. The data folder itself is opened as every program of Corvane opens it.
void delete_records(const fs::path& data_dir) {
    const bytes::Fd data(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!data.valid()) return;
    const bytes::Fd engine(::openat(data.get(), "engine", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (engine.valid()) (void)::unlinkat(engine.get(), "auth.db", 0);
    for (const std::string_view record : {paths::kPhonesFile, paths::kGateFile}) {
        (void)::unlinkat(data.get(), std::string(record).c_str(), 0);
    }
}

}  // namespace

std::optional<std::string> finish_cut_short(const fs::path& data_dir) {
    if (data_dir.empty() || !data_dir.is_absolute()) return std::nullopt;
    const fs::path place = removal_place(data_dir);
    if (!fsutil::exists(place)) return std::nullopt;
    const std::string left = "Corvane's folder, which a removal cut short left in " + place.string();
    if (auto refused = deletable_data_dir(place); !refused) {
        return "Couldn't finish deleting " + left + ": " + refused.error().text();
    }
    if (auto deleted = fsutil::remove_tree(place); !deleted) {
        return "Couldn't finish deleting " + left + ": " + deleted.error().text();
    }
    return "Finished deleting " + left;
}

Status deletable_data_dir(const fs::path& data_dir) {
    if (data_dir.empty()) return fail("no folder was named, so nothing was deleted.");
    if (!data_dir.is_absolute()) {
        return fail("\"" + data_dir.string() + "\" isn't a full path, so nothing was deleted.");
    }
    const fs::path lexical = normal(data_dir);
    std::error_code ec;
    const fs::path resolved = normal(fs::weakly_canonical(data_dir, ec));
    for (const fs::path& candidate : {lexical, resolved}) {
        if (candidate.empty()) continue;
        if (auto why = protected_folder(candidate)) return fail(*why + ", so nothing was deleted.");
    }
    if (auto why = foreign_folder(resolved.empty() ? lexical : resolved)) {
        return fail(*why + ", so nothing was deleted.");
    }
    return {};
}

Removal remove_computer(platform::AccountClient& account, services::ServiceManager& services, SecretStore& secrets,
                        const State& state, const fs::path& data_dir, StopWait wait) {
    Removal removal;
    auto& lines = removal.lines;
    const auto labels = services::unit_labels();
    const std::array<std::pair<std::string, std::string_view>, 4> items = {{
        {labels.connector, "connector"},
        {labels.gate, "helper"},
        {labels.engine, "engine"},
        {services::app_label(), "login item"},
    }};
    for (const auto& [label, item] : items) {
        if (auto removed = services.remove(label); removed) {
            lines.push_back("Removed the " + std::string(item));
        } else {
            lines.push_back("Couldn't remove the " + std::string(item) + ": " + removed.error().text());
            removal.left.services.push_back({std::string(item), removed.error().text()});
        }
    }

    const auto token = secrets.get("platform-token");
    if (state.computer_id && token) {
        if (auto deleted = account.delete_computer(*token, *state.computer_id); deleted) {
            lines.emplace_back("Removed this computer's address");
        } else {
            lines.push_back("Couldn't remove this computer's address: " + deleted.error().text());
            removal.left.address = deleted.error();
        }
    }

    const auto deadline = std::chrono::steady_clock::now() + wait.limit;
    while ((services.is_active(labels.connector) || services.is_active(labels.gate) ||
            services.is_active(labels.engine)) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(wait.step);
    }

    delete_records(data_dir);
    for (const char* name : {"tunnel-token", "engine-password", "control-key"}) secrets.remove(name);
    return removal;
}

Removal uninstall_all(platform::AccountClient& account, services::ServiceManager& services, SecretStore& secrets,
                      const State& state, const fs::path& data_dir, StopWait wait) {
    // From the first step on, an installation of the parts stops rather than write on. Only
    // a folder that is to be deleted gets the mark: nothing is added to one that won't be.
    std::optional<removal_mark::Mark> mark;
    struct stat st {};
    if (::lstat(data_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && deletable_data_dir(data_dir)) {
        mark = removal_mark::Mark::raise(data_dir);
    }
    Removal removal = remove_computer(account, services, secrets, state, data_dir, wait);
    auto& lines = removal.lines;
    const auto token = secrets.get("platform-token");
    if (state.device_id && token) {
        if (auto deleted = account.delete_device(*token, *state.device_id); deleted) {
            lines.emplace_back("Signed this computer out");
        } else {
            lines.push_back("Couldn't sign this computer out: " + deleted.error().text());
            removal.left.sign_in = deleted.error();
        }
    }
    for (const char* name : {"platform-token", "agent-api-key"}) secrets.remove(name);
    if (auto deleted = delete_data_folder(data_dir)) {
        const auto& [done, where] = *deleted;
        if (done) {
            lines.emplace_back("Deleted Corvane's folder");
        } else {
            lines.push_back(std::string(kFolderFailed) + done.error().text());
            removal.left.folder = Leftovers::Folder{where, done.error().text()};
        }
    }
    return removal;
}

void main() {
    const fs::path data_dir = paths::data_dir();
    const State state = State::load(data_dir / paths::kStateFile);
    SecretsFile secrets(data_dir / paths::kSecretsFile);
    auto account = platform::client_from_env();
    const auto [unit_dir, autostart_dir] = paths::config_dirs();
    services::SystemdServices services(unit_dir, autostart_dir);
    for (const auto& line : uninstall_all(account, services, secrets, state, data_dir).lines) {
        std::fputs(line.c_str(), stdout);
        std::fputc('\n', stdout);
    }
    std::fflush(stdout);
}

}  // namespace corvane::uninstall
