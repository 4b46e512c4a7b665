/*
 * Reads semantic version strings strictly and orders them by precedence. parse_version cuts the
 * build part at the first '+' and only checks it, then cuts the pre-release at the first '-' of
 * what remains and keeps its identifiers, and last demands exactly three plain numbers. compare
 * ranks the three numbers, then the pre-release identifiers through compare_identifier. is_update
 * adds the pre-release rule on top of compare.
 */
#include "updates/semver.hpp"

#include "bytes.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <tuple>

namespace corvane::desktop::updates {
namespace {

using ascii::is_digit;
bool is_identifier_char(char c) { return is_digit(c) || ascii::is_alpha(c) || c == '-'; }
bool is_numeric(std::string_view text) { return !text.empty() && std::ranges::all_of(text, is_digit); }

std::optional<std::uint64_t> number(std::string_view text) {
    // "0" passes, but "007" is refused; from_chars also fails past the uint64 range, so an
    // overflowing part is invalid.
    if (!is_numeric(text) || (text.size() > 1 && text.front() == '0')) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Empty parts are kept: "a..b" gives "a", "", "b" and "a." ends with "", which the callers then
// reject.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

bool valid_identifiers(const std::vector<std::string_view>& identifiers, bool numeric_without_leading_zero) {
    return std::ranges::all_of(identifiers, [&](std::string_view id) {
        if (id.empty() || !std::ranges::all_of(id, is_identifier_char)) return false;
        // Only pre-release identifiers refuse leading zeros: "1.0.0-01" fails, while "1.0.0+01"
        // passes.
        return !numeric_without_leading_zero || !is_numeric(id) || number(id).has_value();
    });
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
    const bool a_numeric = is_numeric(a);
    const bool b_numeric = is_numeric(b);
    if (a_numeric && b_numeric) {
        // Equal-length digit strings without leading zeros order as numbers.
        if (a.size() != b.size()) return a.size() <=> b.size();
        return a <=> b;
    }
    // A numeric identifier ranks below an alphanumeric one.
    if (a_numeric != b_numeric) return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    return a <=> b;
}

}  // namespace

Result<Version> parse_version(std::string_view text) {
    const auto invalid = [&] { return fail("\"" + std::string(text) + "\" is not a version number"); };
    std::string_view core = text;
    if (const std::size_t plus = core.find('+'); plus != std::string_view::npos) {
        if (!valid_identifiers(split(core.substr(plus + 1), '.'), false)) return invalid();
        core = core.substr(0, plus);
    }
    Version version;
    if (const std::size_t minus = core.find('-'); minus != std::string_view::npos) {
        const auto identifiers = split(core.substr(minus + 1), '.');
        if (!valid_identifiers(identifiers, true)) return invalid();
        for (const std::string_view id : identifiers) version.prerelease.emplace_back(id);
        core = core.substr(0, minus);
    }
    const auto numbers = split(core, '.');
    if (numbers.size() != 3) return invalid();
    const auto major = number(numbers[0]);
    const auto minor = number(numbers[1]);
    const auto patch = number(numbers[2]);
    if (!major || !minor || !patch) return invalid();
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

std::strong_ordering compare(const Version& a, const Version& b) {
    if (auto order = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); order != 0) {
        return order;
    }
    if (a.prerelease.empty() || b.prerelease.empty()) {
        // A version without pre-release ranks higher: 1.0.0-alpha against 1.0.0 compares false
        // with true, so less.
        return a.prerelease.empty() <=> b.prerelease.empty();
    }
    const std::size_t common = std::min(a.prerelease.size(), b.prerelease.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (auto order = compare_identifier(a.prerelease[i], b.prerelease[i]); order != 0) return order;
    }
    // Equal up to the shorter list, the longer one is newer: alpha comes before alpha.1.
    return a.prerelease.size() <=> b.prerelease.size();
}

bool is_update(const Version& offered, const Version& running) {
    // Refused however newer: 2.0.0-beta is no update for a running 1.0.0.
    if (!offered.prerelease.empty() && running.prerelease.empty()) return false;
    return compare(offered, running) > 0;
}

}  // namespace corvane::desktop::updates
