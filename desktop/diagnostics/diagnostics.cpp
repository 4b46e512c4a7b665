/*
 * Builds and saves the diagnostics archive. save copies the state and builds a status snapshot
 * from the gate's live status and from whether each of the three services is active. It also
 * gathers the stored secret values to hide, then writes the archive while holding a lock for the
 * whole process. The archive goes into the desktop folder named in user-dirs.dirs, else the home
 * folder, else the working directory, and its name is stamped with the local time. Once the
 * archive is written, its folder is opened in the background and the person is shown a message.
 */
#include "diagnostics/diagnostics.hpp"

#include "app_state.hpp"
#include "config.hpp"
#include "diagnostics/archive.hpp"
#include "diagnostics/mask.hpp"
#include "fsutil.hpp"
#include "gate_client.hpp"
#include "paths.hpp"
#include "process.hpp"
#include "services.hpp"

#include <array>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace corvane::desktop::diagnostics {
namespace {

// The gate's part of the status, or JSON null when no client can be made or the status call fails,
// so an unreachable gate still leaves the rest of the snapshot. Of each phone, only its name is
// kept.
nlohmann::ordered_json gate_object(Handle& handle, const State& state) {
    const auto client = gate_client::new_client(state.gate_port, handle.app.secrets);
    if (!client) return nullptr;
    const auto status = gate_client::status(*client);
    if (!status) return nullptr;
    nlohmann::ordered_json phones = nlohmann::ordered_json::array();
    for (const PhoneInfo& phone : status->phones) phones.push_back(phone.name);
    nlohmann::ordered_json gate;
    gate["keep_awake"] = status->keep_awake;
    gate["paused"] = status->paused;
    gate["phones"] = std::move(phones);
    gate["signed_out"] = status->signed_out;
    return gate;
}

StatusObject status_object(Handle& handle, const State& state) {
    nlohmann::ordered_json gate_status = gate_object(handle, state);
    const services::UnitLabels labels = services::unit_labels();
    // Asked in the order engine, gate, connector; written in the order of their keys.
    const bool engine = handle.app.services.is_active(labels.engine);
    const bool gate = handle.app.services.is_active(labels.gate);
    const bool connector = handle.app.services.is_active(labels.connector);
    StatusObject status;
    status["app_version"] = std::string(config::version());
    status["gate"] = std::move(gate_status);
    status["services"] = {{"connector", connector}, {"engine", engine}, {"gate", gate}};
    return status;
}

// The value of one user-dirs.dirs line's quoted text, escapes undone; nothing when the
// line is not KEY="value".
std::optional<std::string> quoted_value(std::string_view line, std::string_view key) {
    // Example with key XDG_DESKTOP_DIR: the line XDG_DESKTOP_DIR="$HOME/Desk" gives $HOME/Desk.
    // XDG_DESKTOP_DIR_X="..." gives nothing, because the two characters after the key must be =".
    if (!line.starts_with(key) || line.substr(key.size(), 2) != "=\"") return std::nullopt;
    std::string_view rest = line.substr(key.size() + 2);
    std::string value;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        // A backslash keeps the character after it, so an escaped quote does not end the value.
        if (rest[i] == '\\' && i + 1 < rest.size()) {
            value += rest[++i];
        } else if (rest[i] == '"') {
            // The closing quote must be the line's last character; text after it, or no closing
            // quote at all, rejects the line.
            if (i + 1 != rest.size()) return std::nullopt;
            return value;
        } else {
            value += rest[i];
        }
    }
    return std::nullopt;
}

// Opens the folder in the file manager without waiting for it, and reaps the opener so no
// zombie is left behind.
void open_folder(const fs::path& folder) {
    // The folder is copied into the detached thread, which waits for xdg-open to finish without
    // capturing its output; the result is ignored.
    std::thread([folder] {
        process::Options options;
        options.capture_stdout = false;
        options.capture_stderr = false;
        (void)process::run({"xdg-open", folder.string()}, options);
    }).detach();
}

std::string saved_text() {
    return "Attach this file to an email to " + std::string(kSupportAddress) +
           ". It holds versions, setup progress and the end of each log, with every key and token hidden.";
}

}  // namespace

// tzset makes localtime_r follow the current TZ setting.
std::string archive_name(std::time_t when) {
    ::tzset();
    std::tm local{};
    ::localtime_r(&when, &local);
    std::array<char, 32> stamp{};
    // The stamp is year, month and day, a hyphen, then hour and minute; only strftime's returned
    // length is used, never the buffer's trailing zeros.
    const std::size_t length = std::strftime(stamp.data(), stamp.size(), "%Y%m%d-%H%M", &local);
    return "Corvane-diagnostics-" + std::string(stamp.data(), length) + ".zip";
}

std::optional<fs::path> desktop_folder(const std::optional<fs::path>& home, const char* config_home) {
    fs::path config;
    // XDG_CONFIG_HOME counts only when it is an absolute path; otherwise the config folder is
    // home/.config, and with neither there is no desktop folder.
    if (config_home != nullptr && fs::path(config_home).is_absolute()) {
        config = config_home;
    } else if (home) {
        config = *home / ".config";
    } else {
        return std::nullopt;
    }
    // A missing or unreadable user-dirs.dirs means no desktop folder.
    auto text = fsutil::read_file(config / "user-dirs.dirs");
    if (!text) return std::nullopt;
    std::optional<std::string> value;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        // A last line without a line feed is still read; the loop ends when nothing remains.
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        // A later line overrides an earlier one, as when the file is read by a shell.
        if (auto found = quoted_value(line, "XDG_DESKTOP_DIR")) value = std::move(found);
    }
    if (!value) return std::nullopt;
    // Only "$HOME/" followed by something, or an absolute path, is accepted. "$HOME/" alone,
    // relative paths and other variables give nothing, and the caller falls back.
    if (value->starts_with("$HOME/")) {
        const std::string relative = value->substr(6);
        if (relative.empty() || !home) return std::nullopt;
        return *home / relative;
    }
    if (value->starts_with('/')) return fs::path(*value);
    return std::nullopt;
}

fs::path archive_path(std::time_t when) {
    const auto home = paths::home_dir();
    const std::string name = archive_name(when);
    if (auto desktop = desktop_folder(home, std::getenv("XDG_CONFIG_HOME"))) return *desktop / name;
    // Without a desktop folder the home folder is used, and without a home the bare name, relative
    // to the working directory.
    if (home) return *home / name;
    return name;
}

Result<fs::path> save(Handle& handle) {
    // The state, status and secret values are gathered before the lock, so only the writing is
    // serialised.
    const State state = state_copy(handle);
    const StatusObject status = status_object(handle, state);
    const std::vector<std::string> hidden = secret_values(handle.app.secrets);

    // One archive write at a time for the whole process: names go only to the minute, so two saves
    // within one minute would otherwise write the same file at once.
    static std::mutex one_at_a_time;
    Result<fs::path> written = [&] {
        const std::lock_guard lock(one_at_a_time);
        return write_archive(archive_path(std::time(nullptr)), handle.app.data, status, hidden);
    }();
    // On failure nothing is opened and no message is shown; the error is returned as it is.
    if (!written) return written;

    // A bare name has no parent, so the file's own path is given to the opener.
    const fs::path folder = written->has_parent_path() ? written->parent_path() : *written;
    open_folder(folder);
    (void)handle.shell.message(std::string(kSavedTitle), saved_text(), DialogKind::info);
    return written;
}

}  // namespace corvane::desktop::diagnostics
