// Whether this computer can run Corvane: processor, glibc, free disk space, a systemd user
// manager and a connection to the account service. Nothing here reports an error: every
// failure becomes a row that is not ok.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

// One row of the system checks.
struct SystemCheck {
    std::string id;
    std::string label;
    bool ok = false;
    std::string detail;

    bool operator==(const SystemCheck&) const = default;
};

// One row of the full checks, which may offer a fix.
struct Check {
    std::string id;
    std::string label;
    bool ok = false;
    std::string detail;
    std::optional<std::string> fix;  // the fix's label; never set on a row that is ok
    bool optional = false;           // a failure may be left unfixed

    bool operator==(const Check&) const = default;
};

// {"id", "label", "ok", "detail"}, in that order.
nlohmann::ordered_json to_json(const SystemCheck& row);
// {"id", "label", "ok", "detail", "fix", "optional"}, in that order; fix null when absent.
nlohmann::ordered_json to_json(const Check& row);

namespace checks {

struct GlibcVersion {
    unsigned major = 0;
    unsigned minor = 0;
    bool operator==(const GlibcVersion&) const = default;
};

// What the system checks look at, as read from the computer.
struct Findings {
    std::optional<GlibcVersion> glibc;
    std::string machine;  // as uname reports it, possibly empty
    std::uint64_t free_bytes = 0;
    bool user_manager = false;
    bool online = false;
};

inline constexpr std::uint64_t kRequiredFreeGb = 3;

// The five rows, in the order linux, chip, disk, services, internet. Blocking: runs
// getconf, uname, df and systemctl one after another.
std::vector<SystemCheck> system_checks(bool online);

// The five rows for what was found.
std::vector<SystemCheck> rows(const Findings& findings);

// Whether the account service's site answers GET /up with a 2xx status within 10 s.
bool service_up(std::string_view base_url);

// The address that service_up asks: trailing "/" and then "/api" removed, "/up" added.
std::string up_url(std::string_view base_url);

Check make_check(std::string id, std::string label, bool ok, std::string detail, std::optional<std::string> fix);

// The program's standard output, read leniently as UTF-8 and trimmed, whatever its exit
// status; the empty text when it cannot be started.
std::string capture(const std::string& program, const std::vector<std::string>& args);

// "glibc 2.28" -> (2, 28); "glibc 3" -> (3, 0); anything else -> none.
std::optional<GlibcVersion> parse_glibc_version(std::string_view text);
std::optional<GlibcVersion> glibc_version();

// The bytes available according to `df -Pk` output (its last line's fourth column); 0
// when it cannot be read.
std::uint64_t parse_df_available(std::string_view text);
std::uint64_t free_disk_bytes();

bool has_user_manager();

}  // namespace checks
}  // namespace corvane
