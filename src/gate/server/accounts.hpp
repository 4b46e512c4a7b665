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
// key, and one for all others, the outsiders, so that what outsiders hold never turns a phone away. The outsiders' one
// is split into a part for each worker thread, so that what one worker's outsiders hold never starves a request on
// another (see ConnectionLimit).
class MemoryAccount {
public:
    // 64 MiB: room for some 160 of the largest heads at once and for thousands of the
    // merely long, far beyond what any phone or desktop sends, while a gate kept busy
    // with nothing but withheld heads stays a modest process.
    static constexpr std::size_t kStandard = 64 * 1024 * 1024;

    // With `whole`, a part of that account: what it takes is taken from both, so that the
    // whole counts every part and each part no more than its own total.
    explicit MemoryAccount(std::size_t total, MemoryAccount* whole = nullptr) noexcept : total_(total), whole_(whole) {}
    MemoryAccount(const MemoryAccount&) = delete;
    MemoryAccount& operator=(const MemoryAccount&) = delete;

    // Takes `bytes` when that many are left; false (taking nothing) otherwise.
    bool take(std::size_t bytes) noexcept;
    void give_back(std::size_t bytes) noexcept;

    // Read from any thread (a count that only its takers write).
    std::size_t in_use() const noexcept { return used_.load(std::memory_order_relaxed); }
    // What is not taken now (of the part, and of the whole it is part of).
    std::size_t left() const noexcept {
        const std::size_t own = total_ - std::min(total_, in_use());
        return whole_ ? std::min(own, whole_->left()) : own;
    }
    std::size_t total() const noexcept { return total_; }

private:
    const std::size_t total_;
    MemoryAccount* const whole_;
    std::atomic<std::size_t> used_{0};
};

// One connection's share of an account: set to what it holds as its head and body grow
// and shrink, and given back whole when the connection lets it go. Like everything of a
// connection, it is touched only on the connection's own thread: by its owner, and by the
// limit of that thread when it ends the connection (see ConnectionLimit), which seizes it:
// what it holds goes back at once, and it takes nothing more from then on.
class AccountShare {
public:
    explicit AccountShare(MemoryAccount& account) noexcept : account_(&account) {}
    ~AccountShare() { hold(0); }
    AccountShare(const AccountShare&) = delete;
    AccountShare& operator=(const AccountShare&) = delete;

    // Holds exactly `bytes` from now on; false, holding what it held, when growing to
    // that would pass the account, or once the share was seized. Shrinking always succeeds.
    bool hold(std::size_t bytes) noexcept;
    std::size_t held() const noexcept { return seized_ ? 0 : held_; }

    // Moves what it holds to `other`, which it takes from from now on; false, staying
    // where it is, when `other` has no room for it or the share was seized.
    bool move_to(MemoryAccount& other) noexcept;
    bool charged_to(const MemoryAccount& account) const noexcept { return account_ == &account; }

    // Gives back what it holds, and refuses every growth from now on.
    void seize() noexcept;
    bool seized() const noexcept { return seized_; }

private:
    MemoryAccount* account_;
    std::size_t held_ = 0;
    bool seized_ = false;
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
