// The full list of checks that `corvane doctor` and the desktop's checks pane share, built
// from findings given by the test and from stand-ins of the account service, the units and
// the secrets: every row's pass and failure, in the list's order.
#include "core_fakes.hpp"
#include "doctor.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <set>

namespace corvane {
namespace {

namespace fs = std::filesystem;

// The fake services are asked by full label, which is this prefix, a dot and the service name,
// e.g. "test.doctor.engine".
constexpr const char* kPrefix = "test.doctor";

// The eleven row ids of a computer without a screen port, in the order every test expects.
const std::vector<std::string> kIds = {"mac",       "parts",   "agent",  "projects", "engine", "gate",
                                       "connector", "address", "phones", "awake",    "account"};

// `free_gb << 30` turns gigabytes into bytes, so 10 becomes 10737418240. `online` decides whether
// the account service counts as reachable.
std::vector<SystemCheck> system_rows(std::uint64_t free_gb, bool online) {
    checks::Findings found{checks::GlibcVersion{2, 36}, "x86_64", free_gb << 30, true, online};
    return checks::rows(found);
}

// The installed versions match the manifest exactly, which makes the parts row pass.
parts::Versions current_versions() {
    const auto parts = parts::manifest();
    return {{"node", parts.node.version},
            {"connector", parts.connector.version},
            {"engine", parts.engine.version},
            {"viewer", parts.viewer.version}};
}

// A computer on which every row passes, and a way to spoil one input at a time.
struct Doctor {
    // Sets the service label prefix to kPrefix and unsets the manifest variable through `env`. It
    // then fills in findings under which every row passes. The stored token is what the address
    // probe sends.
    Doctor() {
        env.set(std::string(services::kLabelPrefixVariable), kPrefix).unset("CORVANE_PARTS_MANIFEST");
        fs::create_directories(dir / "code");
        findings.system = system_rows(10, true);
        findings.gate = GateStatus{false, false, true, {{"0123456789abcdef", "Ana's Pixel", 1, std::nullopt}}, {}};
        findings.installed = current_versions();
        findings.agent = dir / "claude";
        findings.state.projects_dir = dir / "code";
        findings.state.computer_id = "c-1";
        (void)secrets.set("platform-token", "tok");
        // A service counts as active unless its full label has been put into `stopped`.
        services.active = [this](std::string_view label) { return !stopped.contains(std::string(label)); };
    }

    // The rows are rebuilt on each call, so any change made to the fixture before the call is
    // reflected.
    std::vector<Check> run() { return doctor::run(findings, account, services, secrets); }

    // Returns the row with the given id. An unknown id records a test failure and returns a
    // default Check.
    Check row(std::string_view id) {
        for (auto& check : run()) {
            if (check.id == id) return check;
        }
        ADD_FAILURE() << "no row " << id;
        return {};
    }

    // `journal` must be declared before `account` and `services`, because members are initialised
    // in declaration order and both take it in their initialisers. Both write their calls to it in
    // the order they happen.
    testkit::TempDir dir;
    testkit::EnvOverride env;
    fakes::Journal journal;
    fakes::FakeAccount account{journal};
    fakes::FakeServices services{journal};
    fakes::MemorySecrets secrets;
    std::set<std::string> stopped;
    doctor::Findings findings;
};

// Checks each row's id, label and detail, and also the order in which the fakes were called.
TEST(Doctor, AHealthyComputerPassesElevenRowsInOrder) {
    Doctor doctor;
    const auto rows = doctor.run();
    std::vector<std::string> ids;
    for (const auto& row : rows) {
        ids.push_back(row.id);
        EXPECT_TRUE(row.ok) << row.id << ": " << row.detail;
        EXPECT_EQ(row.fix, std::nullopt) << row.id;
        EXPECT_FALSE(row.optional) << row.id;
    }
    EXPECT_EQ(ids, kIds);
    const std::vector<std::pair<std::string, std::string>> labels_and_details = {
        {"This computer", "Can run Corvane"},
        {"Corvane's parts", "The tested versions"},
        {"Coding agent", "Installed"},
        {"Projects folder", (doctor.dir / "code").string()},
        {"Engine", "Running"},
        {"Helper", "Running"},
        {"Connector", "Running"},
        {"Your address", "Answers from outside your network"},
        {"Phones", "Ana's Pixel"},
        {"Keep awake on power", "On"},
        {"Corvane account", "Signed in"},
    };
    // The bound is on both sizes so that a wrong row count cannot index past either list. The
    // count itself is caught by the id comparison above.
    for (std::size_t i = 0; i < rows.size() && i < labels_and_details.size(); ++i) {
        EXPECT_EQ(rows[i].label, labels_and_details[i].first);
        EXPECT_EQ(rows[i].detail, labels_and_details[i].second);
    }
    // The services are asked in the rows' order, and the address is probed with the token.
    EXPECT_EQ(doctor.journal.entries(),
              (std::vector<std::string>{"active? test.doctor.engine", "active? test.doctor.gate",
                                        "active? test.doctor.connector", "probe tok c-1"}));
}

// `spoil` changes one input of a fresh fixture. `fix` is empty when the row offers no fix.
struct RowCase {
    const char* what;
    std::function<void(Doctor&)> spoil;
    const char* id;
    bool ok;
    std::string detail;
    std::optional<std::string> fix;
};

// Every case runs on a fresh Doctor. All rows must keep their ids, order and non-optional status,
// and only the named row is checked for its outcome, detail and fix.
TEST(Doctor, EachRowPassesAndFailsOnItsOwnFindings) {
    // Removing the token affects two rows, the address and the account, so two cases share this
    // spoil.
    const auto no_token = [](Doctor& d) { d.secrets.remove("platform-token"); };
    const RowCase cases[] = {
        {"a full disk fails the computer with the disk's detail",
         [](Doctor& d) { d.findings.system = system_rows(1, true); }, "mac", false,
         "Only 1 GB free. Free up at least 3 GB.", std::nullopt},
        {"the disk comes before the internet", [](Doctor& d) { d.findings.system = system_rows(1, false); }, "mac",
         false, "Only 1 GB free. Free up at least 3 GB.", std::nullopt},
        {"no account service fails the computer", [](Doctor& d) { d.findings.system = system_rows(10, false); }, "mac",
         false, "Can't reach Corvane. Check your internet connection.", std::nullopt},
        {"outdated parts are named in the manifest's order",
         [](Doctor& d) {
             // The versions are spoiled in the order node, viewer, engine. The detail must still
             // list them as node, engine, viewer, which is the manifest's order.
             d.findings.installed.erase("node");
             d.findings.installed["viewer"] = "0.0.1";
             d.findings.installed["engine"] = "0.0.1";
         },
         "parts", false, "Not the tested version: node, engine, viewer", "Reinstall"},
        {"no agent", [](Doctor& d) { d.findings.agent.reset(); }, "agent", false, "Not installed", "Install"},
        {"no projects folder chosen", [](Doctor& d) { d.findings.state.projects_dir.reset(); }, "projects", false,
         "No folder chosen, or it was moved", "Choose a folder"},
        {"a projects folder that was moved", [](Doctor& d) { d.findings.state.projects_dir = d.dir / "gone"; },
         "projects", false, "No folder chosen, or it was moved", "Choose a folder"},
        {"a file is no projects folder",
         [](Doctor& d) {
             testkit::write(d.dir / "file", "x");
             d.findings.state.projects_dir = d.dir / "file";
         },
         "projects", false, "No folder chosen, or it was moved", "Choose a folder"},
        {"a folder name that is not UTF-8 is shown with replacement characters",
         [](Doctor& d) {
             // The folder name contains a byte that is not valid UTF-8. The folder exists, so the
             // row passes, and its detail shows that byte as the replacement character.
             fs::create_directories(d.dir / "caf\xe9");
             d.findings.state.projects_dir = d.dir / "caf\xe9";
         },
         "projects", true, "{dir}/caf\xef\xbf\xbd", std::nullopt},
        {"engine stopped", [](Doctor& d) { d.stopped.insert("test.doctor.engine"); }, "engine", false, "Stopped",
         "Restart"},
        {"gate stopped", [](Doctor& d) { d.stopped.insert("test.doctor.gate"); }, "gate", false, "Stopped", "Restart"},
        {"connector stopped", [](Doctor& d) { d.stopped.insert("test.doctor.connector"); }, "connector", false,
         "Stopped", "Restart"},
        {"no token: no address yet", no_token, "address", false, "No address yet", "Get my address"},
        {"no computer id: no address yet", [](Doctor& d) { d.findings.state.computer_id.reset(); }, "address", false,
         "No address yet", "Get my address"},
        {"an empty computer id: no address yet", [](Doctor& d) { d.findings.state.computer_id = ""; }, "address", false,
         "No address yet", "Get my address"},
        {"the address doesn't answer",
         [](Doctor& d) {
             // The probe reply is queued in the fake account, and it says the address did not
             // answer.
             d.account.probe_answers.push_back(platform::Probe{false, std::nullopt});
         },
         "address", false, "Doesn't answer from outside your network", "Restart connector"},
        {"the probe fails: the account service's sentence",
         [](Doctor& d) { d.account.probe_answers.push_back(std::unexpected(platform::unreachable("x"))); }, "address",
         false, "Can't reach Corvane. Check your internet connection.", "Restart connector"},
        {"the probe is refused: signed out",
         [](Doctor& d) { d.account.probe_answers.push_back(std::unexpected(platform::signed_out())); }, "address",
         false, "You're signed out. Sign in again.", "Restart connector"},
        {"phones in the gate's order",
         [](Doctor& d) {
             // `gate` is an optional, and this dereference relies on the constructor having filled
             // it in.
             d.findings.gate->phones.push_back({"fedcba9876543210", "iPad", 2, 3});
         },
         "phones", true, "Ana's Pixel, iPad", std::nullopt},
        {"no phone paired", [](Doctor& d) { d.findings.gate->phones.clear(); }, "phones", false,
         "No phone connected yet", "Connect a phone"},
        {"no gate status: no phone, whatever is paired", [](Doctor& d) { d.findings.gate.reset(); }, "phones", false,
         "No phone connected yet", "Connect a phone"},
        {"keep-awake off", [](Doctor& d) { d.findings.gate->keep_awake = false; }, "awake", false, "Off", "Turn on"},
        {"no gate status counts as awake",
         [](Doctor& d) {
             // The flag is turned off before the status is removed, which shows that it is the
             // missing status, not the flag, that makes the row pass.
             d.findings.gate->keep_awake = false;
             d.findings.gate.reset();
         },
         "awake", true, "On", std::nullopt},
        {"no token: signed out", no_token, "account", false, "Signed out", "Sign in again"},
        {"the gate says signed out", [](Doctor& d) { d.findings.gate->signed_out = true; }, "account", false,
         "Signed out", "Sign in again"},
        {"no gate status: the token decides", [](Doctor& d) { d.findings.gate.reset(); }, "account", true, "Signed in",
         std::nullopt},
    };
    for (const RowCase& c : cases) {
        SCOPED_TRACE(c.what);
        Doctor doctor;
        c.spoil(doctor);
        const auto rows = doctor.run();
        ASSERT_EQ(rows.size(), kIds.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const Check& row = rows[i];
            EXPECT_EQ(row.id, kIds[i]);
            EXPECT_FALSE(row.optional);
            if (row.id != c.id) continue;
            EXPECT_EQ(row.ok, c.ok);
            std::string detail = c.detail;
            // The temporary directory is known only at run time, so the five-character "{dir}"
            // marker is replaced with its path.
            if (detail.starts_with("{dir}")) detail.replace(0, 5, doctor.dir.path().string());
            EXPECT_EQ(row.detail, detail);
            EXPECT_EQ(row.fix, c.fix);
        }
    }
}

TEST(Doctor, WithoutATokenNoProbeIsSent) {
    Doctor doctor;
    doctor.secrets.remove("platform-token");
    (void)doctor.run();
    // Without a token, no journal entry may start with "probe".
    for (const auto& entry : doctor.journal.entries()) EXPECT_FALSE(entry.starts_with("probe")) << entry;
}

// A port where a listener waits, or where nothing listens once `close` ran.
struct Listener {
    // Binding a zeroed address gives port 0, so the kernel picks a free loopback port, and
    // getsockname reads back which one it chose.
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 4) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "no listener";
        }
        port = ntohs(address.sin_port);
    }
    ~Listener() { close(); }
    // Setting fd to -1 stops the destructor from closing the descriptor a second time after an
    // explicit close.
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    int fd = -1;
    std::uint16_t port = 0;
};

// With a screen port, the list grows to twelve rows, and the optional "screen" row sits at index
// 9, between phones and awake. The port number is kept after `close`, so the "off" run checks a
// port where nothing listens.
TEST(Doctor, AScreenPortAddsAnOptionalRowBeforeKeepAwake) {
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on ? "screen sharing on" : "screen sharing off");
        Doctor doctor;
        Listener listener;
        doctor.findings.screen_port = listener.port;
        if (!on) listener.close();
        const auto rows = doctor.run();
        ASSERT_EQ(rows.size(), 12u);
        EXPECT_EQ(rows[8].id, "phones");
        EXPECT_EQ(rows[10].id, "awake");
        const Check& screen = rows[9];
        EXPECT_EQ(screen.id, "screen");
        EXPECT_EQ(screen.label, "Remote screen");
        EXPECT_EQ(screen.ok, on);
        EXPECT_EQ(screen.detail, on ? "Screen Sharing is on" : "Screen Sharing is off");
        EXPECT_EQ(screen.fix, on ? std::nullopt : std::optional<std::string>("Open Sharing settings"));
        EXPECT_TRUE(screen.optional);
    }
}

}  // namespace
}  // namespace corvane
