// The gate's accounts of the memory its connections hold beyond their own, and when the
// heap gives freed memory back to the system.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

namespace corvane::gate::server {

// An account of the memory that connections may hold beyond their own (their heads, their
// bodies and the buffers they are read into), shared by the connections charged to it;
// what would take more than is left is refused. Without it, heads of 400 KB whose bodies
// never come would hold as much memory as an outsider cares to open connections for. The gate keeps two (see
// server::ConnectionMemory for who is charged what): one for connections that carry a paired phone's key or the control
// key, and one for all others, the outsiders, so that what outsiders hold never turns a phone away.
class MemoryAccount {
public:
    // 64 MiB: room for some 160 of the largest heads at once and for thousands of the
    // merely long, far beyond what any phone or desktop sends, while a gate kept busy
    // with nothing but withheld heads stays a modest process.
    static constexpr std::size_t kStandard = 64 * 1024 * 1024;

    explicit MemoryAccount(std::size_t total) noexcept : total_(total) {}
    MemoryAccount(const MemoryAccount&) = delete;
    MemoryAccount& operator=(const MemoryAccount&) = delete;

    // Takes `bytes` when that many are left; false (taking nothing) otherwise.
    bool take(std::size_t bytes) noexcept;
    void give_back(std::size_t bytes) noexcept;

    std::size_t in_use() const noexcept { return used_.load(std::memory_order_relaxed); }
    // What is not taken now.
    std::size_t left() const noexcept { return total_ - std::min(total_, in_use()); }
    std::size_t total() const noexcept { return total_; }

private:
    const std::size_t total_;
    std::atomic<std::size_t> used_{0};
};

// One connection's share of an account: set to what it holds as its head and body grow
// and shrink, and given back whole when the connection lets it go. Its owner alone holds
// and moves it; another thread may seize it (see ConnectionLimit), which gives back what
// it holds at once and refuses it any more from then on: the owner is being ended.
class AccountShare {
public:
    explicit AccountShare(MemoryAccount& account) noexcept : account_(&account) {}
    ~AccountShare() { hold(0); }
    AccountShare(const AccountShare&) = delete;
    AccountShare& operator=(const AccountShare&) = delete;

    // Holds exactly `bytes` from now on; false, holding what it held, when growing to
    // that would pass the account, or once the share was seized. Shrinking always succeeds.
    bool hold(std::size_t bytes) noexcept;
    std::size_t held() const noexcept {
        const std::size_t now = held_.load(std::memory_order_acquire);
        return now == kSeized ? 0 : now;
    }

    // Moves what it holds to `other`, which it takes from from now on; false, staying
    // where it is, when `other` has no room for it or the share was seized. Only while no
    // other thread may seize it: its account is the seizer's to read.
    bool move_to(MemoryAccount& other) noexcept;
    bool charged_to(const MemoryAccount& account) const noexcept { return account_ == &account; }

    // From any thread: gives back what it holds, and refuses every growth from now on.
    void seize() noexcept;
    bool seized() const noexcept { return held_.load(std::memory_order_acquire) == kSeized; }

private:
    static constexpr std::size_t kSeized = static_cast<std::size_t>(-1);

    MemoryAccount* account_;
    std::atomic<std::size_t> held_{0};
};

// The allocator keeps what was freed for later use: after a burst of connections, small
// or large, the gate would hold its peak for good. The heap is given back to the system
// when a connection ends or lets go of something large, at most once a second; what is
// let go within a second of a trim is given back by one more trim when that second is
// over, so that the last connections of a burst are not left out.
class HeapTrim {
public:
    // A trim asked for at `now_ms` (a steady clock's milliseconds): none when a trim
    // already queued will cover it, else the delay after which to trim (0: at once).
    // A delay above 0 queues the trim; `queued_trim_runs` is to be called when it runs.
    std::optional<std::int64_t> ask(std::int64_t now_ms);
    void queued_trim_runs(std::int64_t now_ms);

    // How many trims were started; for the tests.
    std::uint64_t started() const;

private:
    mutable std::mutex lock_;
    std::optional<std::int64_t> last_;
    bool queued_ = false;
    std::uint64_t started_ = 0;
};

}  // namespace corvane::gate::server
