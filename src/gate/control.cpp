// The control API through which the desktop program and the command line steer the
// running gate, and the phone's pairing request that the control API answers.
#include "gate/control.hpp"

#include "gate/admission.hpp"
#include "gate/keep_awake.hpp"
#include "gate/replies.hpp"
#include "gate/wire.hpp"
#include "gate/routes.hpp"

#include "bytes.hpp"
#include "control_api.hpp"
#include "endpoints.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <vector>

namespace corvane::gate::server {
namespace {

using json = json_util::json;
using namespace std::chrono_literals;

// A phone that hangs up while its pairing request waits is noticed within this time.
constexpr auto kHangUpCheck = 250ms;

Response save_failure(const Error& error) {
    return error_reply(bhttp::status::internal_server_error, "save", error.text());
}

// Runs file work (gate.json, phones.json) on the blocking pool.
template <class Work>
asio::awaitable<std::invoke_result_t<Work&>> on_blocking(GateState& state, Work work) {
    co_return co_await asio::co_spawn(
        state.blocking.get_executor(),
        [&work]() -> asio::awaitable<std::invoke_result_t<Work&>> { co_return work(); }, asio::use_awaitable);
}

template <class Work>
asio::awaitable<void> on_blocking_void(GateState& state, Work work) {
    co_await asio::co_spawn(
        state.blocking.get_executor(), [&work]() -> asio::awaitable<void> {
            work();
            co_return;
        },
        asio::use_awaitable);
}

bool boolean_member(const json_util::ordered_json& body, const char* name, bool& value) {
    if (!body.is_object()) return false;
    const auto it = body.find(name);
    if (it == body.end() || !it->is_boolean()) return false;
    value = it->get<bool>();
    return true;
}

// One pairing request's wait: a timer that the decision wakes, on a strand of its own so
// that the decision's wake-up and the wait never touch the timer at the same time.
struct PairingWaiter {
    explicit PairingWaiter(asio::any_io_executor executor) : strand(asio::make_strand(executor)), timer(strand) {}
    asio::strand<asio::any_io_executor> strand;
    asio::steady_timer timer;
};

enum class WaitEnd { decided, timed_out, hung_up };

asio::awaitable<std::pair<WaitEnd, pairing::Decision>> wait_for_decision(GateRef state, std::string id,
                                                                          std::shared_ptr<PairingWaiter> waiter,
                                                                          const Incoming& request) {
    const auto deadline = std::chrono::steady_clock::now() + state->pairing_wait;
    for (;;) {
        const auto decision = state->pairing.decision(id);
        if (decision != pairing::Decision::undecided) co_return std::pair{WaitEnd::decided, decision};
        if (request.peer_gone()) co_return std::pair{WaitEnd::hung_up, decision};
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) co_return std::pair{WaitEnd::timed_out, decision};
        waiter->timer.expires_after(std::min<std::chrono::steady_clock::duration>(deadline - now, kHangUpCheck));
        co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

}  // namespace

asio::awaitable<Response> handle_pair(GateRef state, Incoming& request) {
    if (request.head().method() != bhttp::verb::post) co_return error_reply(bhttp::status::method_not_allowed, "method");
    if (state->settings.paused()) co_return refusal_reply(bhttp::status::service_unavailable, "paused");
    const auto body = co_await request.read_body(kSmallBodyLimit);
    if (!body) co_return error_reply(bhttp::status::bad_request, "body");
    const auto ask = pairing::parse_ask(*body);
    if (!ask) co_return error_reply(bhttp::status::bad_request, "body");
    if (!state->pairing.check_code(ask->code, unix_now())) co_return error_reply(bhttp::status::forbidden, "code");

    std::string name = pairing::phone_name(ask->name);
    auto waiter = std::make_shared<PairingWaiter>(state->executor);
    const std::string id =
        state->pairing.add_request(name, unix_now(), [weak = std::weak_ptr<PairingWaiter>(waiter)] {
            if (auto alive = weak.lock()) asio::post(alive->strand, [alive] { alive->timer.cancel(); });
        });
    const auto [end, decision] =
        co_await asio::co_spawn(waiter->strand, wait_for_decision(state, id, waiter, request), asio::use_awaitable);
    state->pairing.remove(id);

    if (end == WaitEnd::timed_out) co_return error_reply(bhttp::status::request_timeout, "timeout");
    if (decision == pairing::Decision::declined) co_return error_reply(bhttp::status::forbidden, "denied");
    // A phone that hung up would never receive its key: none is made for it.
    if (end == WaitEnd::hung_up || request.peer_gone()) co_return error_reply(bhttp::status::request_timeout, "timeout");

    auto added = co_await on_blocking(*state, [&] { return state->phones.add(std::move(name), unix_now()); });
    if (!added) co_return save_failure(added.error());
    co_return json_reply(bhttp::status::ok, json{{"key", added->key}, {"phone_id", added->id}});
}

asio::awaitable<Response> handle_control(GateRef state, Incoming& request, Routed routed) {
    auto& head = request.head();
    std::string_view presented;
    if (const auto it = head.find(endpoints::kControlKeyHeader);
        it != head.end() && ascii::visible_or_tab(it->value())) {
        presented = it->value();
    }
    if (!state->control_key_matches(presented)) co_return error_reply(bhttp::status::unauthorized, "control");

    json_util::ordered_json body;
    if (auto text = co_await request.read_body(kSmallBodyLimit)) {
        if (auto parsed = json_util::parse(*text)) body = std::move(*parsed);
    }

    if (routed.route == Route::control_status) {
        const Settings flags = state->settings.settings();
        GateStatus status;
        status.paused = flags.paused;
        status.signed_out = flags.signed_out;
        status.keep_awake = flags.keep_awake;
        status.pending = state->pairing.undecided();
        status.phones = state->phones.snapshot();
        co_return json_reply(bhttp::status::ok, control_api::status_json(status));
    }
    if (routed.route == Route::control_code) {
        co_return json_reply(bhttp::status::ok, control_api::code_json(state->pairing.new_code(unix_now())));
    }
    if (routed.route == Route::control_decide) {
        bool allow = false;
        if (!boolean_member(body, control_api::kAllowMember, allow)) {
            co_return error_reply(bhttp::status::bad_request, "allow");
        }
        if (!state->pairing.decide(routed.argument, allow)) co_return error_reply(bhttp::status::not_found, "not found");
        co_return no_content();
    }
    if (routed.route == Route::control_settings) {
        bool value = false;
        if (boolean_member(body, control_api::kPausedFlag, value)) {
            co_await on_blocking_void(*state, [&] { state->settings.set_paused(value); });
            if (value) abort_tunnels(*state, std::nullopt);
        }
        if (boolean_member(body, control_api::kSignedOutFlag, value)) {
            co_await on_blocking_void(*state, [&] { state->settings.set_signed_out(value); });
        }
        if (boolean_member(body, control_api::kKeepAwakeFlag, value)) {
            co_await on_blocking_void(*state, [&] { state->settings.set_keep_awake(value); });
            keep_awake::set_enabled(state->keep_awake, value);
        }
        co_return no_content();
    }
    if (routed.route == Route::control_remove) {
        const std::string id(routed.argument);
        // The phone's tunnels are cut as soon as it has left the list, under the phones
        // lock, even when phones.json cannot be written: its key stops working at once.
        const auto removal = co_await on_blocking(*state, [&] {
            return state->phones.remove(id, [&](std::string_view removed) { abort_tunnels(*state, removed); });
        });
        if (!removal.found) co_return error_reply(bhttp::status::not_found, "not found");
        if (!removal.saved) co_return save_failure(removal.saved.error());
        co_return no_content();
    }
    co_return error_reply(bhttp::status::not_found, "not found");
}

}  // namespace corvane::gate::server
