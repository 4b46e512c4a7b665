/*
 * Drives the heartbeat's single report and its running loop against a fixture with a real data
 * folder holding state.json, gate.json and phones.json. The fixture also has an in-memory secret
 * store, and fakes for the account and service checks that record their calls in one shared
 * journal. A report reads the computer id and token fresh, asks the services for health, and sends
 * versions and health through the account. It then passes the account's verdict on signed_out back
 * into the gate settings through a hook. Later tests swap in the real HTTPS account client, or
 * start the threaded loop, to show that failures stay silent on stderr and that stopping halts the
 * loop.
 */
#include "heartbeat.hpp"

#include "core_fakes.hpp"
#include "gate/phones.hpp"
#include "gate/settings.hpp"
#include "http_test_server.hpp"
#include "platform.hpp"
#include "setup_record.hpp"
#include "stderr_capture.hpp"
#include "testkit.hpp"
#include "waiting.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using fakes::FakeAccount;
using fakes::FakeServices;
using fakes::Journal;
using fakes::MemorySecrets;

// Service labels are formed from this prefix, so the engine's is test.beat.engine, as the active
// check below matches.
constexpr char kPrefix[] = "test.beat";

// A running gate's pieces that the heartbeat touches, over a real data folder.
struct Gate {
    // dir is declared before settings and phones, so it exists when their paths are built from it;
    // that member order must stay.
    Gate() : settings(dir / "gate.json"), phones(dir / "phones.json"), secrets(std::make_shared<MemorySecrets>()) {
        env.set("CORVANE_LABEL_PREFIX", kPrefix);
        State state;
        state.computer_id = "c-1";
        EXPECT_TRUE(State::save(state, dir / "state.json").has_value());
        (void)secrets->set("platform-token", "tok");
        // Both fakes write into journal, which is declared before reporters and so outlives them.
        reporters.account = std::make_unique<FakeAccount>(journal);
        reporters.services = std::make_unique<FakeServices>(journal);
        reporters.versions = [](const fs::path&) {
            return parts::Versions{{"connector", "2024.8.2"}, {"engine", "1.37.3"}, {"node", "v20.11.1"}};
        };
        // The hooks capture this, tying them to this Gate's own phone and settings stores.
        hooks.phone_count = [this] { return phones.snapshot().size(); };
        hooks.update_signed_out = [this](bool value) { settings.update_signed_out(value); };
    }

    // Valid only while reporters.account still holds the FakeAccount set in the constructor. A
    // test that replaces it, or moves reporters away, must not call this.
    FakeAccount& account() { return static_cast<FakeAccount&>(*reporters.account); }
    FakeServices& services() { return static_cast<FakeServices&>(*reporters.services); }
    void report() { heartbeat::report_once(dir.path(), *secrets, reporters, hooks); }
    std::size_t sent() const { return account_const().beats_so_far().size(); }
    const FakeAccount& account_const() const { return static_cast<const FakeAccount&>(*reporters.account); }

    testkit::TempDir dir;
    testkit::EnvOverride env;
    Journal journal;
    gate::SettingsStore settings;
    gate::PhoneStore phones;
    std::shared_ptr<MemorySecrets> secrets;
    heartbeat::Reporters reporters;
    heartbeat::GateHooks hooks;
};

// Only engine and gate answer active, so connector reports stopped, and phones is the count of the
// two phones added. Copying health into a vector keeps its iteration order, which the comparison
// pins to ascending keys.
TEST(Heartbeat, ReportsVersionsAndHealthInKeyOrder) {
    Gate g;
    ASSERT_TRUE(g.phones.add("Pixel", 1).has_value());
    ASSERT_TRUE(g.phones.add("iPhone", 2).has_value());
    g.services().active = [](std::string_view label) {
        return label == "test.beat.engine" || label == "test.beat.gate";
    };
    g.report();
    const auto beats = g.account().beats_so_far();
    ASSERT_EQ(beats.size(), 1u);
    EXPECT_EQ(beats[0].versions,
              (platform::TextMap{{"connector", "2024.8.2"}, {"engine", "1.37.3"}, {"node", "v20.11.1"}}));
    const std::vector<std::pair<const std::string, std::string>> health(beats[0].health.begin(), beats[0].health.end());
    EXPECT_EQ(health, (std::vector<std::pair<const std::string, std::string>>{
                          {"connector", "stopped"}, {"engine", "running"}, {"gate", "running"}, {"phones", "2"}}));
    const auto calls = g.journal.entries();
    // The send is the journal's last entry and carries the token tok and the computer id c-1 set
    // in the constructor.
    EXPECT_EQ(calls.back(), "heartbeat tok c-1");
}

// signed_out is set true beforehand, so each case also shows that a skipped report leaves the
// verdict untouched. The absence of any active? query shows the skip comes before health is
// gathered.
TEST(Heartbeat, SendsNothingWithoutAComputerIdOrAToken) {
    struct Case {
        std::string what;
        std::function<void(Gate&)> arrange;
    };
    const Case cases[] = {
        {"no computer id", [](Gate& g) { ASSERT_TRUE(State::save(State{}, g.dir / "state.json").has_value()); }},
        {"no state.json", [](Gate& g) { fs::remove(g.dir / "state.json"); }},
        {"unreadable state.json", [](Gate& g) { std::ofstream(g.dir / "state.json") << "{not json"; }},
        {"no token", [](Gate& g) { g.secrets->remove("platform-token"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Gate g;
        g.settings.set_signed_out(true);
        c.arrange(g);
        g.report();
        EXPECT_EQ(g.sent(), 0u);
        EXPECT_TRUE(g.settings.settings().signed_out);
        for (const auto& call : g.journal.entries()) EXPECT_FALSE(call.starts_with("active?")) << call;
    }
}

// With no id, nothing is sent at first. The id c-9 saved in between is used by the next report.
// Once the token is gone, the third report is skipped and the count stays at one.
TEST(Heartbeat, ReadsTheRecordsAfreshEachCycle) {
    Gate g;
    ASSERT_TRUE(State::save(State{}, g.dir / "state.json").has_value());
    g.report();
    EXPECT_EQ(g.sent(), 0u);
    State later;
    later.computer_id = "c-9";
    ASSERT_TRUE(State::save(later, g.dir / "state.json").has_value());
    g.report();
    EXPECT_EQ(g.journal.entries().back(), "heartbeat tok c-9");
    g.secrets->remove("platform-token");
    g.report();
    EXPECT_EQ(g.sent(), 1u);
}

TEST(Heartbeat, OnlyTheServicesVerdictMovesSignedOut) {
    Gate g;
    const fs::path file = g.dir / "gate.json";
    struct Step {
        Status answer;
        bool signed_out;
        bool written;  // gate.json written by this report
    };
    const Step steps[] = {
        {std::unexpected(platform::signed_out()), true, true},
        {std::unexpected(platform::signed_out()), true, false},
        {std::unexpected(platform::unreachable("offline")), true, false},
        {std::unexpected(platform::status_error(500, "busy")), true, false},
        {{}, false, true},
        {{}, false, false},
        {std::unexpected(platform::too_many_requests()), false, false},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        // gate.json is removed before every step, so its presence afterwards shows whether that
        // report wrote it. Only a change of verdict writes: step 0 goes from false to signed out,
        // and step 4 goes back to false. A repeated answer, unreachable, a 500 or too many
        // requests leave both the value and the file alone.
        fs::remove(file);
        g.account().heartbeat_answers = {steps[i].answer};
        g.report();
        EXPECT_EQ(g.settings.settings().signed_out, steps[i].signed_out);
        EXPECT_EQ(fs::exists(file), steps[i].written);
        if (steps[i].written) {
            EXPECT_EQ(gate_settings::Settings::load(file).signed_out, steps[i].signed_out);
        }
    }
}

// Against the real account client over TLS: a report that fails, for whatever reason,
// writes nothing to the gate's log, and its verdict on signed_out stays the service's alone.
TEST(Heartbeat, AFailedReportWritesNothing) {
    // SSL_CERT_FILE points the client at the test authority, so only the good certificate
    // verifies.
    testkit::TempDir certificates_dir;
    const auto certificates = testkit::make_test_certificates(certificates_dir.path());
    testkit::EnvOverride env;
    env.set("SSL_CERT_FILE", certificates.ca.string());
    struct Case {
        const char* what;
        testkit::TlsFiles tls;
        unsigned status;
        bool signed_out;
        std::size_t requests;
    };
    // With the untrusted certificate, the handshake fails before any request reaches the handler,
    // so requests is 0. 401 is the service signing the computer out, and 503 changes nothing.
    const Case cases[] = {
        {"a certificate that can't be trusted", certificates.untrusted, 204, false, 0},
        {"the service's sign-out", certificates.good, 401, true, 1},
        {"the service failing", certificates.good, 503, false, 1},
        {"a report that arrives", certificates.good, 204, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testkit::HttpTestServer service([&c](const testkit::Received&) { return testkit::reply(c.status); }, c.tls);
        Gate g;
        g.reporters.account =
            std::make_unique<platform::HttpAccountClient>(service.url("/api", "localhost"), std::chrono::seconds(10));
        // Capture starts after the Gate is built, so only the report's own output is judged.
        testkit::StderrCapture captured;
        g.report();
        EXPECT_EQ(captured.text(), "");
        EXPECT_EQ(g.settings.settings().signed_out, c.signed_out);
        EXPECT_EQ(service.requests().size(), c.requests);
    }
}

// A computer left offline: the running heartbeat tries period after period, and the gate's
// log, which nothing rotates, does not grow by a line.
TEST(Heartbeat, AGateOfflineForManyPeriodsWritesNothing) {
    constexpr std::size_t kPeriods = 30;
    Gate g;
    // Thirty answers are queued up front, one per period, and with a 1 ms period they are used up
    // quickly.
    for (std::size_t i = 0; i < kPeriods; ++i) {
        g.account().heartbeat_answers.push_back(std::unexpected(platform::unreachable("Connection refused")));
    }
    // Taken before g.reporters is moved into the running heartbeat, after which g.account() would
    // no longer reach the fake.
    auto* account = &g.account();
    testkit::StderrCapture captured;
    auto running = heartbeat::Heartbeat::start(g.dir.path(), g.secrets, g.hooks, std::move(g.reporters),
                                               std::chrono::milliseconds(1));
    testkit::wait_until([&] { return account->beats_so_far().size() >= kPeriods; }, "the reports of every period");
    running->stop();
    EXPECT_EQ(captured.text(), "");
    // An unreachable service is not a sign-out, so the value stays false.
    EXPECT_FALSE(g.settings.settings().signed_out);
}

TEST(Heartbeat, RunsOnItsOwnThreadUntilStopped) {
    Gate g;
    auto* account = &g.account();
    auto running = heartbeat::Heartbeat::start(g.dir.path(), g.secrets, g.hooks, std::move(g.reporters),
                                               std::chrono::milliseconds(1));
    // Polls every 5 ms, up to 6000 times or about 30 s, for three beats.
    for (int i = 0; i < 6000 && account->beats_so_far().size() < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GE(account->beats_so_far().size(), 3u);
    running->stop();
    const auto after_stop = account->beats_so_far().size();
    // Twenty milliseconds span about twenty periods, so a thread still running after stop would
    // move the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(account->beats_so_far().size(), after_stop);  // nothing runs any more
}

TEST(Heartbeat, StoppingCutsTheMinuteShort) {
    Gate g;
    auto* account = &g.account();
    // No period is given here, so the default minute applies; the first report comes at once,
    // without waiting a period.
    auto running = heartbeat::Heartbeat::start(g.dir.path(), g.secrets, g.hooks, std::move(g.reporters));
    for (int i = 0; i < 6000 && account->beats_so_far().empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Exactly one, since a second would need the whole pause to pass.
    ASSERT_EQ(account->beats_so_far().size(), 1u);
    running->stop();  // would wait out the 60 s pause if the pause were not woken
    EXPECT_EQ(account->beats_so_far().size(), 1u);
}

}  // namespace
}  // namespace corvane
