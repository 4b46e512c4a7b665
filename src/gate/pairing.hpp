// Pairing a new phone: the one-at-a-time pairing code, the phones' pairing requests that
// wait for the user's answer, and the phone's request body. Nothing here is stored on
// disk; a restart forgets the code and every request.
#pragma once

#include "control_api.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::gate::pairing {

// Upper-case letters without I, L and O, digits without 0 and 1: nothing to confuse.
inline constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
inline constexpr std::size_t kCodeLength = 8;
inline constexpr std::uint64_t kCodeLifetime = 600;  // seconds
// Failed checks after which the code is thrown away, so it cannot be guessed.
inline constexpr std::uint32_t kMissLimit = 10;
inline constexpr std::size_t kNameLimit = 80;  // characters
inline constexpr std::string_view kDefaultName = "Phone";

// The waiting requests as the control API answers them, defined once with the client's side.
using control_api::pending_json;

enum class Decision { undecided, allowed, declined };

// What became of a request once its handler acted on the decision. Whoever allowed it
// hears this rather than a bare acknowledgement: the phone is let in only once its record
// is saved, and a consent that came too late or a save that failed must not read as done.
struct Outcome {
    enum class Kind { let_in, declined, timed_out, save_failed };
    Kind kind = Kind::let_in;
    std::string message;  // the save's error text, for save_failed

    friend bool operator==(const Outcome&, const Outcome&) = default;
};

// The one failure a consent answers by itself: the phone's record was not saved within its
// wait.
inline constexpr std::string_view kSaveTooSlow = "The phone wasn't saved in time.";
// A phone saved but not let in (it hung up during its save, or a consent had given up) is
// taken out again. When phones.json cannot be written without it, it comes back with the
// next start: its consents hear this, followed by the write's error.
inline constexpr std::string_view kNotTakenOut = "The phone wasn't let in but couldn't be taken out of phones.json";

// A consent's wait for the outcome, as plain data under its owner's lock. It answers the
// outcome it is told or, once its time is over, that the phone wasn't saved in time; but a
// consent the handler has promised the outcome waits for it whatever the time. The promise
// and the giving up exclude each other, so what a consent answers is what came of the phone.
struct ConsentWait {
    bool promised = false;
    bool answered = false;
    std::optional<Outcome> told;
};

// The handler's promise to tell the outcome; false when the consent has answered already.
bool promise(ConsentWait& wait);
// The outcome for the consent; nothing changes for one that has answered already.
void tell(ConsentWait& wait, const Outcome& outcome);
// The consent's answer when it has one now (and from then on none): what it was told, else,
// when it is `late` and nothing was promised, that the phone wasn't saved in time.
std::optional<Outcome> answer(ConsentWait& wait, bool late);

// One party that allowed a request, waiting to hear what came of the phone (the calls come
// from the pairing handler's thread, outside the pairing lock). Both calls must stay safe
// after that party stopped listening; `promise` then answers false.
class Listener {
public:
    virtual ~Listener() = default;
    virtual bool promise() = 0;  // see pairing::promise
    virtual void tell(const Outcome& outcome) = 0;
};
using Teller = std::shared_ptr<Listener>;

// Once the phone is saved: promises everyone who allowed it the outcome. The phone may be
// let in only when each of them still listens (one who answered already said it wasn't
// saved, and that must stay true) and there is one at least; otherwise nobody waits to
// hear of it. Those who listen are promised either way, so that they hear the failure too.
bool promise_all(const std::vector<Teller>& awaiting);

struct Request {
    std::string id;  // 16 lower-case hex digits
    std::string name;
    std::uint64_t requested_at = 0;
    Decision decision = Decision::undecided;
    // Told (outside the pairing lock) when a decision is recorded, so the waiting side
    // need not only poll. It must stay safe to call after its request ended.
    std::function<void()> on_decided;
    // Everyone who allowed the request, in order, waiting to hear the outcome; a later
    // refusal keeps them, and they hear that the phone was declined.
    std::vector<Teller> awaiting;
};

// A request its handler took out of the pending list to act on.
struct Taken {
    Decision decision = Decision::undecided;
    std::vector<Teller> awaiting;  // empty when undecided
};

struct State {
    std::vector<Request> pending;  // in order of arrival
    std::optional<std::string> code;
    std::uint64_t expires_at = 0;  // the code is accepted while now < expires_at
    std::uint32_t misses = 0;      // failed checks since the code was made
};

// The phone's pairing request body.
struct Ask {
    std::string code;
    std::optional<std::string> name;

    friend bool operator==(const Ask&, const Ask&) = default;
};

// A fresh code from the secure random source, replacing any earlier one.
CodeAnswer new_code(State& state, std::uint64_t now);
// The code that works at `now`, and whether the last one was removed by its tenth miss.
CodeStanding standing(const State& state, std::uint64_t now);
// Accepts the current code (used up on success), typed in any case with spaces and "-"
// anywhere; every failure counts a miss, the tenth removes the code.
bool check_code(State& state, std::string_view typed, std::uint64_t now);
std::string add_request(State& state, std::string name, std::uint64_t now);
// Records the decision on the first request with the id (overwriting an earlier one);
// `listener`, for a consent, waits there for the outcome.
bool decide(std::vector<Request>& pending, std::string_view id, bool allowed, Teller listener = {});
// Ends a handler's wait in one step: a decided request leaves the list with its decision;
// an undecided one leaves only when the handler gives up (its time is over or its phone
// hung up), and nothing is taken while it keeps waiting. Reading the decision and taking
// the request out together leaves no moment in which a consent is recorded that nobody
// acts on: a decision after this finds no request.
std::optional<Taken> take(std::vector<Request>& pending, std::string_view id, bool give_up);
// The undecided requests as the control API shows them, in order of arrival.
std::vector<Pending> undecided(const std::vector<Request>& pending);

// The typed code as it is compared: spaces and "-" dropped, the rest in upper case.
std::string normalise_code(std::string_view typed);
// The phone's name as stored: trimmed, "Phone" when empty or absent, at most 80
// characters.
std::string phone_name(const std::optional<std::string>& given);
// Reads the request body; nothing when it is not an Ask.
std::optional<Ask> parse_ask(std::string_view body);

}  // namespace corvane::gate::pairing

namespace corvane::gate {

// The pairing state of a running gate under its own lock, each operation one short step.
class PairingState {
public:
    PairingState() = default;
    PairingState(const PairingState&) = delete;
    PairingState& operator=(const PairingState&) = delete;

    CodeAnswer new_code(std::uint64_t now);
    bool check_code(std::string_view typed, std::uint64_t now);
    CodeStanding standing(std::uint64_t now) const;
    // `on_decided` is called, outside the lock, each time a decision is recorded for it.
    std::string add_request(std::string name, std::uint64_t now, std::function<void()> on_decided = {});
    // Whether a request with the id was there.
    bool decide(std::string_view id, bool allowed, pairing::Teller listener = {});
    std::vector<Pending> undecided() const;
    // See pairing::take.
    std::optional<pairing::Taken> take(std::string_view id, bool give_up);

private:
    mutable std::mutex lock_;
    pairing::State state_;
};

}  // namespace corvane::gate
