// What a phone key looks like, for the gate that makes and checks the keys and for whoever
// must recognise one in a text.
#pragma once

#include <string_view>

namespace corvane {

// Every phone key begins with the account service's four-character token prefix, so that
// the diagnostics can mask both kinds of secret with one pattern.
inline constexpr std::string_view kPhoneKeyPrefix = "cvn_";

}  // namespace corvane
