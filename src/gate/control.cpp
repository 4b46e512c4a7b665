// The control API through which the desktop program and the command line steer the
// running gate.
#include "gate/control.hpp"

#include "gate/admission.hpp"
#include "gate/file_work.hpp"
#include "gate/keep_awake.hpp"
#include "gate/pair_request.hpp"
#include "gate/replies.hpp"
#include "gate/routes.hpp"
#include "gate/server/request_parser.hpp"

#include "control_api.hpp"

#include <optional>

namespace corvane::gate::control {
namespace {

server::Response not_found() { return replies::error_reply(bhttp::status::not_found, "not found"); }

// True only for an object with a boolean member of that name. Otherwise `value` is left as it was,
// so a missing or mistyped member changes no setting.
bool boolean_member(const json_util::ordered_json& body, const char* name, bool& value) {
    if (!body.is_object()) return false;
    const auto it = body.find(name);
    if (it == body.end() || !it->is_boolean()) return false;
    value = it->get<bool>();
    return true;
}

server::Response status_route(GateState& state) {
    // One reading of the settings, so the three flags agree with each other.
    const gate_settings::Settings flags = state.settings.settings();
    GateStatus status;
    status.paused = flags.paused;
    status.signed_out = flags.signed_out;
    status.keep_awake = flags.keep_awake;
    status.pending = state.pairing.undecided();
    status.phones = state.phones.snapshot();
    return replies::json_reply(bhttp::status::ok, control_api::status_json(status));
}

server::Response code_route(GateState& state) {
    return replies::json_reply(bhttp::status::ok, control_api::code_json(state.pairing.new_code(replies::unix_now())));
}

server::Response code_standing_route(GateState& state) {
    return replies::json_reply(bhttp::status::ok,
                               control_api::code_standing_json(state.pairing.standing(replies::unix_now())));
}

asio::awaitable<server::Response> decide_route(GateState& state, std::string_view id,
                                               const json_util::ordered_json& body) {
    bool allow = false;
    // A missing or non-boolean "allow" answers 400 before any pairing is looked at.
    if (!boolean_member(body, control_api::kAllowMember, allow)) {
        co_return replies::error_reply(bhttp::status::bad_request, "allow");
    }
    // A refusal is done once it is recorded: no phone gets in either way.
    if (!allow) {
        if (!state.pairing.decide(id, false)) co_return not_found();
        co_return replies::no_content();
    }
    // pair_request::allow builds the answer itself. No answer means no undecided request has this
    // id, reported as 404 like an unknown refusal.
    auto answer = co_await pair_request::allow(state, id);
    if (!answer) co_return not_found();
    co_return std::move(*answer);
}

asio::awaitable<server::Response> settings_route(GateState& state, const json_util::ordered_json& body) {
    bool value = false;
    // Each flag present is saved on its own, so a body with one flag changes only that one, and a
    // body with none still answers 204.
    if (boolean_member(body, control_api::kPausedFlag, value)) {
        co_await on_blocking(state, [&] { state.settings.set_paused(value); });
        // nullopt aborts the tunnels of every phone; the held connections stay, since only a
        // removal cuts those.
        if (value) admission::abort_tunnels(state, std::nullopt);
    }
    if (boolean_member(body, control_api::kSignedOutFlag, value)) {
        co_await on_blocking(state, [&] { state.settings.set_signed_out(value); });
    }
    if (boolean_member(body, control_api::kKeepAwakeFlag, value)) {
        co_await on_blocking(state, [&] { state.settings.set_keep_awake(value); });
        // The keep-awake switch follows only after the setting has been saved.
        keep_awake::set_enabled(state.keep_awake, value);
    }
    co_return replies::no_content();
}

server::Response removal_reply(const PhoneStore::Removal& removal) {
    // An unknown phone is 404 before the save result is looked at. A removal whose save failed
    // answers with the system's text.
    if (!removal.found) return not_found();
    if (!removal.saved) return replies::save_failure(removal.saved.error().text());
    return replies::no_content();
}

asio::awaitable<server::Response> remove_route(GateState& state, std::string_view phone_id) {
    const std::string id(phone_id);
    // The phone's tunnels are cut as soon as it has left the list, under the phones
    // lock, even when phones.json cannot be written: its key stops working at once.
    co_return co_await on_blocking(state, [&] {
        return removal_reply(
            state.phones.remove(id, [&](std::string_view removed) { admission::abort_tunnels(state, removed); }));
    });
}

}  // namespace

asio::awaitable<server::Response> handle_control(GateRef state, server::Incoming& request, Routed routed) {
    // Only the control key passes; a paired phone's key gets 401 here too.
    if (admission::known_key(*state, server::offered_keys(request.head())) != admission::Known::control) {
        co_return replies::error_reply(bhttp::status::unauthorized, "control");
    }
    // Marked with an empty id: the connection carries the control key, not a phone's.
    request.key_known({});

    json_util::ordered_json body;
    // A body that cannot be read or parsed leaves `body` as JSON null, which boolean_member treats
    // as having no members. decide then answers 400, and settings answers 204 having changed
    // nothing.
    if (auto text = co_await request.read_body(server::kSmallBodyLimit)) {
        if (auto parsed = json_util::parse(*text)) body = std::move(*parsed);
    }

    switch (routed.route) {
        case Route::control_status: co_return status_route(*state);
        case Route::control_code: co_return code_route(*state);
        case Route::control_code_standing: co_return code_standing_route(*state);
        case Route::control_decide: co_return co_await decide_route(*state, routed.argument, body);
        case Route::control_settings: co_return co_await settings_route(*state, body);
        case Route::control_remove: co_return co_await remove_route(*state, routed.argument);
        // Any other route answers 404.
        default: co_return not_found();
    }
}

}  // namespace corvane::gate::control
