/*
 * Part accounts charge their whole after themselves, and undo their own charge when the whole
 * refuses. A share moves between accounts by taking before giving back. Trims are spaced a second
 * apart, with at most one queued.
 */
#include "gate/server/accounts.hpp"

namespace corvane::gate::server {
namespace {

constexpr std::int64_t kTrimIntervalMs = 1000;

}  // namespace

bool MemoryAccount::take(std::size_t bytes) noexcept {
    std::size_t used = used_.load(std::memory_order_relaxed);
    do {
        // Room left is total minus used, floored at zero; a failed exchange reloads `used`, so
        // concurrent takers cannot pass the total together.
        if (bytes > total_ - std::min(total_, used)) return false;
    } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    if (whole_ && !whole_->take(bytes)) {
        used_.fetch_sub(bytes, std::memory_order_relaxed);
        return false;
    }
    return true;
}

void MemoryAccount::give_back(std::size_t bytes) noexcept {
    used_.fetch_sub(bytes, std::memory_order_relaxed);
    if (whole_) whole_->give_back(bytes);
}

bool AccountShare::hold(std::size_t bytes) noexcept {
    if (seized_) return bytes == 0;
    // Only the difference moves: growing from 100 to 150 takes 50.
    if (bytes > held_ && !account_->take(bytes - held_)) return false;
    if (bytes < held_) account_->give_back(held_ - bytes);
    held_ = bytes;
    return true;
}

bool AccountShare::move_to(MemoryAccount& other) noexcept {
    if (&other == account_) return true;
    // Taking from `other` before giving back keeps the bytes counted throughout.
    if (seized_ || !other.take(held_)) return false;
    account_->give_back(held_);
    account_ = &other;
    return true;
}

void AccountShare::seize() noexcept {
    if (seized_) return;
    account_->give_back(held_);
    held_ = 0;
    seized_ = true;
}

std::optional<std::int64_t> HeapTrim::ask(std::int64_t now_ms) {
    const std::lock_guard guard(lock_);
    if (queued_) return std::nullopt;
    // Last trim at 1000, asked at 1400: queued, answers 600; later asks answer none until
    // `queued_trim_runs`.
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
