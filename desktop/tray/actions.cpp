#include "diagnostics/diagnostics.hpp"
#include "services.hpp"
#include "tray/facts.hpp"
#include "tray/refresh.hpp"
#include "tray/tray.hpp"
#include "updates/updates.hpp"

#include <string_view>

namespace corvane::desktop::tray {

namespace {

constexpr std::string_view kPhonePrefix = "phone:";

// The unit that a restart entry names, or none for any other id.
std::optional<std::string> restart_label(std::string_view id, const services::UnitLabels& labels) {
    if (id == "restart:engine") return labels.engine;
    if (id == "restart:gate") return labels.gate;
    if (id == "restart:connector") return labels.connector;
    return std::nullopt;
}

// Acts on the gate; without a client there is nothing to act on.
Status act_on_gate(const std::optional<GateClient>& client, const std::optional<GateStatus>& status,
                   std::string_view id) {
    if (!client) return {};
    if (id == "pause") {
        // Without a status, the value that flips the gate's default (not paused).
        const bool paused = status ? !status->paused : true;
        return gate_client::set_flag(*client, control_api::kPausedFlag, paused);
    }
    if (id == "awake") {
        const bool keep_awake = status ? !status->keep_awake : false;
        return gate_client::settings(*client, keep_awake);
    }
    if (id.starts_with(kPhonePrefix)) {
        id.remove_prefix(kPhonePrefix.size());
        return gate_client::remove_phone(*client, id);
    }
    return {};
}

}  // namespace

void run_action(Handle& handle, const std::string& id) {
    const State state = state_copy(handle);
    const auto client = control_client(handle, state);
    // Read before every action, as the pause and keep-awake entries flip what it says.
    const auto status = gate_status(client);
    const auto labels = services::unit_labels();

    Status done;
    if (const auto label = restart_label(id, labels)) {
        done = handle.app.services.restart(*label);
    } else if (id == "updates") {
        updates::check_for_updates(handle, true);
    } else if (id == "diagnostics") {
        if (auto saved = diagnostics::save(handle); !saved) done = std::unexpected(saved.error());
    } else {
        done = act_on_gate(client, status, id);
    }
    // The tray shows no error: the refresh that follows shows how things stand, and the
    // desktop's output why an entry began to do nothing.
    handle.outages.note("The tray's entry " + id, done);
    refresh(handle);
}

}  // namespace corvane::desktop::tray
