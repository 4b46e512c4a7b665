// The wall clock in the form the records, the control API and the status texts use: whole
// seconds since 1970, and 0 for a clock set before, so that no caller sees a negative time.
#pragma once

#include <chrono>
#include <cstdint>

namespace corvane {

inline std::uint64_t unix_seconds() noexcept {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

}  // namespace corvane
