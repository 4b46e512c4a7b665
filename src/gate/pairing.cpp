/*
 * Keeps the pairing code and the phones' pending pairing requests as plain data, then wraps each
 * operation in PairingState under one mutex. A code is drawn without bias from the 31-letter
 * alphabet, accepted once, and dropped after its lifetime or its tenth miss. A request's handler
 * polls take until a decision is recorded or it gives up, while consents record the decision with
 * decide and then wait for an Outcome through ConsentWait's promise, tell and answer. The parsing
 * helpers turn the phone's body into an Ask and its name into the stored form.
 */
#include "gate/pairing.hpp"

#include "bytes.hpp"
#include "error.hpp"
#include "gate/phones.hpp"
#include "json_util.hpp"
#include "record_json.hpp"
#include "text.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace corvane::gate::pairing {
namespace {

// A typed code is eight characters with perhaps a few spaces and dashes; a longer text
// cannot be a code someone typed and is refused without looking at it.
constexpr std::size_t kTypedCodeLimit = 256;

// One index into the code alphabet with no bias: the top bits of a 128-bit product of a
// random number and the alphabet's size, drawing again when the low bits fall at or past
// 31 x 2^59, so that every index is left with exactly 2^59 of the accepted draws.
__extension__ typedef unsigned __int128 uint128;  // GCC and Clang have it on every 64-bit target

std::size_t alphabet_index() {
    static_assert(kCodeAlphabet.size() == 31);
    // About one draw in 32 falls at or past this bound and is drawn again. For example, r = 2^63
    // gives a product of 15 x 2^64 + 2^63, whose low half is below the bound, so the index is 15.
    constexpr std::uint64_t kRejectFrom = std::uint64_t{31} << 59;
    for (;;) {
        const uint128 product = static_cast<uint128>(bytes::random_u64()) * 31;
        if (static_cast<std::uint64_t>(product) < kRejectFrom) return static_cast<std::size_t>(product >> 64);
    }
}

// Upper case of the characters outside ASCII whose upper case is plain ASCII. Every other
// character's upper case lies outside ASCII and so can never be part of a code: those
// are kept as they are, which compares the same.
std::string_view ascii_upper_case(char32_t cp) noexcept {
    // Any code point not listed yields an empty view, which normalise_code reads as "no rule
    // here".
    switch (cp) {
        case 0x00DF: return "SS";   // sharp s
        case 0x0131: return "I";    // dotless i
        case 0x017F: return "S";    // long s
        case 0xFB00: return "FF";
        case 0xFB01: return "FI";
        case 0xFB02: return "FL";
        case 0xFB03: return "FFI";
        case 0xFB04: return "FFL";
        case 0xFB05: return "ST";
        case 0xFB06: return "ST";
        default: return {};
    }
}

// Answers the first request with the id, so a duplicate id would be shadowed by an earlier one.
Request* find(std::vector<Request>& pending, std::string_view id) {
    const auto found = std::ranges::find(pending, id, &Request::id);
    return found == pending.end() ? nullptr : &*found;
}

}  // namespace

CodeAnswer new_code(State& state, std::uint64_t now) {
    std::string code(kCodeLength, ' ');
    for (char& c : code) c = kCodeAlphabet[alphabet_index()];
    state.code = code;
    state.expires_at = now + kCodeLifetime;
    state.misses = 0;
    return {std::move(code), state.expires_at};
}

// Every failed branch counts a miss, including an expired or absent code and an over-long text,
// which is refused before it is normalised.
bool check_code(State& state, std::string_view typed, std::uint64_t now) {
    if (state.code && now < state.expires_at && typed.size() <= kTypedCodeLimit &&
        normalise_code(typed) == *state.code) {
        state.code.reset();  // used up
        return true;
    }
    // Saturates rather than wrapping, so the count can never fall back below the limit.
    if (state.misses < std::numeric_limits<std::uint32_t>::max()) ++state.misses;
    if (state.misses >= kMissLimit) state.code.reset();
    return false;
}

CodeStanding standing(const State& state, std::uint64_t now) {
    CodeStanding out;
    if (state.code && now < state.expires_at) out.code = state.code;
    // A code used up by a correct entry keeps misses below the limit, so only a code thrown away
    // by misses reads as used up; new_code resets misses.
    out.used_up = !state.code && state.misses >= kMissLimit;
    return out;
}

std::string add_request(State& state, std::string name, std::uint64_t now) {
    std::string id = phones::random_id();
    state.pending.push_back(Request{id, std::move(name), now, Decision::undecided, {}, {}});
    return id;
}

bool decide(std::vector<Request>& pending, std::string_view id, bool allowed, Teller listener) {
    Request* request = find(pending, id);
    if (request == nullptr) return false;
    request->decision = allowed ? Decision::allowed : Decision::declined;
    if (listener) request->awaiting.push_back(std::move(listener));
    return true;
}

// When the id is gone and the handler gives up, the answer is undecided with nobody awaiting. When
// the id is gone and it doesn't give up, the answer is nothing, so the handler keeps polling.
std::optional<Taken> take(std::vector<Request>& pending, std::string_view id, bool give_up) {
    Request* request = find(pending, id);
    const Decision decision = request == nullptr ? Decision::undecided : request->decision;
    if (decision == Decision::undecided && !give_up) return std::nullopt;
    Taken taken{decision, {}};
    if (request != nullptr) taken.awaiting = std::move(request->awaiting);
    // Every request with the id leaves, not just the first one found.
    std::erase_if(pending, [&](const Request& r) { return r.id == id; });
    return taken;
}

bool promise(ConsentWait& wait) {
    if (wait.answered) return false;
    wait.promised = true;
    return true;
}

void tell(ConsentWait& wait, const Outcome& outcome) {
    if (!wait.answered) wait.told = outcome;
}

// A told outcome wins even when late, and a promise blocks the late answer, so a promised consent
// waits for tell however long the save takes.
std::optional<Outcome> answer(ConsentWait& wait, bool late) {
    if (wait.answered) return std::nullopt;
    if (wait.told) {
        wait.answered = true;
        return wait.told;
    }
    if (!late || wait.promised) return std::nullopt;
    wait.answered = true;
    return Outcome{Outcome::Kind::save_failed, std::string(kSaveTooSlow)};
}

bool promise_all(const std::vector<Teller>& awaiting) {
    bool all = !awaiting.empty();
    // promise() comes first so that every listener is promised, even after one has answered false.
    for (const Teller& listener : awaiting) all = listener->promise() && all;
    return all;
}

std::vector<Pending> undecided(const std::vector<Request>& pending) {
    std::vector<Pending> list;
    for (const Request& request : pending) {
        if (request.decision == Decision::undecided) list.push_back({request.id, request.name, request.requested_at});
    }
    return list;
}

// For example, "ab-cd ef" becomes "ABCDEF" and "ß" becomes "SS". Each step advances by the decoded
// length, so malformed bytes are copied through unchanged.
std::string normalise_code(std::string_view typed) {
    std::string out;
    out.reserve(typed.size());
    for (std::size_t i = 0; i < typed.size();) {
        const text::Decoded d = text::decode(typed, i);
        const std::size_t length = d.length;
        // A malformed byte matches no rule and is kept as it is.
        const char32_t cp = d.valid ? d.code_point : 0xFFFFFFFF;
        if (cp == U' ' || cp == U'-') {
            // dropped
        } else if (cp >= U'a' && cp <= U'z') {
            out += static_cast<char>(cp - U'a' + U'A');
        } else if (const auto upper = ascii_upper_case(cp); !upper.empty()) {
            out += upper;
        } else {
            out.append(typed.substr(i, length));
        }
        i += length;
    }
    return out;
}

std::string phone_name(const std::optional<std::string>& given) {
    if (!given) return std::string(kDefaultName);
    const std::string_view trimmed = text::trim_white_space(*given);
    if (trimmed.empty()) return std::string(kDefaultName);
    std::size_t cut = 0;
    // Counts decoded characters rather than bytes, so the cut always lands on a character
    // boundary; 100 characters keep their first 80.
    for (std::size_t count = 0; cut < trimmed.size() && count < kNameLimit; ++count) {
        cut += text::decode(trimmed, cut).length;
    }
    return std::string(trimmed.substr(0, cut));
}

std::optional<Ask> parse_ask(std::string_view body) {
    static constexpr std::array<std::string_view, 2> kMembers{"code", "name"};
    auto value = record_json::parse(body, kMembers, 1);
    if (!value) return std::nullopt;
    const json_util::ordered_json* code = nullptr;
    const json_util::ordered_json* name = nullptr;
    // The array form is positional: exactly [code, name].
    if (value->is_array()) {
        if (value->size() != 2) return std::nullopt;
        code = &(*value)[0];
        name = &(*value)[1];
    } else if (value->is_object()) {
        const auto found_code = value->find("code");
        if (found_code == value->end()) return std::nullopt;
        code = &*found_code;
        if (const auto found_name = value->find("name"); found_name != value->end()) name = &*found_name;
    } else {
        return std::nullopt;
    }
    if (!code->is_string()) return std::nullopt;
    Ask ask{code->get<std::string>(), std::nullopt};
    // A name given as null counts as absent, so phone_name later yields "Phone".
    if (name != nullptr && !name->is_null()) {
        if (!name->is_string()) return std::nullopt;
        ask.name = name->get<std::string>();
    }
    return ask;
}

}  // namespace corvane::gate::pairing

namespace corvane::gate {

CodeAnswer PairingState::new_code(std::uint64_t now) {
    const std::lock_guard guard(lock_);
    return pairing::new_code(state_, now);
}

bool PairingState::check_code(std::string_view typed, std::uint64_t now) {
    const std::lock_guard guard(lock_);
    return pairing::check_code(state_, typed, now);
}

CodeStanding PairingState::standing(std::uint64_t now) const {
    const std::lock_guard guard(lock_);
    return pairing::standing(state_, now);
}

std::string PairingState::add_request(std::string name, std::uint64_t now, std::function<void()> on_decided) {
    const std::lock_guard guard(lock_);
    std::string id = pairing::add_request(state_, std::move(name), now);
    // back() is the request that pairing::add_request just pushed, still under the same lock.
    state_.pending.back().on_decided = std::move(on_decided);
    return id;
}

bool PairingState::decide(std::string_view id, bool allowed, pairing::Teller listener) {
    std::function<void()> notify;
    {
        const std::lock_guard guard(lock_);
        if (!pairing::decide(state_.pending, id, allowed, std::move(listener))) return false;
        // The callback is copied while the lock is held, because the handler may take the request
        // out as soon as the lock is released. It is then called outside the lock, as the header
        // requires.
        notify = pairing::find(state_.pending, id)->on_decided;
    }
    if (notify) notify();
    return true;
}

std::vector<Pending> PairingState::undecided() const {
    const std::lock_guard guard(lock_);
    return pairing::undecided(state_.pending);
}

std::optional<pairing::Taken> PairingState::take(std::string_view id, bool give_up) {
    const std::lock_guard guard(lock_);
    return pairing::take(state_.pending, id, give_up);
}

}  // namespace corvane::gate
