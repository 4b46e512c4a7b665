#include "gate/server/accounts.hpp"

namespace corvane::gate::server {
namespace {

constexpr std::int64_t kTrimIntervalMs = 1000;

}  // namespace

bool MemoryAccount::take(std::size_t bytes) noexcept {
    std::size_t used = used_.load(std::memory_order_relaxed);
    do {
        if (bytes > total_ - used) return false;
    } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    return true;
}

void MemoryAccount::give_back(std::size_t bytes) noexcept { used_.fetch_sub(bytes, std::memory_order_relaxed); }

bool AccountShare::hold(std::size_t bytes) noexcept {
    std::size_t held = held_.load(std::memory_order_acquire);
    for (;;) {
        if (held == kSeized) return bytes == 0;
        // Taken before it is shown as held, so that a seizer never gives back more than
        // was taken; given back again when a seizer came first.
        if (bytes > held && !account_->take(bytes - held)) return false;
        const std::size_t before = held;
        if (held_.compare_exchange_weak(held, bytes, std::memory_order_acq_rel)) {
            if (bytes < before) account_->give_back(before - bytes);
            return true;
        }
        if (bytes > before) account_->give_back(bytes - before);
    }
}

bool AccountShare::move_to(MemoryAccount& other) noexcept {
    if (&other == account_) return true;
    const std::size_t held = held_.load(std::memory_order_acquire);
    if (held == kSeized || !other.take(held)) return false;
    account_->give_back(held);
    account_ = &other;
    return true;
}

void AccountShare::seize() noexcept {
    const std::size_t held = held_.exchange(kSeized, std::memory_order_acq_rel);
    if (held != kSeized) account_->give_back(held);
}

std::optional<std::int64_t> HeapTrim::ask(std::int64_t now_ms) {
    const std::lock_guard guard(lock_);
    if (queued_) return std::nullopt;
    if (!last_ || now_ms - *last_ >= kTrimIntervalMs) {
        last_ = now_ms;
        ++started_;
        return 0;
    }
    queued_ = true;
    return *last_ + kTrimIntervalMs - now_ms;
}

void HeapTrim::queued_trim_runs(std::int64_t now_ms) {
    const std::lock_guard guard(lock_);
    queued_ = false;
    last_ = now_ms;
    ++started_;
}

std::uint64_t HeapTrim::started() const {
    const std::lock_guard guard(lock_);
    return started_;
}

}  // namespace corvane::gate::server
