/*
 * Builds the updater's Settings from three build-time values; an empty feed falls back to the
 * platform's default base followed by the placeholder path.
 */
#include "updates/settings.hpp"

#include "platform.hpp"

#include <string_view>

namespace corvane::desktop::updates {

Settings configured() {
    constexpr std::string_view feed = CORVANE_UPDATE_FEED;
    return Settings{
        feed.empty() ? std::string(platform::default_base_address) + "/updates/{{target}}/{{arch}}/{{current_version}}"
                     : std::string(feed),
        CORVANE_UPDATE_PUBKEY,
        CORVANE_DESKTOP_VERSION,
    };
}

}  // namespace corvane::desktop::updates
