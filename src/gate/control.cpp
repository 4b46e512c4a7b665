// The control API through which the desktop program and the command line steer the
// running gate, and the phone's pairing request that the control API answers.
#include "gate/control.hpp"

#include "gate/admission.hpp"
#include "gate/keep_awake.hpp"
#include "gate/replies.hpp"
#include "gate/routes.hpp"
#include "gate/wire.hpp"

#include "bytes.hpp"
#include "control_api.hpp"
#include "endpoints.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace corvane::gate::control {
namespace {

using json = json_util::json;
using namespace std::chrono_literals;

// A phone that hangs up while its pairing request waits is noticed within this time.
constexpr auto kHangUpCheck = 250ms;

Response save_failure(std::string_view text) {
    return replies::error_reply(bhttp::status::internal_server_error, "save", text);
}

Response not_found() { return replies::error_reply(bhttp::status::not_found, "not found"); }

// Runs file work (gate.json, phones.json) on the blocking pool.
template <class Work>
asio::awaitable<std::invoke_result_t<Work&>> on_blocking(GateState& state, Work work) {
    co_return co_await asio::co_spawn(
        state.blocking.get_executor(), [&work]() -> asio::awaitable<std::invoke_result_t<Work&>> { co_return work(); },
        asio::use_awaitable);
}

template <class Work>
asio::awaitable<void> on_blocking_void(GateState& state, Work work) {
    co_await asio::co_spawn(
        state.blocking.get_executor(),
        [&work]() -> asio::awaitable<void> {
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

// A wait that another thread cuts short: a timer on a strand of its own, so that the
// wake-up and the wait never touch the timer at the same time.
struct Wakeup {
    explicit Wakeup(asio::any_io_executor executor) : strand(asio::make_strand(executor)), timer(strand) {}
    asio::strand<asio::any_io_executor> strand;
    asio::steady_timer timer;
};

// From any thread, after the change that the waiting side looks for has been made.
void wake(const std::shared_ptr<Wakeup>& wakeup) {
    asio::post(wakeup->strand, [wakeup] { wakeup->timer.cancel(); });
}

// Looks with `look` on the wakeup's strand until it answers something: again after every
// wake-up, and at the latest `period` after the last look. A look and the start of the
// wait that follows it run as one step on the strand, so a wake-up between the change
// and the wait is never lost. A plain function rather than a coroutine: its arguments
// then live in the spawned task, never as temporaries of the caller's co_await.
template <class Look>
auto keep_looking(std::shared_ptr<Wakeup> wakeup, std::chrono::steady_clock::duration period, Look look) {
    using Value = typename std::invoke_result_t<Look&>::value_type;
    auto& strand = wakeup->strand;
    return asio::co_spawn(
        strand,
        [wakeup = std::move(wakeup), period, look = std::move(look)]() mutable -> asio::awaitable<Value> {
            for (;;) {
                if (auto found = look()) co_return std::move(*found);
                wakeup->timer.expires_after(period);
                co_await wakeup->timer.async_wait(asio::as_tuple(asio::use_awaitable));
            }
        },
        asio::use_awaitable);
}

// A consent waiting to hear what came of the phone.
struct OutcomeSlot : Wakeup {
    using Wakeup::Wakeup;
    std::mutex lock;
    pairing::ConsentWait wait;
};

// The slot as the pairing request holds it, without keeping it: a slot that has gone has
// answered.
class SlotListener final : public pairing::Listener {
public:
    explicit SlotListener(const std::shared_ptr<OutcomeSlot>& slot) : slot_(slot) {}

    bool promise() override {
        const auto alive = slot_.lock();
        if (!alive) return false;
        const std::lock_guard guard(alive->lock);
        return pairing::promise(alive->wait);
    }

    void tell(const pairing::Outcome& outcome) override {
        const auto alive = slot_.lock();
        if (!alive) return;
        {
            const std::lock_guard guard(alive->lock);
            pairing::tell(alive->wait, outcome);
        }
        wake(alive);
    }

private:
    std::weak_ptr<OutcomeSlot> slot_;
};

// The consent's answer is what the phone got: only a phone that was let in is a success.
Response outcome_reply(const pairing::Outcome& outcome) {
    using Kind = pairing::Outcome::Kind;
    switch (outcome.kind) {
        case Kind::let_in: return replies::no_content();
        case Kind::declined: return replies::error_reply(bhttp::status::forbidden, "denied");
        case Kind::timed_out: return replies::error_reply(bhttp::status::request_timeout, "timeout");
        case Kind::save_failed: return save_failure(outcome.message);
    }
    return save_failure(outcome.message);
}

}  // namespace

asio::awaitable<Response> handle_pair(GateRef state, Incoming& request) {
    if (request.head().method() != bhttp::verb::post) {
        co_return replies::error_reply(bhttp::status::method_not_allowed, "method");
    }
    if (state->settings.paused()) co_return replies::refusal_reply(bhttp::status::service_unavailable, "paused");
    const auto body = co_await request.read_body(kSmallBodyLimit);
    if (!body) co_return replies::error_reply(bhttp::status::bad_request, "body");
    const auto ask = pairing::parse_ask(*body);
    if (!ask) co_return replies::error_reply(bhttp::status::bad_request, "body");
    if (!state->pairing.check_code(ask->code, replies::unix_now())) {
        co_return replies::error_reply(bhttp::status::forbidden, "code");
    }

    std::string name = pairing::phone_name(ask->name);
    const auto waiter = std::make_shared<Wakeup>(state->executor);
    const std::string id =
        state->pairing.add_request(name, replies::unix_now(), [weak = std::weak_ptr<Wakeup>(waiter)] {
            if (const auto alive = weak.lock()) wake(alive);
        });
    const auto deadline = std::chrono::steady_clock::now() + state->pairing_wait;
    pairing::Taken taken = co_await keep_looking(waiter, kHangUpCheck, [&] {
        const bool give_up = std::chrono::steady_clock::now() >= deadline || request.peer_gone();
        return state->pairing.take(id, give_up);
    });
    const auto tell = [&](const pairing::Outcome& outcome) {
        for (const auto& listener : taken.awaiting) listener->tell(outcome);
    };
    using Kind = pairing::Outcome::Kind;

    if (taken.decision == pairing::Decision::undecided) {
        co_return replies::error_reply(bhttp::status::request_timeout, "timeout");
    }
    if (taken.decision == pairing::Decision::declined) {
        tell({Kind::declined, {}});
        co_return replies::error_reply(bhttp::status::forbidden, "denied");
    }
    // A phone that hung up would never receive its key: none is made for it.
    if (request.peer_gone()) {
        tell({Kind::timed_out, {}});
        co_return replies::error_reply(bhttp::status::request_timeout, "timeout");
    }

    auto added = co_await on_blocking(*state, [&] { return state->phones.add(std::move(name), replies::unix_now()); });
    if (!added) {
        tell({Kind::save_failed, added.error().text()});
        co_return save_failure(added.error().text());
    }
    // A consent that answered already said the phone wasn't saved: the phone is taken out
    // again rather than let in behind that answer, and hears the same.
    if (!pairing::promise_all(taken.awaiting)) {
        const pairing::Outcome too_late{Kind::save_failed, std::string(pairing::kSaveTooSlow)};
        tell(too_late);
        co_await on_blocking(*state, [&] { return state->phones.remove(added->id); });
        co_return save_failure(too_late.message);
    }
    tell({Kind::let_in, {}});
    co_return replies::json_reply(bhttp::status::ok, json{{"key", added->key}, {"phone_id", added->id}});
}

namespace {

Response status_route(GateState& state) {
    const gate_settings::Settings flags = state.settings.settings();
    GateStatus status;
    status.paused = flags.paused;
    status.signed_out = flags.signed_out;
    status.keep_awake = flags.keep_awake;
    status.pending = state.pairing.undecided();
    status.phones = state.phones.snapshot();
    return replies::json_reply(bhttp::status::ok, control_api::status_json(status));
}

Response code_route(GateState& state) {
    return replies::json_reply(bhttp::status::ok, control_api::code_json(state.pairing.new_code(replies::unix_now())));
}

asio::awaitable<Response> decide_route(GateState& state, std::string_view id, const json_util::ordered_json& body) {
    bool allow = false;
    if (!boolean_member(body, control_api::kAllowMember, allow)) {
        co_return replies::error_reply(bhttp::status::bad_request, "allow");
    }
    // A refusal is done once it is recorded: no phone gets in either way.
    if (!allow) {
        if (!state.pairing.decide(id, false)) co_return not_found();
        co_return replies::no_content();
    }
    const auto slot = std::make_shared<OutcomeSlot>(state.executor);
    if (!state.pairing.decide(id, true, std::make_shared<SlotListener>(slot))) co_return not_found();
    const auto deadline = std::chrono::steady_clock::now() + state.consent_wait;
    co_return co_await keep_looking(slot, state.consent_wait, [&]() -> std::optional<Response> {
        const std::lock_guard guard(slot->lock);
        const auto outcome = pairing::answer(slot->wait, std::chrono::steady_clock::now() >= deadline);
        if (!outcome) return std::nullopt;
        return outcome_reply(*outcome);
    });
}

asio::awaitable<Response> settings_route(GateState& state, const json_util::ordered_json& body) {
    bool value = false;
    if (boolean_member(body, control_api::kPausedFlag, value)) {
        co_await on_blocking_void(state, [&] { state.settings.set_paused(value); });
        if (value) admission::abort_tunnels(state, std::nullopt);
    }
    if (boolean_member(body, control_api::kSignedOutFlag, value)) {
        co_await on_blocking_void(state, [&] { state.settings.set_signed_out(value); });
    }
    if (boolean_member(body, control_api::kKeepAwakeFlag, value)) {
        co_await on_blocking_void(state, [&] { state.settings.set_keep_awake(value); });
        keep_awake::set_enabled(state.keep_awake, value);
    }
    co_return replies::no_content();
}

asio::awaitable<Response> remove_route(GateState& state, std::string_view phone_id) {
    const std::string id(phone_id);
    // The phone's tunnels are cut as soon as it has left the list, under the phones
    // lock, even when phones.json cannot be written: its key stops working at once.
    const auto removal = co_await on_blocking(state, [&] {
        return state.phones.remove(id, [&](std::string_view removed) { admission::abort_tunnels(state, removed); });
    });
    if (!removal.found) co_return not_found();
    if (!removal.saved) co_return save_failure(removal.saved.error().text());
    co_return replies::no_content();
}

}  // namespace

asio::awaitable<Response> handle_control(GateRef state, Incoming& request, Routed routed) {
    auto& head = request.head();
    std::string_view presented;
    if (const auto it = head.find(endpoints::kControlKeyHeader);
        it != head.end() && ascii::visible_or_tab(it->value())) {
        presented = it->value();
    }
    if (!state->control_key_matches(presented)) {
        co_return replies::error_reply(bhttp::status::unauthorized, "control");
    }
    request.key_known();

    json_util::ordered_json body;
    if (auto text = co_await request.read_body(kSmallBodyLimit)) {
        if (auto parsed = json_util::parse(*text)) body = std::move(*parsed);
    }

    switch (routed.route) {
        case Route::control_status: co_return status_route(*state);
        case Route::control_code: co_return code_route(*state);
        case Route::control_decide: co_return co_await decide_route(*state, routed.argument, body);
        case Route::control_settings: co_return co_await settings_route(*state, body);
        case Route::control_remove: co_return co_await remove_route(*state, routed.argument);
        default: co_return not_found();
    }
}

}  // namespace corvane::gate::control
