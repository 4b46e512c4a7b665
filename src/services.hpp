// The background services as systemd user units, and the desktop program's XDG autostart
// entry: their labels, their files, and `systemctl --user` to drive them.
#pragma once

#include "error.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::services {

namespace fs = std::filesystem;

// The environment variable that replaces the labels' prefix (the empty value included).
inline constexpr std::string_view kLabelPrefixVariable = "CORVANE_LABEL_PREFIX";
inline constexpr std::string_view kDefaultLabelPrefix = "com.velisto.corvane";

struct UnitLabels {
    std::string engine;
    std::string connector;
    std::string gate;
};

// The prefix followed by ".engine", ".connector" and ".gate".
UnitLabels unit_labels();
// The prefix followed by ".app": the autostart entry's label.
std::string app_label();

// One background service's unit.
struct ServiceUnit {
    std::string label;
    std::string name;               // the service's name, also its `run` mode
    std::vector<std::string> args;  // the program, "run", the name, the data folder
    fs::path log_path;              // <data folder>/logs/<name>.log
};

// The unit file's bytes. Refused when a path cannot be written into a unit file so that
// systemd reads it back unchanged (a control character, or a path that is not absolute).
Result<std::string> unit_file(const ServiceUnit& unit);

// The autostart entry's bytes, starting `program` with "--background".
Result<std::string> autostart_entry(std::string_view label, const fs::path& program);

// Runs `systemctl --user <args...>` and waits. A status other than success becomes
// "systemctl --user <args>: <its standard error, trimmed>".
Status systemctl(const std::vector<std::string>& args);

// `systemctl --user restart <label>.service`.
Status restart_unit(std::string_view label);

// The process the unit runs now: 0 when it runs none (stopped, or waiting to be started
// again after its process ended); nothing when systemctl can't tell.
std::optional<long> main_pid(std::string_view label);

// The units and the autostart entry. Every operation blocks until its last child exits.
class ServiceManager {
public:
    virtual ~ServiceManager() = default;

    // Writes the unit file, then daemon-reload, enable and restart (stopping at the first
    // failure), so that a reinstall replaces a running service with the new file.
    virtual Status install_unit(const ServiceUnit& unit) = 0;
    virtual Status install_autostart(std::string_view label, const fs::path& program) = 0;
    virtual Status restart(std::string_view label) = 0;
    // Every failure, systemctl missing included, reads as false.
    virtual bool is_active(std::string_view label) = 0;
    virtual bool autostart_exists(std::string_view label) = 0;
    // Deletes the autostart entry and the unit (disabled and stopped first) of one label.
    virtual Status remove(std::string_view label) = 0;
};

class SystemdServices final : public ServiceManager {
public:
    SystemdServices(fs::path unit_dir, fs::path autostart_dir);

    Status install_unit(const ServiceUnit& unit) override;
    Status install_autostart(std::string_view label, const fs::path& program) override;
    Status restart(std::string_view label) override;
    bool is_active(std::string_view label) override;
    bool autostart_exists(std::string_view label) override;
    Status remove(std::string_view label) override;

    const fs::path& unit_dir() const noexcept { return unit_dir_; }
    const fs::path& autostart_dir() const noexcept { return autostart_dir_; }

private:
    fs::path unit_dir_;
    fs::path autostart_dir_;
};

}  // namespace corvane::services
