// What the updater is built with: where it asks for new versions, the key every update
// must be signed with, and the running version. Fixed when the program is built.
#pragma once

#include <string>

namespace corvane::desktop::updates {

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

}  // namespace corvane::desktop::updates
