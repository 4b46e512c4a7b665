// The order in which the gate ends open connections when it needs room, for a newcomer or
// for the outsiders' memory: apart from any socket, so that the choice is plain logic.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace corvane::gate::server {

// How far an open connection is from losing a request if it were ended, in the order of
// ending. Without time limits, arrival is the fairest order for those that can: every
// newcomer then has as long to send its request as the limit's worth of newcomers take to
// come, and sending one byte buys nothing.
enum class Tier : std::uint8_t {
    // Can lose no request: a refusal or last answer lingering, a keyless connection idle
    // between requests, the rest of an answered request's body being drained.
    spent,
    // A keyless connection with its request under way, or not sent yet, whatever it has
    // sent: a head, a body, an answer it does not read.
    keyless,
    // A paired phone's or the control key's connection between requests: the person's own
    // (their phone, their desktop), ended only when nothing keyless is left, the one idle
    // longest first. Only while it waits: its next request stands among the keyless from
    // its first byte until the key it carries is known.
    keyed,
    // Never ended to make room: a keyed request being served, a pairing waiting for the
    // person's consent, a tunnel or screen bridge while it lives.
    kept,
};

// Where an open connection stands: by tier, then, within each, the one that came to it
// first (`since`: a count that only grows) goes first.
struct Standing {
    Tier tier = Tier::keyless;
    std::uint64_t since = 0;
    auto operator<=>(const Standing&) const = default;
};

// The open connections, each by its standing. One that was chosen to end is no longer in it.
template <class Handle>
class EndingOrder {
public:
    void enter(Standing at, Handle handle) {
        if (order_.insert_or_assign(at, std::move(handle)).second) ++counts_[index(at.tier)];
    }

    // Moves the one at `from` to `to`; false when nobody stands at `from`.
    bool move(Standing from, Standing to) {
        auto node = order_.extract(from);
        if (node.empty()) return false;
        --counts_[index(from.tier)];
        node.key() = to;
        if (order_.insert(std::move(node)).inserted) ++counts_[index(to.tier)];
        return true;
    }

    // Takes it out; false when nobody stands there.
    bool leave(Standing at) {
        if (order_.erase(at) == 0) return false;
        --counts_[index(at.tier)];
        return true;
    }

    // The one to end so that a newcomer finds a place: the first in the order that
    // `claim(handle)` gives up (one whose request has begun meanwhile is passed over); none
    // when everyone left is kept or passed over.
    template <class Claim>
    std::optional<Handle> take_first(Claim claim) {
        for (auto at = order_.begin(); at != order_.end() && at->first.tier != Tier::kept; ++at) {
            if (claim(at->second)) return take(at);
        }
        return std::nullopt;
    }
    std::optional<Handle> take_first() {
        return take_first([](const Handle&) { return true; });
    }

    // Those to end so that `need` bytes of an account come back: in the order of ending,
    // passing over `except` (the one that needs them) and those that hold nothing there
    // (`charge_of(handle)`), until what they hold covers `need`. None at all when
    // everyone's together would not: ending them would serve nobody.
    template <class ChargeOf>
    std::vector<Handle> take_for(std::size_t need, ChargeOf charge_of, std::optional<Standing> except = {}) {
        std::vector<typename Places::iterator> holding;
        std::size_t freed = 0;
        for (auto at = order_.begin(); at != order_.end() && at->first.tier != Tier::kept && freed < need; ++at) {
            if (at->first == except) continue;
            const std::size_t charge = charge_of(at->second);
            if (charge == 0) continue;
            freed += charge;
            holding.push_back(at);
        }
        std::vector<Handle> chosen;
        if (need == 0 || freed < need) return chosen;
        for (const auto at : holding) chosen.push_back(take(at));
        return chosen;
    }

    // Those of whom `cut` says so, kept ones too.
    template <class Cut>
    std::vector<Handle> take_if(Cut cut) {
        std::vector<Handle> chosen;
        for (auto at = order_.begin(); at != order_.end();) {
            if (cut(at->second)) {
                chosen.push_back(take(at++));
            } else {
                ++at;
            }
        }
        return chosen;
    }

    std::size_t size() const noexcept { return order_.size(); }
    // How many could be ended now (all but the kept).
    std::size_t endable() const noexcept { return order_.size() - counts_[index(Tier::kept)]; }

private:
    using Places = std::map<Standing, Handle>;

    static constexpr std::size_t index(Tier tier) noexcept { return static_cast<std::size_t>(tier); }

    Handle take(typename Places::iterator at) {
        Handle handle = std::move(at->second);
        --counts_[index(at->first.tier)];
        order_.erase(at);
        return handle;
    }

    Places order_;
    // How many stand in each tier.
    std::array<std::size_t, 4> counts_{};
};

}  // namespace corvane::gate::server
