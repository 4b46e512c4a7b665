// Semantic versions (semver.org 2.0.0), read strictly and ordered by precedence: an update
// is offered only when the feed's version is newer than the running one, and a pre-release
// only to a program that runs a pre-release itself.
#pragma once

#include "error.hpp"

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::desktop::updates {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> prerelease;  // identifiers after "-"; the build part is not kept
};

// MAJOR.MINOR.PATCH[-pre][+build] exactly: no leading zeros, no "v", no white space.
Result<Version> parse_version(std::string_view text);

// Precedence: the build part is ignored, and a pre-release comes before its release.
std::strong_ordering compare(const Version& a, const Version& b);

// Whether `offered` may replace `running`: newer by precedence, and not a pre-release
// unless `running` is one (a release is never traded for a trial build, however numbered).
bool is_update(const Version& offered, const Version& running);

}  // namespace corvane::desktop::updates
