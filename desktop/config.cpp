/*
 * Supplies the version, update feed and updater key that the build defines; if the build leaves
 * out any of the three, compilation stops with an error.
 */
#include "config.hpp"

#include "platform.hpp"

// The build defines these for this file only (desktop/CMakeLists.txt).
#ifndef CORVANE_DESKTOP_VERSION
#error "CORVANE_DESKTOP_VERSION must come from the build"
#endif
#ifndef CORVANE_UPDATE_FEED
#error "CORVANE_UPDATE_FEED must come from the build"
#endif
#ifndef CORVANE_UPDATE_PUBKEY
#error "CORVANE_UPDATE_PUBKEY must come from the build"
#endif

namespace corvane::desktop::config {

std::string_view version() { return CORVANE_DESKTOP_VERSION; }

std::string update_feed() {
    constexpr std::string_view kConfigured = CORVANE_UPDATE_FEED;
    // An empty feed setting counts as none given, so the platform's default base address is used
    // with the feed's placeholder path.
    if (!kConfigured.empty()) return std::string(kConfigured);
    return std::string(platform::kDefaultBaseAddress) + "/updates/{{target}}/{{arch}}/{{current_version}}";
}

std::string_view update_pubkey() { return CORVANE_UPDATE_PUBKEY; }

}  // namespace corvane::desktop::config
