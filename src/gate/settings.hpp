// The store that holds the gate's switches (gate.json) in the running gate.
#pragma once

#include "gate_settings.hpp"
#include "outage.hpp"

#include <atomic>
#include <filesystem>
#include <mutex>

namespace corvane::gate {

// The switches of a running gate. Every setter rewrites gate.json whole, whether or not
// the value changed; a failed write is not reported to the caller and the new value stays
// in effect (the gate's log gets one line when writes begin to fail).
// Thread-safe. Readers never wait for a file write: writes are ordered by a lock of
// their own, and the values by a short lock that is never held across file I/O.
class SettingsStore {
public:
    SettingsStore(std::filesystem::path file, gate_settings::Settings initial);
    // Reads gate.json once; the values in memory are the truth from then on.
    explicit SettingsStore(std::filesystem::path file);

    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    // The three switches at once.
    gate_settings::Settings settings() const;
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
    gate_settings::Settings values_;
    std::atomic<bool> paused_;
    Outages saving_;
};

}  // namespace corvane::gate
