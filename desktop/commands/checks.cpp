// The computer's checks: the five system checks of the setup step, the parts installation,
// and the full list of checks with the repairs the page offers for them.
#include "agent.hpp"
#include "app_state.hpp"
#include "checks.hpp"
#include "commands/bodies.hpp"
#include "commands/progress.hpp"
#include "doctor.hpp"
#include "ids.hpp"
#include "parts.hpp"
#include "platform.hpp"
#include "services.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace corvane::desktop::commands {
namespace {

// The desktop on Linux probes no screen-sharing server, so the list has no screen row.
constexpr std::optional<std::uint16_t> kScreenRowPort = std::nullopt;

// The fix was carried out here: the page checks again.
ordered_json done_here() { return {{"open_step", nullptr}}; }

// The user repairs it in that setup step.
ordered_json open_step(std::string_view step) { return {{"open_step", step}}; }

Answer done_unless_failed(const Status& status) {
    TRY(status);
    return done_here();
}

// The rows as the page reads them, each object's members in the row's order.
template <class Row>
ordered_json as_array(const std::vector<Row>& rows) {
    ordered_json answer = ordered_json::array();
    for (const auto& row : rows) answer.push_back(to_json(row));
    return answer;
}

}  // namespace

Answer checks_run(Handle& handle, const Args&) {
    // CORVANE_API is read afresh on every call, as the account client reads it.
    const bool up = checks::service_up(platform::client_from_env().base());
    const auto rows = checks::system_checks(up);
    if (std::ranges::all_of(rows, [](const SystemCheck& row) { return row.ok; })) {
        TRY(record_step(handle, ids::step::kCheck));
    }
    return as_array(rows);
}

Answer parts_install(Handle& handle, const Args&) {
    // parts::install lets one installation of the data folder run at a time, so this one
    // waits for the parts fix or the start-up refresh rather than writing beside them.
    TRY(parts::install(handle.app.data, parts::manifest(), install_progress(handle)));
    TRY(record_step(handle, ids::step::kInstall));
    return nullptr;
}

Answer checks_all(Handle& handle, const Args&) {
    auto findings = doctor::look(state_copy(handle), handle.app.data, handle.app.secrets);
    findings.screen_port = kScreenRowPort;
    return as_array(doctor::run(findings, handle.app.account, handle.app.services, handle.app.secrets));
}

Answer checks_fix(Handle& handle, const Args& args) {
    const auto how = ids::repair_of(args.string("id"));
    const auto labels = services::unit_labels();
    switch (how.repair) {
        case ids::Repair::reinstall_parts: {
            const auto has_address = [&] { return doctor::has_computer_id(state_copy(handle)); };
            return done_unless_failed(
                doctor::reinstall_parts(handle.app.data, install_progress(handle), handle.app.services, has_address));
        }
        case ids::Repair::install_agent: TRY(agent::install()); return done_here();
        case ids::Repair::keep_awake_on: {
            const auto client = TRY(gate_client(handle));
            return done_unless_failed(gate_client::settings(client, true));
        }
        case ids::Repair::restart_engine: return done_unless_failed(handle.app.services.restart(labels.engine));
        case ids::Repair::restart_gate: return done_unless_failed(handle.app.services.restart(labels.gate));
        case ids::Repair::restart_connector:
            // Without an address there is nothing to restart: the address step makes one.
            if (!how.step.empty() && !doctor::has_computer_id(state_copy(handle))) return open_step(how.step);
            return done_unless_failed(handle.app.services.restart(labels.connector));
        case ids::Repair::sharing_settings: {
            const nlohmann::json pane{{"pane", "com.apple.Sharing-Settings.extension"}};
            TRY(open_settings(handle, Args(pane)));
            return done_here();
        }
        case ids::Repair::in_step: return open_step(how.step);
        case ids::Repair::none: break;
    }
    return fail("There's nothing to fix there.");
}

}  // namespace corvane::desktop::commands
