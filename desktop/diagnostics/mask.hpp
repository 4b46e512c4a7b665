// Hiding keys and tokens in what the diagnostics archive carries: the values of our own
// stored secrets wherever they appear, then every run shaped like a key or token.
#pragma once

#include "secrets.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace corvane::desktop::diagnostics {

// What replaces each hidden run.
inline constexpr std::string_view kHidden = "[hidden]";

// The masked text: each run that one of the five key and token patterns matches becomes
// "[hidden]", pattern after pattern, leftmost and greedy. Text that is not valid UTF-8 is
// read with U+FFFD in place of each bad sequence. Never fails; the patterns are compiled
// once per process.
std::string mask(std::string_view text);

// The stored secrets' current values worth hiding: the control key and the engine
// password look like no pattern, so they are hidden by value. Values this short would
// hide ordinary words, and are no real secret anyway.
inline constexpr std::size_t kShortestHiddenValue = 8;
std::vector<std::string> secret_values(const SecretStore& secrets);

// Every literal occurrence of each value replaced with "[hidden]", longest values first,
// then `mask`.
std::string mask(std::string_view text, const std::vector<std::string>& values);

}  // namespace corvane::desktop::diagnostics
