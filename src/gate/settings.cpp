#include "gate/settings.hpp"

#include "fsutil.hpp"
#include "json_util.hpp"

#include <system_error>

namespace corvane::gate {

SettingsStore::SettingsStore(std::filesystem::path file, gate_settings::Settings initial)
    : file_(std::move(file)), values_(initial), paused_(initial.paused) {}

SettingsStore::SettingsStore(std::filesystem::path file) : SettingsStore(file, gate_settings::Settings::load(file)) {}

gate_settings::Settings SettingsStore::settings() const {
    const std::lock_guard guard(value_lock_);
    return values_;
}

template <class Change>
void SettingsStore::change(Change&& apply) {
    // The write lock is taken first and kept through the write, so that files reach the
    // disk in the order their values were set and the last write holds the last values.
    const std::lock_guard writing(write_lock_);
    gate_settings::Settings now;
    {
        const std::lock_guard guard(value_lock_);
        if (!apply(values_)) return;
        paused_.store(values_.paused, std::memory_order_release);
        now = values_;
    }
    // The gate does not make the data folder: a folder that is gone (the removal) stays gone.
    std::error_code ec;
    const auto folder = file_.parent_path();
    if (!folder.empty() && !std::filesystem::is_directory(folder, ec)) return;
    // A file that no longer reads is kept aside rather than replaced.
    const auto readable = [](std::string_view text) { return gate_settings::parse(text).has_value(); };
    auto written = fsutil::move_aside_if_damaged(file_, readable);
    if (written) written = fsutil::write_atomic(file_, gate_settings::serialize(now));
    // The switch is in effect all the same; the log tells once why it will not survive a
    // restart, not at every click of a data folder that stays full.
    saving_.note("Couldn't save the helper's settings", written);
}

void SettingsStore::set_paused(bool value) {
    change([&](gate_settings::Settings& s) {
        s.paused = value;
        return true;
    });
}

void SettingsStore::set_signed_out(bool value) {
    change([&](gate_settings::Settings& s) {
        s.signed_out = value;
        return true;
    });
}

void SettingsStore::set_keep_awake(bool value) {
    change([&](gate_settings::Settings& s) {
        s.keep_awake = value;
        return true;
    });
}

void SettingsStore::update_signed_out(bool value) {
    change([&](gate_settings::Settings& s) {
        if (s.signed_out == value) return false;
        s.signed_out = value;
        return true;
    });
}

}  // namespace corvane::gate
