// The phone's pairing request, which waits for the user's answer, and the consent that
// waits to hear what came of the phone.
#include "gate/pair_request.hpp"

#include "gate/file_work.hpp"
#include "gate/replies.hpp"

#include "error.hpp"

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

namespace corvane::gate::pair_request {
namespace {

using json = json_util::json;
using namespace std::chrono_literals;

// A phone that hangs up while its pairing request waits is noticed within this time.
constexpr auto kHangUpCheck = 250ms;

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

// What a phone saved but not let in got, once the removal that took it out again is made:
// `why` it wasn't let in, or, when phones.json could not be written without it, that it is
// still listed there and comes back with the next start, which the log says as well.
pairing::Outcome taken_out(const PhoneStore::Removal& removal, pairing::Outcome why) {
    if (removal.saved) return why;
    report_failure(removal.saved.error(), pairing::kNotTakenOut);
    return {pairing::Outcome::Kind::save_failed,
            std::string(pairing::kNotTakenOut) + ": " + removal.saved.error().text()};
}

// The consent's answer is what the phone got: only a phone that was let in is a success.
server::Response outcome_reply(const pairing::Outcome& outcome) {
    using Kind = pairing::Outcome::Kind;
    switch (outcome.kind) {
        case Kind::let_in: return replies::no_content();
        case Kind::declined: return replies::error_reply(bhttp::status::forbidden, "denied");
        case Kind::timed_out: return replies::error_reply(bhttp::status::request_timeout, "timeout");
        case Kind::save_failed: return replies::save_failure(outcome.message);
    }
    return replies::save_failure(outcome.message);
}

}  // namespace

asio::awaitable<server::Response> handle_pair(GateRef state, server::Incoming& request) {
    if (request.head().method() != bhttp::verb::post) {
        co_return replies::error_reply(bhttp::status::method_not_allowed, "method");
    }
    if (state->settings.paused()) co_return replies::refusal_reply(bhttp::status::service_unavailable, "paused");
    const auto body = co_await request.read_body(server::kSmallBodyLimit);
    if (!body) co_return replies::error_reply(bhttp::status::bad_request, "body");
    const auto ask = pairing::parse_ask(*body);
    if (!ask) co_return replies::error_reply(bhttp::status::bad_request, "body");
    // A phone that knows the code waits for the person's answer however long outsiders
    // crowd the gate: its connection is never ended to make room for them. The code is
    // checked as the place is kept, so that a connection ended before cannot use it up.
    const auto kept = request.keep_place([&] { return state->pairing.check_code(ask->code, replies::unix_now()); });
    if (kept == server::Incoming::Keeping::ended) {
        co_return replies::error_reply(bhttp::status::request_timeout, "timeout");
    }
    if (kept == server::Incoming::Keeping::refused) co_return replies::error_reply(bhttp::status::forbidden, "code");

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
        co_return replies::save_failure(added.error().text());
    }
    // The phone is let in only when every consent still waits to hear of it (one that
    // answered already said the phone wasn't saved, and that must stay true) and the phone is
    // still there for its key, which it may not be after the save. Otherwise it is taken out
    // again, and those still waiting hear what the phone got.
    const bool promised = pairing::promise_all(taken.awaiting);
    if (promised && !request.peer_gone()) {
        tell({Kind::let_in, {}});
        co_return replies::json_reply(bhttp::status::ok, json{{"key", added->key}, {"phone_id", added->id}});
    }
    const pairing::Outcome why = promised ? pairing::Outcome{Kind::timed_out, {}}
                                          : pairing::Outcome{Kind::save_failed, std::string(pairing::kSaveTooSlow)};
    const pairing::Outcome outcome =
        co_await on_blocking(*state, [&] { return taken_out(state->phones.remove(added->id), why); });
    tell(outcome);
    co_return outcome_reply(outcome);
}

asio::awaitable<std::optional<server::Response>> allow(GateState& state, std::string_view id) {
    const auto slot = std::make_shared<OutcomeSlot>(state.executor);
    if (!state.pairing.decide(id, true, std::make_shared<SlotListener>(slot))) co_return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + state.consent_wait;
    co_return co_await keep_looking(slot, state.consent_wait, [&]() -> std::optional<server::Response> {
        const std::lock_guard guard(slot->lock);
        const auto outcome = pairing::answer(slot->wait, std::chrono::steady_clock::now() >= deadline);
        if (!outcome) return std::nullopt;
        return outcome_reply(*outcome);
    });
}

}  // namespace corvane::gate::pair_request
