// The desktop program's fixed configuration: who it is, its one window, and where the
// updater looks for new versions. Nothing here is read at run time; the version and the
// updater's two settings come from the build (CMake's project version and the cache
// settings CORVANE_UPDATE_FEED and CORVANE_UPDATE_PUBKEY), so that tests can build the
// program with a key of their own.
#pragma once

#include <string>
#include <string_view>

namespace corvane::desktop::config {

inline constexpr std::string_view kProductName = "Corvane";
inline constexpr std::string_view kIdentifier = "com.velisto.corvane.desktop";
inline constexpr std::string_view kProgramName = "corvane-desktop";

// The one window, "main".
inline constexpr std::string_view kWindowTitle = "Corvane Setup";
inline constexpr int kWindowWidth = 920;
inline constexpr int kWindowHeight = 620;
inline constexpr int kWindowMinWidth = 820;
inline constexpr int kWindowMinHeight = 560;

// The page is served under a scheme of our own; only documents from this origin may
// reach the window commands.
inline constexpr std::string_view kPageScheme = "corvane";
inline constexpr std::string_view kPageOrigin = "corvane://app";
inline constexpr std::string_view kPageAddress = "corvane://app/index.html";

// The program's version, as the project declares it ("0.2.0").
std::string_view version();

// The update feed with its placeholders {{target}}, {{arch}} and {{current_version}}: the
// build setting when one was given, else the account service's built-in address (never
// CORVANE_API, which tests and maintainers point elsewhere) followed by the feed's path.
std::string update_feed();

// The updater's minisign public key, in base64, as the build setting gives it.
std::string_view update_pubkey();

}  // namespace corvane::desktop::config
