// The update feed: asked with this program's target, processor and version, it answers
// 204 when there is nothing new, or a JSON offer naming the version, the download's
// address and its minisign signature (once, or per "<target>-<arch>" under "platforms").
#pragma once

#include "error.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace corvane::desktop::updates {

// What the updater is built with (see config.hpp), or a test's own.
struct Settings {
    // With the placeholders {{target}}, {{arch}} and {{current_version}}.
    std::string feed;
    // A minisign public key: its .pub file, that file in base64, or its key line.
    std::string pubkey;
    // The running program's version, a semantic version.
    std::string version;
};

// The build's settings. The feed never follows CORVANE_API.
Settings configured();

struct Offer {
    std::string version;
    std::string url;
    std::string signature;  // the .minisig file, in base64
};

// This build's operating system and processor as the feed names them.
std::string_view target() noexcept;
std::string_view arch() noexcept;

// The feed's address with {{target}}, {{arch}} and {{current_version}} filled in.
std::string feed_address(std::string_view feed, std::string_view current_version);

// What a feed's answer means: nothing new (204, a version not newer than the running one,
// or a pre-release offered to a release), an offer, or the reason it can't be used.
Result<std::optional<Offer>> read_feed(unsigned status, std::string_view body, std::string_view current_version);

// Asks the feed over the project's HTTP client (redirects followed, certificates checked).
Result<std::optional<Offer>> ask_feed(const Settings& settings);

}  // namespace corvane::desktop::updates
