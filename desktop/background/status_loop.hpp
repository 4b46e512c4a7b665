// The tray kept current: a refresh every five seconds, and before it, at start and then
// about once a minute, a check that every part is installed at the version this build
// expects, whose answer the refreshes show.
#pragma once

#include "handle.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>

namespace corvane::desktop::background {

// Every part of this build's manifest installed at exactly its version. Blocking: runs the
// installed programs with --version.
bool parts_ready(const std::filesystem::path& data_dir);

// The parts are checked at start and then every twelfth pass, about once a minute.
constexpr bool checks_parts(std::uint64_t pass) noexcept { return pass % 12 == 0; }

// Pass `pass` of the loop: the parts check when it is due, its answer stored in `ready` (a
// check that throws counts the parts as ready, like one that never ran), then the refresh.
void desktop_pass(std::uint64_t pass, std::atomic<bool>& ready, const std::function<bool()>& check,
                  const std::function<void()>& refresh);

// The status loop over this handle's tray and parts flag: a pass, then five seconds
// counted from its end, for ever.
[[noreturn]] void desktop_loop(Handle& handle);

}  // namespace corvane::desktop::background
