// What the tray shows, as one plain snapshot computed from the facts: the gate's answer,
// the progress record, the three units and whether the parts are ready. Two snapshots are
// equal exactly when the tray would look the same.
#pragma once

#include "gate_client.hpp"
#include "services.hpp"
#include "setup_record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::desktop::tray {

// Picks the icon's colour and the menu's shape; the values index the icons.
enum class TrayLevel : std::uint8_t { reachable = 0, attention = 1, unreachable = 2, not_set_up = 3 };

struct ServiceLine {
    std::string id;    // "engine", "gate" or "connector"
    std::string name;  // what the person reads: the gate is the "Helper"
    bool up = false;

    friend bool operator==(const ServiceLine&, const ServiceLine&) = default;
};

struct PhoneLine {
    std::string id;
    std::string label;  // the name, " · " and when it was last used

    friend bool operator==(const PhoneLine&, const PhoneLine&) = default;
};

struct StatusLines {
    std::string headline;
    std::vector<ServiceLine> services;  // engine, gate, connector
    std::vector<PhoneLine> phones;      // in the gate's order
    std::optional<std::string> host;
    bool paused = false;
    bool keep_awake = true;
    TrayLevel level = TrayLevel::not_set_up;

    friend bool operator==(const StatusLines&, const StatusLines&) = default;
};

// Whether each of the three units is active.
struct UnitsUp {
    bool engine = false;
    bool gate = false;
    bool connector = false;
};

// Asks systemd about the engine's, the gate's and the connector's unit, in that order.
UnitsUp units_up(services::ServiceManager& services);

// "not used yet", or "active " and how long ago, from Unix seconds (a time after `now`
// reads as just now).
std::string activity_text(std::optional<std::uint64_t> last_seen, std::uint64_t now);

// The snapshot; the first matching headline rule wins. Pure.
StatusLines status_lines(const std::optional<GateStatus>& status, const State& state, std::uint64_t now,
                         bool parts_ready, UnitsUp units);

// The same, asking systemd about the units.
StatusLines status_lines(const std::optional<GateStatus>& status, const State& state, std::uint64_t now,
                         bool parts_ready, services::ServiceManager& services);

// "Corvane: " and the headline without its leading "● " marks. The indicator has no
// tooltip of its own: this text goes into its title, which hosts show on hovering.
std::string tooltip(std::string_view headline);

}  // namespace corvane::desktop::tray
