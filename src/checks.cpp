/*
 * Gathers facts about this computer and turns them into the rows of setup's system checks, and
 * asks the service whether it is up. The facts come from running getconf, uname, df and systemctl
 * and parsing their output; a failure to run or parse ends as a failing row, not an error.
 * system_checks collects the facts into Findings, and rows turns those into five rows in a fixed
 * order. Whether the computer is online comes in as an argument and is not measured here.
 */
#include "checks.hpp"

#include "http_client.hpp"
#include "paths.hpp"
#include "platform.hpp"
#include "process.hpp"

#include <chrono>
#include <limits>

namespace corvane {

// ordered_json keeps keys in insertion order, so id, label, ok and detail always appear in that
// order.
nlohmann::ordered_json to_json(const SystemCheck& row) {
    nlohmann::ordered_json out;
    out["id"] = row.id;
    out["label"] = row.label;
    out["ok"] = row.ok;
    out["detail"] = row.detail;
    return out;
}

nlohmann::ordered_json to_json(const Check& row) {
    nlohmann::ordered_json out;
    out["id"] = row.id;
    out["label"] = row.label;
    out["ok"] = row.ok;
    out["detail"] = row.detail;
    // A row without a fix writes an explicit null rather than leaving the key out.
    out["fix"] = row.fix ? nlohmann::ordered_json(*row.fix) : nlohmann::ordered_json(nullptr);
    out["optional"] = row.optional;
    return out;
}

namespace checks {
namespace {

// Only plain decimal digits count: an empty text, a sign or any other character gives nothing, and
// so does a value too large for Number. For 32 bits, 429496729 followed by 5 meets the bound
// (4294967295 - 5) / 10 = 429496729 and is accepted; followed by 6, the bound is 429496728 and it
// is refused.
template <class Number>
std::optional<Number> parse_decimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    Number value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<Number>(c - '0');
        if (value > (std::numeric_limits<Number>::max() - digit) / 10) return std::nullopt;
        value = static_cast<Number>(value * 10 + digit);
    }
    return value;
}

// The full C whitespace set, wider than ascii::is_blank, used to split df's line into words.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string version_text(const GlibcVersion& v) { return std::to_string(v.major) + "." + std::to_string(v.minor); }

SystemCheck linux_row(const std::optional<GlibcVersion>& glibc) {
    SystemCheck row{"linux", "Linux with glibc 2.28 or newer", false, {}};
    if (!glibc) {
        row.detail = "This Linux has no glibc: musl-based systems such as Alpine aren't supported yet.";
        return row;
    }
    // Compared as major, then minor: 2.27 fails, while 2.28 and 3.0 pass.
    row.ok = glibc->major > 2 || (glibc->major == 2 && glibc->minor >= 28);
    row.detail = row.ok
                     ? "glibc " + version_text(*glibc)
                     : "This computer has glibc " + version_text(*glibc) +
                           ". Corvane needs glibc 2.28 or newer: Ubuntu 20.04, Debian 10, Fedora 29, RHEL 8 or newer.";
    return row;
}

SystemCheck chip_row(const std::string& machine) {
    SystemCheck row{"chip", "64-bit Intel, AMD or ARM chip", false, {}};
    if (machine == "x86_64") {
        row.ok = true;
        row.detail = "64-bit Intel or AMD";
    } else if (machine == "aarch64") {
        row.ok = true;
        row.detail = "64-bit ARM";
    } else {
        row.detail = "This computer has a " + machine + " chip. Corvane needs 64-bit Intel, AMD or ARM.";
    }
    return row;
}

SystemCheck disk_row(std::uint64_t free_bytes) {
    // Whole gibibytes, rounded down, so 3.9 GiB free counts as 3 and 2.99 GiB as 2.
    const std::uint64_t gb = free_bytes >> 30;
    SystemCheck row{"disk", "3 GB free", gb >= kRequiredFreeGb, {}};
    row.detail = row.ok ? std::to_string(gb) + " GB free"
                        : "Only " + std::to_string(gb) + " GB free. Free up at least " +
                              std::to_string(kRequiredFreeGb) + " GB.";
    return row;
}

}  // namespace

// Only the program's standard output is returned, trimmed; it is empty when the program couldn't
// be run. Its exit status is not looked at.
std::string capture(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    process::Options options;
    options.capture_stderr = false;
    auto out = process::run(argv, options);
    if (!out) return {};
    return std::string(process::trim(process::lossy_utf8(out->out)));
}

std::optional<GlibcVersion> parse_glibc_version(std::string_view text) {
    constexpr std::string_view kPrefix = "glibc ";
    if (!text.starts_with(kPrefix)) return std::nullopt;
    std::string_view rest = text.substr(kPrefix.size());
    const auto first_dot = rest.find('.');
    // "glibc 2.31" gives 2.31, "glibc 2" gives 2.0 and "glibc 2.35.1" gives 2.35; a minor part
    // that is not a number becomes 0, but a bad major part gives nothing.
    const auto major = parse_decimal<unsigned>(rest.substr(0, first_dot));
    if (!major) return std::nullopt;
    GlibcVersion version{*major, 0};
    if (first_dot != std::string_view::npos) {
        const std::string_view second = rest.substr(first_dot + 1);
        version.minor = parse_decimal<unsigned>(second.substr(0, second.find('.'))).value_or(0);
    }
    return version;
}

std::optional<GlibcVersion> glibc_version() { return parse_glibc_version(capture("getconf", {"GNU_LIBC_VERSION"})); }

std::uint64_t parse_df_available(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    if (const auto newline = text.rfind('\n'); newline != std::string_view::npos) text = text.substr(newline + 1);
    std::string_view word;
    // In df -P output the data line holds the filesystem, total, used and available 1024-byte
    // blocks, so the fourth word is taken: "/dev/sda1 100 40 60 40% /" gives 60 blocks, or 61440
    // bytes. A line with fewer words leaves an empty word, which gives 0.
    for (int index = 0; index < 4; ++index) {
        while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
        std::size_t end = 0;
        while (end < text.size() && !is_blank(text[end])) ++end;
        word = text.substr(0, end);
        text.remove_prefix(end);
    }
    const auto blocks = parse_decimal<std::uint64_t>(word);
    if (!blocks) return 0;
    constexpr std::uint64_t kBlock = 1024;
    // A block count too large to multiply is capped at the largest value instead of wrapping.
    if (*blocks > std::numeric_limits<std::uint64_t>::max() / kBlock) return std::numeric_limits<std::uint64_t>::max();
    return *blocks * kBlock;
}

std::uint64_t free_disk_bytes() {
    const auto home = paths::home_dir();
    // Without a home folder, the root file system is measured.
    const std::string folder = home ? home->string() : std::string("/");
    return parse_df_available(capture("df", {"-Pk", folder}));
}

bool has_user_manager() {
    process::Options options;
    options.capture_stdout = false;
    options.capture_stderr = false;
    auto out = process::run({"systemctl", "--user", "show-environment"}, options);
    // Only whether systemctl ran and exited successfully matters; its output is discarded.
    return out && out->success();
}

std::vector<SystemCheck> rows(const Findings& findings) {
    return {
        linux_row(findings.glibc),
        chip_row(findings.machine),
        disk_row(findings.free_bytes),
        findings.user_manager
            ? SystemCheck{"services", "Background services (systemd)", true, "systemd user services"}
            : SystemCheck{"services", "Background services (systemd)", false,
                          "This session has no systemd user manager. Log in as this user over SSH or at the desktop "
                          "(not with su or sudo), then run setup again."},
        findings.online
            ? SystemCheck{"internet", "Internet", true, "Connected"}
            : SystemCheck{"internet", "Internet", false, "Can't reach Corvane. Check your internet connection."},
    };
}

std::vector<SystemCheck> system_checks(bool online) {
    Findings findings;
    findings.glibc = glibc_version();
    findings.machine = capture("uname", {"-m"});
    findings.free_bytes = free_disk_bytes();
    findings.user_manager = has_user_manager();
    findings.online = online;
    return rows(findings);
}

std::string up_url(std::string_view base_url) {
    while (base_url.ends_with('/')) base_url.remove_suffix(1);
    return platform::site_url(base_url) + "/up";
}

bool service_up(std::string_view base_url) {
    // An exception, a failed send or any status outside 200 to 299 all count as not up.
    try {
        http::Request request;
        request.method = "GET";
        request.url = up_url(base_url);
        request.timeout = std::chrono::seconds(10);
        auto answer = http::send(request);
        return answer && answer->status >= 200 && answer->status <= 299;
    } catch (...) {
        return false;
    }
}

Check make_check(std::string id, std::string label, bool ok, std::string detail, std::optional<std::string> fix) {
    Check check;
    check.id = std::move(id);
    check.label = std::move(label);
    check.ok = ok;
    check.detail = std::move(detail);
    // A fix is kept only for a failing check, so a passing one never carries one, whatever was
    // passed in.
    if (!ok) check.fix = std::move(fix);
    check.optional = false;
    return check;
}

}  // namespace checks
}  // namespace corvane
