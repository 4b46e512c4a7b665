#include "tray/status.hpp"

#include "text.hpp"

namespace corvane::desktop::tray {

namespace {

constexpr std::string_view kMark = "● ";  // U+25CF and a blank
constexpr std::string_view kDot = " · ";  // U+00B7 between blanks

struct Headline {
    std::string_view text;
    TrayLevel level;
};

constexpr Headline kNotSetUp{"Not set up yet", TrayLevel::not_set_up};
constexpr Headline kNotReachable{"● Not reachable", TrayLevel::unreachable};
constexpr Headline kPaused{"● Paused · phones can't connect", TrayLevel::attention};
constexpr Headline kSignedOut{"● Signed out · open Corvane", TrayLevel::attention};
constexpr Headline kNeedsAttention{"● Needs attention · Run all checks", TrayLevel::attention};
constexpr Headline kReachable{"● Reachable from your phone", TrayLevel::reachable};

Headline headline(const std::optional<GateStatus>& status, const State& state, bool parts_ready, UnitsUp units) {
    if (!state.computer_id) return kNotSetUp;
    if (!status) return kNotReachable;
    if (!units.gate || !units.connector) return kNotReachable;
    if (status->paused) return kPaused;
    if (status->signed_out) return kSignedOut;
    if (!units.engine || !parts_ready) return kNeedsAttention;
    return kReachable;
}

}  // namespace

UnitsUp units_up(services::ServiceManager& services) {
    const auto labels = services::unit_labels();
    UnitsUp up;
    up.engine = services.is_active(labels.engine);
    up.gate = services.is_active(labels.gate);
    up.connector = services.is_active(labels.connector);
    return up;
}

std::string activity_text(std::optional<std::uint64_t> last_seen, std::uint64_t now) {
    if (!last_seen) return "not used yet";
    const std::uint64_t age = *last_seen >= now ? 0 : now - *last_seen;
    if (age < 60) return "active just now";
    if (age < 3600) return "active " + std::to_string(age / 60) + " min ago";
    if (age < 86400) return "active " + std::to_string(age / 3600) + " h ago";
    if (age < 172800) return "active 1 day ago";
    return "active " + std::to_string(age / 86400) + " days ago";
}

StatusLines status_lines(const std::optional<GateStatus>& status, const State& state, std::uint64_t now,
                         bool parts_ready, UnitsUp units) {
    StatusLines lines;
    lines.services = {{"engine", "Engine", units.engine},
                      {"gate", "Helper", units.gate},
                      {"connector", "Connector", units.connector}};
    if (status) {
        for (const auto& phone : status->phones) {
            // A phone names itself: its name is shown as text, never as markup or controls.
            std::string label = text::printable(phone.name);
            label += kDot;
            label += activity_text(phone.last_seen, now);
            lines.phones.push_back({phone.id, std::move(label)});
        }
        lines.paused = status->paused;
        lines.keep_awake = status->keep_awake;
    }
    lines.host = state.hostname;
    const Headline top = headline(status, state, parts_ready, units);
    lines.headline = std::string(top.text);
    lines.level = top.level;
    return lines;
}

StatusLines status_lines(const std::optional<GateStatus>& status, const State& state, std::uint64_t now,
                         bool parts_ready, services::ServiceManager& services) {
    return status_lines(status, state, now, parts_ready, units_up(services));
}

std::string tooltip(std::string_view headline) {
    while (headline.starts_with(kMark)) headline.remove_prefix(kMark.size());
    return "Corvane: " + std::string(headline);
}

}  // namespace corvane::desktop::tray
