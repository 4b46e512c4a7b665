// The setup step's system checks, the full list of checks and every fix the checks pane
// offers, called through the command table; units, account and secrets are the core's
// recording stand-ins, the gate a real one where a fix talks to it.
#include "desktop_peers.hpp"
#include "gate_settings.hpp"
#include "setup_record.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace corvane::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeDesktop;

// The label prefix for the services, set through services::kLabelPrefixVariable in SetUp; each
// service's label is this prefix, a dot and the part, as the journal's "active?
// test.checks.engine" shows.
constexpr const char* kPrefix = "test.checks";
// The internet check gives this one sentence both for a base address that cannot be parsed and for
// a site that answers with an error status. The first two failure cases below expect it.
constexpr const char* kOffline = "Can't reach Corvane. Check your internet connection.";

// The account service's site, answering "/up" with `status`.
testkit::StandInServer site(unsigned status) {
    // Each connection is answered for as long as it keeps sending requests, every request with the
    // same status and the body "ok". The server lives as long as the returned object, so each test
    // keeps it in a local until its last call.
    return testkit::StandInServer([status](testkit::StandInConnection& connection) {
        while (connection.read_request()) connection.write(testkit::answer(status, "ok", "text/plain"));
    });
}

// Programs that stand first on the search path for the commands' children.
class StandIns {
public:
    StandIns(const fs::path& dir, testkit::EnvOverride& env) : dir_(dir / "stand-ins") {
        const char* path = std::getenv("PATH");
        env.set("PATH", dir_.string() + ":" + (path ? path : "/usr/bin:/bin"));
    }
    void add(const std::string& name, const std::string& script) {
        testkit::write(dir_ / name, "#!/bin/sh\n" + script);
        fs::permissions(dir_ / name, fs::perms(0755));
    }

private:
    fs::path dir_;
};

class ChecksCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // HOME points to an empty folder inside the desktop's temporary folder, so no check reads
        // the real user's home.
        env.set(std::string(services::kLabelPrefixVariable), kPrefix).set("HOME", (desktop.dir / "home").string());
        fs::create_directories(desktop.dir / "home");
        // This machine's own user manager, if any, is not asked.
        stand_ins.add("systemctl", "[ \"$2\" = show-environment ] && exit \"${FAKE_USER_MANAGER:-0}\"\nexit 1\n");
    }

    // Records a non-fatal failure rather than stopping, so a loop over cases goes on to its next
    // case. A failed call returns a null json, and the later lookups on it fail that case. The
    // answer is passed through dump and parse to get a plain nlohmann::json.
    json answer_of(std::string_view command, const json& arguments = json::object()) {
        const auto answer = desktop.call(command, arguments);
        EXPECT_TRUE(answer) << command << ": " << answer.error().text();
        return answer ? json::parse(answer->dump()) : json();
    }

    // The declaration order matters: stand_ins is initialised from desktop.dir and env, so both
    // must be declared above it.
    FakeDesktop desktop;
    testkit::EnvOverride env;
    StandIns stand_ins{desktop.dir.path(), env};
};

// Collects each row's "id" in order. at() throws if a row has no "id", which fails the test.
std::vector<std::string> ids_of(const json& rows) {
    std::vector<std::string> ids;
    for (const auto& row : rows) ids.push_back(row.at("id").get<std::string>());
    return ids;
}

TEST_F(ChecksCommands, SystemChecksRecordTheStepOnlyWhenAllPass) {
    auto up = site(200);
    // The base address ends in "/api/" with a trailing slash, and the internet check still reaches
    // the site's "/up".
    env.set("CORVANE_API", up.base() + "/api/");
    auto rows = desktop.call("checks_run");
    ASSERT_TRUE(rows) << rows.error().text();
    // Five system checks in a fixed order, all of which must pass for the step to be recorded.
    ASSERT_EQ(rows->size(), 5u);
    EXPECT_EQ(ids_of(json::parse(rows->dump())),
              (std::vector<std::string>{"linux", "chip", "disk", "services", "internet"}));
    for (const auto& row : *rows) {
        // The page relies on "id" being each row's first key, so the serialised text must begin
        // with it.
        EXPECT_EQ(row.dump().substr(0, 6), R"({"id":)");
        EXPECT_TRUE(row.at("ok").get<bool>()) << row.dump();
    }
    // Once all five checks pass, "check" is added to the record and the record is saved to
    // state.json.
    EXPECT_EQ(State::load(desktop.app.data / "state.json").steps_done, std::vector<std::string>{"check"});

    // Already recorded: the record stays as it is and is written again.
    fs::remove(desktop.app.data / "state.json");
    // The second run writes the file again, but "check" stays in the record only once rather than
    // being appended twice.
    ASSERT_TRUE(desktop.call("checks_run"));
    EXPECT_EQ(State::load(desktop.app.data / "state.json").steps_done, std::vector<std::string>{"check"});
}

TEST_F(ChecksCommands, AFailedSystemCheckIsARowAndTouchesNothing) {
    auto up = site(200);
    auto down = site(503);
    // One case for each way a single system check fails. In every case the other four rows are
    // left unchecked.
    const struct {
        const char* what;
        std::string api;
        const char* user_manager;  // the exit status of the stand-in's show-environment
        std::string failing;
        std::string detail;
    } cases[] = {
        {"an address that is no address is used all the same", "not an address", "0", "internet", kOffline},
        {"the site answers with an error", down.base() + "/api", "0", "internet", kOffline},
        {"no user manager", up.base() + "/api", "1", "services",
         "This session has no systemd user manager. Log in as this user over SSH or at the desktop (not with su or "
         "sudo), then run setup again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        env.set("CORVANE_API", c.api).set("FAKE_USER_MANAGER", c.user_manager);
        const json rows = answer_of("checks_run");
        ASSERT_EQ(rows.size(), 5u);
        for (const auto& row : rows) {
            // Only the row named by the case is checked for ok false and for its exact detail
            // sentence.
            if (row.at("id") != c.failing) continue;
            EXPECT_FALSE(row.at("ok").get<bool>());
            EXPECT_EQ(row.at("detail"), c.detail);
        }
        // A failed check leaves no file and no step in memory, so the setup page cannot move past
        // this step.
        EXPECT_FALSE(fs::exists(desktop.app.data / "state.json"));
        EXPECT_TRUE(desktop.app.state.steps_done.empty());
    }
}

// A file written inside state.json makes state.json a folder. Saving the record then fails with
// the system's "Is a directory".
TEST_F(ChecksCommands, AllPassedButTheRecordCannotBeSaved) {
    auto up = site(200);
    env.set("CORVANE_API", up.base() + "/api");
    testkit::write(desktop.app.data / "state.json" / "in-the-way", "");
    const auto answer = desktop.call("checks_run");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), "Is a directory");
    // The step is already in memory when the save fails, so the in-memory record and the file on
    // disk differ after this call.
    EXPECT_EQ(desktop.app.state.steps_done, std::vector<std::string>{"check"});
}

// An address the test relies on nothing answering at, so the site-dependent rows fail without
// waiting on a real network.
TEST_F(ChecksCommands, AllChecksAnswerElevenRowsAndNeverFail) {
    env.set("CORVANE_API", "http://127.0.0.1:9/api");
    // A folder name that is no UTF-8 at all still makes a row the page can read.
    fs::create_directories(desktop.dir / "caf\xe9");
    desktop.app.state.projects_dir = desktop.dir / "caf\xe9";
    const auto rows = desktop.call("checks_all");
    ASSERT_TRUE(rows) << rows.error().text();
    const std::string text = rows->dump();  // throws on text that is not UTF-8
    const json parsed = json::parse(text);
    // Eleven rows in a fixed order. Index 3 is projects, 7 is the address, 9 is keep-awake and 10
    // is the account, as the checks below use them.
    EXPECT_EQ(ids_of(parsed), (std::vector<std::string>{"mac", "parts", "agent", "projects", "engine", "gate",
                                                        "connector", "address", "phones", "awake", "account"}));
    for (const auto& row : *rows) {
        std::vector<std::string> keys;
        for (const auto& [key, value] : row.items()) keys.push_back(key);
        // Every row has the same six keys in this order.
        EXPECT_EQ(keys, (std::vector<std::string>{"id", "label", "ok", "detail", "fix", "optional"}));
        EXPECT_FALSE(row.at("optional").get<bool>());
    }
    // The byte that is not UTF-8 becomes U+FFFD, the replacement character, encoded as EF BF BD.
    // The rest of the path is kept as it is, and the folder still counts as present.
    EXPECT_EQ(parsed[3].at("detail"), (desktop.dir / "caf").string() + "\xef\xbf\xbd");
    EXPECT_EQ(parsed[3].at("ok"), true);
    // No site, no gate, no token: the computer, the address and the account fail; keep-awake
    // is on for want of a gate.
    EXPECT_EQ(parsed[0].at("ok"), false);
    EXPECT_EQ(parsed[7].at("detail"), "No address yet");
    EXPECT_EQ(parsed[7].at("fix"), "Get my address");
    EXPECT_EQ(parsed[9].at("detail"), "On");
    EXPECT_EQ(parsed[10].at("detail"), "Signed out");
    // Only read: nothing saved, and the services asked in the rows' order.
    EXPECT_FALSE(fs::exists(desktop.app.data / "state.json"));
    // Only "active?" queries, one for each service row in row order: the full list never restarts
    // anything.
    EXPECT_EQ(desktop.journal.entries(),
              (std::vector<std::string>{"active? test.checks.engine", "active? test.checks.gate",
                                        "active? test.checks.connector"}));
}

// One fix case. computer_id is put into a fresh desktop's state before the call. open_step is the
// step the answer names, and journal is the service calls expected from the fix.
struct Fix {
    const char* id;
    std::optional<std::string> computer_id;
    std::optional<std::string> open_step;  // the answer's step; nothing: null
    std::vector<std::string> journal;
};

// The service fixes always restart their own unit. The address fix restarts the connector only
// when there is a non-empty computer id, and otherwise names the "address" step; an empty string
// counts as no id. The phone, account and projects fixes never act here and only name their step.
TEST_F(ChecksCommands, EachFixRepairsHereOrNamesTheStep) {
    const Fix cases[] = {
        {"engine", std::nullopt, std::nullopt, {"restart test.checks.engine"}},
        {"gate", std::nullopt, std::nullopt, {"restart test.checks.gate"}},
        {"connector", std::nullopt, std::nullopt, {"restart test.checks.connector"}},
        {"address", "c-1", std::nullopt, {"restart test.checks.connector"}},
        {"address", std::nullopt, "address", {}},
        {"address", "", "address", {}},
        {"phones", "c-1", "phone", {}},
        {"account", "c-1", "sign-in", {}},
        {"projects", "c-1", "projects", {}},
    };
    for (const Fix& c : cases) {
        SCOPED_TRACE(std::string(c.id) + (c.computer_id ? " with a computer id" : ""));
        // A fresh desktop for each case, so no journal, state or event carries over between cases.
        FakeDesktop fresh;
        fresh.app.state.computer_id = c.computer_id;
        // The unknown "extra" argument is passed along, and the fix still answers normally.
        const auto answer = fresh.call("checks_fix", {{"id", c.id}, {"extra", true}});
        ASSERT_TRUE(answer) << answer.error().text();
        // The answer is always an object with the single key "open_step", either a string or null.
        EXPECT_EQ(answer->dump(), c.open_step ? R"({"open_step":")" + *c.open_step + R"("})" : R"({"open_step":null})");
        EXPECT_EQ(fresh.journal.entries(), c.journal);
        EXPECT_TRUE(fresh.shell.events().empty());
        EXPECT_FALSE(fs::exists(fresh.app.data / "state.json"));
    }
}

TEST_F(ChecksCommands, AFixThatFailsIsItsSentence) {
    // refuse_restart is keyed by the full label and makes that restart fail with the given text.
    // The address fix restarts the connector too, so it fails with the same sentence.
    desktop.services.refuse_restart[std::string(kPrefix) + ".connector"] =
        "systemctl --user restart test.checks.connector.service: Unit not found.";
    desktop.app.state.computer_id = "c-1";
    for (const char* id : {"connector", "address"}) {
        const auto answer = desktop.call("checks_fix", {{"id", id}});
        ASSERT_FALSE(answer) << id;
        EXPECT_EQ(answer.error().text(), "systemctl --user restart test.checks.connector.service: Unit not found.");
    }
    // Ids with no fix: "mac" is a check without one, ids match case and whitespace exactly, and
    // the empty id and shell-like text are refused the same way.
    for (const char* id : {"mac", "Engine", "screen ", "", "parts; rm -rf /"}) {
        const auto answer = desktop.call("checks_fix", {{"id", id}});
        ASSERT_FALSE(answer) << id;
        EXPECT_EQ(answer.error().text(), "There's nothing to fix there.");
    }
    // Exactly two restarts, one from each id in the first loop. The refused ids add nothing to the
    // journal.
    EXPECT_EQ(desktop.journal.entries(),
              (std::vector<std::string>{"restart test.checks.connector", "restart test.checks.connector"}));
}

TEST_F(ChecksCommands, TheScreenFixOpensTheSharingSettings) {
    // The screen fix asks the shell to open the sharing settings address and answers without
    // touching services.
    ASSERT_TRUE(desktop.call("checks_fix", {{"id", "screen"}}));
    EXPECT_EQ(desktop.shell.opened(),
              std::vector<std::string>{"x-apple.systempreferences:com.apple.Sharing-Settings.extension"});
    // When the shell refuses to open it, the shell's own sentence becomes the fix's error.
    desktop.shell.refuse_open = "This kind of address can't be opened.";
    const auto answer = desktop.call("checks_fix", {{"id", "screen"}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), "This kind of address can't be opened.");
}

TEST_F(ChecksCommands, TheAgentFixRunsTheInstallerAndShowsWhyItFailed) {
    stand_ins.add("curl", "echo 'curl: (6) Could not resolve host: claude.ai' >&2\nexit 6\n");
    const auto answer = desktop.call("checks_fix", {{"id", "agent"}});
    ASSERT_FALSE(answer);
    // The error is the installer's prefix followed by curl's stderr, with the trailing newline
    // dropped.
    EXPECT_EQ(answer.error().text(), "Couldn't install the coding agent: curl: (6) Could not resolve host: claude.ai");
}

TEST_F(ChecksCommands, TheKeepAwakeFixTurnsItOnAtTheGate) {
    // There is no gate port in the state yet, so the fix stops before any request with the address
    // sentence.
    auto answer = desktop.call("checks_fix", {{"id", "awake"}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), "Get this computer's address first.");

    // A port where no gate listens yet. Together with the control key it gets the fix as far as a
    // connection attempt, which fails with the not-running sentence.
    const std::uint16_t port = testkit::free_port();
    ASSERT_TRUE(desktop.secrets.set("control-key", "ck"));
    desktop.app.state.gate_port = port;
    answer = desktop.call("checks_fix", {{"id", "awake"}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), "Corvane's gate isn't running. Use Run all checks to fix it.");

    // A real gate reads the same data folder: state.json for its port, secrets.json for the key.
    ASSERT_TRUE(State::save(desktop.app.state, desktop.app.data / "state.json"));
    // The gate starts with all three settings false. After the fix, the keep_awake the gate saved
    // in gate.json is true.
    testkit::write(desktop.app.data / "gate.json", gate_settings::serialize({false, false, false}));
    testing::write_gate_secrets(desktop.app.data);
    testing::RealGate gate(desktop.app.data, port);
    answer = desktop.call("checks_fix", {{"id", "awake"}});
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(answer->dump(), R"({"open_step":null})");
    EXPECT_TRUE(gate_settings::Settings::load(desktop.app.data / "gate.json").keep_awake);
}

}  // namespace
}  // namespace corvane::desktop
