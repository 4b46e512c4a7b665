// The connections without a key that wait for the rest of a request, and whom of them to
// end when the gate needs room: apart from any socket, so that the choice is plain logic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace corvane::gate::server {

// How far a waiting connection has come with its request, in the order of ending: those
// that were looked at and had sent nothing first, then those with a part of one, and last
// those that arrived and have not been looked at yet. A newcomer has waited for nothing so
// far; counted among those that sent nothing, it would be the first to go whenever the
// others all sent a part, and a flood of slow heads would end every whole request (a
// health check, a phone's pairing) before its thread had read it.
enum class Stage : std::uint8_t { sent_nothing, sent_part, not_looked_at };

// Where a waiting connection stands in the order of ending: by its stage, then, within
// each, the one that has waited longest for its request first (`since`: when it began
// waiting for it, on a count that only grows).
struct WaitingPlace {
    Stage stage = Stage::sent_nothing;
    std::uint64_t since = 0;
    auto operator<=>(const WaitingPlace&) const = default;
};

// One waiting connection as a choice to end it answers it: its handle, and what it held on
// the outsiders' account while it waited.
template <class Handle>
struct Chosen {
    Handle handle;
    std::size_t charge = 0;
};

// The register of waiting connections without a key. A connection is entered when it
// starts to wait and taken out when it wakes; one that was chosen meanwhile is no longer
// there, which is how it learns that it must end. Each place is entered at most once.
template <class Handle>
class WaitingList {
public:
    void enter(WaitingPlace place, std::size_t charge, Handle handle) {
        charged_ += charge;
        waiting_.insert_or_assign(place, Chosen<Handle>{std::move(handle), charge});
    }

    // Takes it out; false when it was chosen to end while it waited.
    bool leave(WaitingPlace place) {
        const auto found = waiting_.find(place);
        if (found == waiting_.end()) return false;
        charged_ -= found->second.charge;
        waiting_.erase(found);
        return true;
    }

    // The one to end so that a newcomer finds a place: the first in the order of ending;
    // none when nobody waits.
    std::optional<Chosen<Handle>> choose_one() {
        if (waiting_.empty()) return std::nullopt;
        return take(waiting_.begin());
    }

    // Those to end so that `need` bytes of the outsiders' account come back: in the order
    // of ending, passing over those that hold nothing on it, until what they held covers
    // `need`. None at all when everyone's together would not: ending them would serve
    // nobody.
    std::vector<Chosen<Handle>> choose_for(std::size_t need) {
        std::vector<Chosen<Handle>> chosen;
        if (need == 0 || need > charged_) return chosen;
        std::size_t freed = 0;
        for (auto at = waiting_.begin(); at != waiting_.end() && freed < need;) {
            if (at->second.charge == 0) {
                ++at;
                continue;
            }
            freed += at->second.charge;
            chosen.push_back(take(at++));
        }
        return chosen;
    }

    std::size_t size() const noexcept { return waiting_.size(); }
    // What those waiting hold on the outsiders' account, together.
    std::size_t charged() const noexcept { return charged_; }

private:
    using Places = std::map<WaitingPlace, Chosen<Handle>>;

    Chosen<Handle> take(typename Places::iterator at) {
        Chosen<Handle> chosen = std::move(at->second);
        charged_ -= chosen.charge;
        waiting_.erase(at);
        return chosen;
    }

    Places waiting_;
    std::size_t charged_ = 0;
};

}  // namespace corvane::gate::server
