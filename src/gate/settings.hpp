// The gate's three switches that survive a restart (gate.json), and the store that holds
// them in the running gate. Only the gate writes gate.json; the other programs read it
// with Settings::load and change a switch through the control API.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::gate {

struct Settings {
    bool paused = false;      // phones are answered 503 "paused"
    bool signed_out = false;  // the account service no longer accepts this computer's sign-in
    bool keep_awake = true;   // hold off sleep while on mains power

    // Never fails: a missing, unreadable or malformed file gives the defaults, as a whole.
    static Settings load(const std::filesystem::path& file);

    friend bool operator==(const Settings&, const Settings&) = default;
};

// The text of gate.json: five lines, two-space indent, no line break after the brace.
std::string write_settings(const Settings& settings);

// Reads gate.json's text; nothing when it is malformed (the caller then uses defaults).
std::optional<Settings> parse_settings(std::string_view text);

// The switches of a running gate. Every setter rewrites gate.json whole, whether or not
// the value changed; a failed write is not reported and the new value stays in effect.
// Thread-safe. Readers never wait for a file write: writes are ordered by a lock of
// their own, and the values by a short lock that is never held across file I/O.
class SettingsStore {
public:
    SettingsStore(std::filesystem::path file, Settings initial);
    // Reads gate.json once; the values in memory are the truth from then on.
    explicit SettingsStore(std::filesystem::path file);

    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    // The three switches at once.
    Settings settings() const;
    // The paused switch without any lock, for the router's every request.
    bool paused() const noexcept { return paused_.load(std::memory_order_acquire); }

    void set_paused(bool value);
    void set_signed_out(bool value);
    void set_keep_awake(bool value);
    // Sets signed_out only when it differs from the current value (the heartbeat's
    // report would otherwise rewrite gate.json every minute).
    void update_signed_out(bool value);

    const std::filesystem::path& path() const noexcept { return file_; }

private:
    template <class Change>
    void change(Change&& apply);

    const std::filesystem::path file_;
    std::mutex write_lock_;        // orders whole-file writes; taken before value_lock_
    mutable std::mutex value_lock_;
    Settings values_;
    std::atomic<bool> paused_;
};

}  // namespace corvane::gate
