/*
 * Tests the checks that decide whether this computer can run the program. It covers parsing of
 * getconf and df output, turning parsed findings into five rows in a fixed order, and running the
 * real probes. The row builders produce the exact SystemCheck values each case expects, so labels
 * and failure texts are defined once. system_checks runs twice: once against shell scripts placed
 * alone on PATH that print chosen output and log their arguments, and once against the build
 * machine itself. Later tests cover make_check, JSON member order and the service_up probe against
 * a local HTTP test server.
 */
#include "checks.hpp"
#include "http_test_server.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using checks::GlibcVersion;
using testkit::EnvOverride;
using testkit::TempDir;

// One GiB in bytes. The disk cases are built from it, and 3 * kGiB is the smallest free space that
// passes the disk row.
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// Expected detail when glibc is one minor version below the required one. It is compared verbatim,
// so a wording change in the checks must be copied here.
const char* const kOldGlibc =
    "This computer has glibc 2.27. Corvane needs glibc 2.28 or newer: Ubuntu 20.04, Debian 10, Fedora 29, RHEL 8 or "
    "newer.";
// Detail for when no glibc version can be read. The cases reach it with empty, musl or unparsable
// getconf output and with a missing getconf.
const char* const kNoGlibc = "This Linux has no glibc: musl-based systems such as Alpine aren't supported yet.";
// Detail for a failed services row. A passing row instead says systemd user services.
const char* const kNoManager =
    "This session has no systemd user manager. Log in as this user over SSH or at the desktop (not with su or sudo), "
    "then "
    "run setup again.";

// Builders for the five rows. Only ok and detail change between cases, so each id and label is
// fixed here once.
SystemCheck linux_row(bool ok, std::string detail) {
    return {"linux", "Linux with glibc 2.28 or newer", ok, std::move(detail)};
}
SystemCheck chip_row(bool ok, std::string detail) {
    return {"chip", "64-bit Intel, AMD or ARM chip", ok, std::move(detail)};
}
SystemCheck disk_row(bool ok, std::string detail) { return {"disk", "3 GB free", ok, std::move(detail)}; }
// The services and internet rows have a single detail per outcome, so they take only the flag.
SystemCheck services_row(bool ok) {
    return {"services", "Background services (systemd)", ok, ok ? "systemd user services" : kNoManager};
}
SystemCheck internet_row(bool ok) {
    return {"internet", "Internet", ok, ok ? "Connected" : "Can't reach Corvane. Check your internet connection."};
}

// The text must start with lower-case glibc and exactly one space, and the major must be digits. A
// missing or non-numeric minor reads as 0 and anything after the minor is ignored, so 2.36.1 gives
// 2.36. A major too large to store gives no version, as does a leading minus.
TEST(Checks, GlibcVersionParsing) {
    struct Case {
        const char* text;
        std::optional<GlibcVersion> version;
    };
    const Case cases[] = {
        {"glibc 2.28", GlibcVersion{2, 28}},
        {"glibc 2.36.1", GlibcVersion{2, 36}},
        {"glibc 3", GlibcVersion{3, 0}},
        {"glibc 2.x", GlibcVersion{2, 0}},
        {"glibc 2.", GlibcVersion{2, 0}},
        {"glibc x.2", std::nullopt},
        {"glibc ", std::nullopt},
        {"glibc  2.31", std::nullopt},
        {"GLIBC 2.31", std::nullopt},
        {"musl libc (x86_64)", std::nullopt},
        {"", std::nullopt},
        {"glibc 99999999999999999999.1", std::nullopt},
        {"glibc -2.31", std::nullopt},
    };
    // Streaming c.text makes a failing case name its input.
    for (const auto& c : cases) EXPECT_EQ(checks::parse_glibc_version(c.text), c.version) << c.text;
}

// The fourth field of the data line is a count of 1024-byte blocks. For example, 3145728 blocks
// times 1024 is 3 GiB, and 10 blocks is 10240 bytes. A header alone, too few fields, a negative
// count or empty text give 0. The largest uint64 count comes back unchanged rather than
// overflowing when multiplied.
TEST(Checks, DfParsing) {
    struct Case {
        const char* text;
        std::uint64_t bytes;
    };
    const Case cases[] = {
        {"Filesystem     1024-blocks      Used Available Capacity Mounted on\n"
         "/dev/sda1        102400000  50000000  3145728      52% /",
         3 * kGiB},
        {"/dev/sda1 1 2 10\n", 10240},
        {"Filesystem 1024-blocks Used Available Capacity Mounted on", 0},
        {"/dev/sda1 1 2", 0},
        {"/dev/sda1 1 2 -5 1% /", 0},
        {"", 0},
        {"x 1 2 18446744073709551615 1% /", std::numeric_limits<std::uint64_t>::max()},
    };
    for (const auto& c : cases) EXPECT_EQ(checks::parse_df_available(c.text), c.bytes) << c.text;
}

// Findings hold, in order: the glibc version, the uname machine, free bytes, whether a user
// manager exists, and online. Free space is shown in whole GB rounded down: 10.5 GiB shows as 10
// GB, and 1024 bytes short of 3 GiB shows as 2 GB and fails. Only exact x86_64 and aarch64 pass
// the chip row; any other name, even X86_64 or empty, is quoted in the failure text.
TEST(Checks, RowsForWhatWasFound) {
    struct Case {
        const char* name;
        checks::Findings findings;
        std::vector<SystemCheck> rows;
    };
    const Case cases[] = {
        {"everything in place, at the limits",
         {GlibcVersion{2, 28}, "x86_64", 3 * kGiB, true, true},
         {linux_row(true, "glibc 2.28"), chip_row(true, "64-bit Intel or AMD"), disk_row(true, "3 GB free"),
          services_row(true), internet_row(true)}},
        {"just below the limits",
         {GlibcVersion{2, 27}, "aarch64", 3 * kGiB - 1024, false, false},
         {linux_row(false, kOldGlibc), chip_row(true, "64-bit ARM"),
          disk_row(false, "Only 2 GB free. Free up at least 3 GB."), services_row(false), internet_row(false)}},
        {"newer major version, plenty of space rounded down",
         {GlibcVersion{3, 0}, "armv7l", 10 * kGiB + kGiB / 2, true, false},
         {linux_row(true, "glibc 3.0"),
          chip_row(false, "This computer has a armv7l chip. Corvane needs 64-bit Intel, AMD or ARM."),
          disk_row(true, "10 GB free"), services_row(true), internet_row(false)}},
        {"nothing readable",
         {std::nullopt, "", 0, false, true},
         {linux_row(false, kNoGlibc),
          chip_row(false, "This computer has a  chip. Corvane needs 64-bit Intel, AMD or ARM."),
          disk_row(false, "Only 0 GB free. Free up at least 3 GB."), services_row(false), internet_row(true)}},
        {"machine names are compared exactly",
         {GlibcVersion{2, 100}, "X86_64", 4 * kGiB, true, true},
         {linux_row(true, "glibc 2.100"),
          chip_row(false, "This computer has a X86_64 chip. Corvane needs 64-bit Intel, AMD or ARM."),
          disk_row(true, "4 GB free"), services_row(true), internet_row(true)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole vector is compared, so the row order and the count of five are checked too.
        EXPECT_EQ(checks::rows(c.findings), c.rows);
    }
}

// What one scripted tool does when run: the text it prints and the exit status it returns.
struct Tool {
    std::optional<std::string> output;  // none: the tool is missing
    // Exit status the script ends with. The cases use it to show that only systemctl's status
    // changes a row.
    int status = 0;
};

// Stand-ins for getconf, uname, df and systemctl, alone on PATH; each records its arguments.
void put_tools(const fs::path& bin, const fs::path& log, const std::vector<std::pair<std::string, Tool>>& tools) {
    // Creates the bin folder even when every tool is missing, so PATH names an existing but empty
    // folder.
    fs::create_directories(bin);
    for (const auto& [name, tool] : tools) {
        // A tool without output gets no file at all, so the lookup fails just as for a program
        // that isn't installed.
        if (!tool.output) continue;
        const fs::path program = bin / name;
        // Each script appends its name and arguments as one line to the log, prints the output
        // with printf '%s' (which adds no newline), then exits with the chosen status. The output
        // sits inside single quotes, so case texts must contain none.
        std::ofstream(program) << "#!/bin/sh\necho \"" << name << " $*\" >> '" << log.string() << "'\nprintf '%s' '"
                               << *tool.output << "'\nexit " << tool.status << "\n";
        // Gives the owner read, write and execute, so the shell can run the script from PATH.
        fs::permissions(program, fs::perms::owner_all);
    }
}

using testkit::read;

// PATH holds only the scripts folder, so every tool system_checks runs must be one of these four.
// HOME points at a folder whose name has a space and which is never created; df is expected to be
// asked about that path.
TEST(Checks, SystemChecksReadTheTools) {
    struct Case {
        const char* name;
        Tool getconf, uname, df, systemctl;
        bool online;
        std::vector<SystemCheck> rows;
    };
    // df -P prints this header before the data line. The parser must skip it.
    const std::string df_header = "Filesystem 1024-blocks Used Available Capacity Mounted on\n";
    // The second case shows that output counts whatever the exit status, and that blanks around
    // the glibc text are trimmed. Its 3145727 blocks are one KiB short of 3 GiB, so the disk row
    // fails. The fourth case shows systemctl exiting 0 with empty output still passes the services
    // row.
    const Case cases[] = {
        {"a supported computer",
         {"glibc 2.28\n", 0},
         {"x86_64\n", 0},
         {df_header + "/dev/sda1 9999999 1 3145728 1% /\n", 0},
         {"HOME=/root\n", 0},
         true,
         {linux_row(true, "glibc 2.28"), chip_row(true, "64-bit Intel or AMD"), disk_row(true, "3 GB free"),
          services_row(true), internet_row(true)}},
        {"output counts whatever the exit status; systemctl's status is what counts",
         {"  glibc 2.27  \n", 1},
         {"armv7l\n", 3},
         {df_header + "/dev/sda1 9999999 1 3145727 1% /\n", 1},
         {"HOME=/root\n", 1},
         false,
         {linux_row(false, kOldGlibc),
          chip_row(false, "This computer has a armv7l chip. Corvane needs 64-bit Intel, AMD or ARM."),
          disk_row(false, "Only 2 GB free. Free up at least 3 GB."), services_row(false), internet_row(false)}},
        {"missing tools read as empty output",
         {std::nullopt, 0},
         {std::nullopt, 0},
         {std::nullopt, 0},
         {std::nullopt, 0},
         true,
         {linux_row(false, kNoGlibc),
          chip_row(false, "This computer has a  chip. Corvane needs 64-bit Intel, AMD or ARM."),
          disk_row(false, "Only 0 GB free. Free up at least 3 GB."), services_row(false), internet_row(true)}},
        {"a musl system and unreadable df output",
         {"", 1},
         {"aarch64", 0},
         {"df: /home/u: No such file or directory", 1},
         {"", 0},
         true,
         {linux_row(false, kNoGlibc), chip_row(true, "64-bit ARM"),
          disk_row(false, "Only 0 GB free. Free up at least 3 GB."), services_row(true), internet_row(true)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh temporary folder per case keeps each case's scripts and log apart.
        TempDir dir;
        const fs::path log = dir / "calls";
        put_tools(dir / "bin", log,
                  {{"getconf", c.getconf}, {"uname", c.uname}, {"df", c.df}, {"systemctl", c.systemctl}});
        EnvOverride env;
        env.set("PATH", (dir / "bin").string()).set("HOME", (dir / "home dir").string());
        EXPECT_EQ(checks::system_checks(c.online), c.rows);

        // The log gains one line per script that exists, so this checks that each present tool
        // runs exactly once, with these arguments and in this order. A missing tool adds no line.
        std::string expected_calls;
        if (c.getconf.output) expected_calls += "getconf GNU_LIBC_VERSION\n";
        if (c.uname.output) expected_calls += "uname -m\n";
        if (c.df.output) expected_calls += "df -Pk " + (dir / "home dir").string() + "\n";
        if (c.systemctl.output) expected_calls += "systemctl --user show-environment\n";
        EXPECT_EQ(read(log), expected_calls);
    }
}

// Runs the real checks with online false. It asserts only what holds on a glibc, 64-bit build
// host, and compares the services row with has_user_manager rather than with a fixed value.
TEST(Checks, SystemChecksOnThisMachine) {
    const auto rows = checks::system_checks(false);
    ASSERT_EQ(rows.size(), 5u);
    const std::vector<std::string> ids = {rows[0].id, rows[1].id, rows[2].id, rows[3].id, rows[4].id};
    EXPECT_EQ(ids, (std::vector<std::string>{"linux", "chip", "disk", "services", "internet"}));
    // A glibc-based build machine on a 64-bit chip.
    EXPECT_TRUE(rows[0].ok) << rows[0].detail;
    EXPECT_TRUE(rows[0].detail.starts_with("glibc 2.")) << rows[0].detail;
    EXPECT_TRUE(rows[1].ok) << rows[1].detail;
    // Free space on the build host can fall on either side of 3 GB, so both detail forms are
    // accepted.
    EXPECT_TRUE(rows[2].detail.ends_with(" GB free") || rows[2].detail.starts_with("Only ")) << rows[2].detail;
    EXPECT_EQ(rows[3].ok, checks::has_user_manager());
    // With online false, the internet row equals the offline row exactly.
    EXPECT_EQ(rows[4], internet_row(false));
}

// A fix text is kept only when ok is false, and make_check sets optional to false in every case.
TEST(Checks, MakeCheckKeepsAFixOnlyForAFailure) {
    EXPECT_EQ(checks::make_check("gate", "Helper", true, "Running", "Restart"),
              (Check{"gate", "Helper", true, "Running", std::nullopt, false}));
    EXPECT_EQ(checks::make_check("gate", "Helper", false, "Stopped", "Restart"),
              (Check{"gate", "Helper", false, "Stopped", "Restart", false}));
    EXPECT_EQ(checks::make_check("gate", "Helper", false, "Stopped", std::nullopt),
              (Check{"gate", "Helper", false, "Stopped", std::nullopt, false}));
}

// to_json writes members in declaration order: four for SystemCheck and six for Check. An empty
// fix is written as null.
TEST(Checks, RecordsListTheirMembersInOrder) {
    EXPECT_EQ(to_json(internet_row(true)).dump(),
              R"({"id":"internet","label":"Internet","ok":true,"detail":"Connected"})");
    EXPECT_EQ(to_json(Check{"a", "A", false, "d", std::nullopt, true}).dump(),
              R"({"id":"a","label":"A","ok":false,"detail":"d","fix":null,"optional":true})");
    EXPECT_EQ(to_json(Check{"a", "A", false, "d", "Fix it", false}).dump(),
              R"({"id":"a","label":"A","ok":false,"detail":"d","fix":"Fix it","optional":false})");
}

// Whatever the base, the probe is one GET of /up at the server root, because trailing slashes and
// a final /api are dropped. Status 200 and 204 count as up; 404 and 503 do not.
TEST(Checks, ServiceUpAsksTheSiteForUp) {
    struct Case {
        const char* name;
        const char* base_suffix;  // after http://127.0.0.1:<port>
        unsigned status;
        bool up;
    };
    const Case cases[] = {
        {"ok", "/api", 200, true},  {"no content", "/api", 204, true}, {"two trailing slashes", "/api//", 200, true},
        {"no /api", "", 200, true}, {"not found", "/api", 404, false}, {"server error", "/api", 503, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The server answers every request with this case's status.
        testkit::HttpTestServer server([&](const testkit::Received&) { return testkit::reply(c.status); });
        const std::string base = "http://127.0.0.1:" + std::to_string(server.port()) + c.base_suffix;
        EXPECT_EQ(checks::service_up(base), c.up);
        const auto requests = server.requests();
        // Exactly one request, so service_up makes no retries and fetches nothing else.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "GET");
        EXPECT_EQ(requests[0].target, "/up");
    }
}

// Three ways of getting no answer each give false: a refused connection, an address that can't be
// parsed, and a server that closes without replying.
TEST(Checks, ServiceUpIsFalseWhenNothingAnswers) {
    // A port that was free a moment ago: nothing listens there.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding to port 0 lets the kernel pick a free port; getsockname then reads which port it
    // was, and close frees it so nothing listens there.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    EXPECT_FALSE(checks::service_up("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/api"));
    EXPECT_FALSE(checks::service_up("not an address"));
    testkit::HttpTestServer silent([](const testkit::Received&) { return testkit::Reply::close(); });
    EXPECT_FALSE(checks::service_up(silent.url("/api")));
}

// Trailing slashes are dropped, then any run of trailing api segments, then /up is appended. A
// base ending in /v2 keeps that segment because only api segments are removed.
TEST(Checks, UpAddress) {
    EXPECT_EQ(checks::up_url("https://corvane.example/api"), "https://corvane.example/up");
    EXPECT_EQ(checks::up_url("https://corvane.example/api//"), "https://corvane.example/up");
    EXPECT_EQ(checks::up_url("https://corvane.example/api/api/"), "https://corvane.example/up");
    EXPECT_EQ(checks::up_url("https://corvane.example/v2/"), "https://corvane.example/v2/up");
}

}  // namespace
}  // namespace corvane
