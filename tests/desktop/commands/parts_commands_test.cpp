// Installing the parts from the setup page and from the parts fix, against the HTTPS
// download server, with the page's events recorded in the order they were sent.
#include "desktop_peers.hpp"
#include "download_world.hpp"
#include "setup_record.hpp"

#include <gtest/gtest.h>

#include <future>

namespace corvane::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeDesktop;
using Steps = std::vector<std::string>;  // each event as the page receives it

// A first install sends two events for each part: node, then the connector, then the engine. The
// viewer is installed too, as installed_versions shows, but sends no event.
const Steps kFullRun = {
    R"({"part":"node","message":"Downloading Node"})",
    R"({"part":"node","message":"Node ready"})",
    R"({"part":"connector","message":"Downloading the connector"})",
    R"({"part":"connector","message":"Connector ready"})",
    R"({"part":"engine","message":"Installing the engine"})",
    R"({"part":"engine","message":"Engine ready"})",
};
// With every part already installed, each part sends only its "ready" event.
const Steps kAllReady = {
    R"({"part":"node","message":"Node ready"})",
    R"({"part":"connector","message":"Connector ready"})",
    R"({"part":"engine","message":"Engine ready"})",
};

// Public so that the Failure cases' lambdas can change world, parts and env through a reference to
// the fixture.
class PartsCommands : public ::testing::Test {
public:  // the cases below spoil the world through these
    void SetUp() override {
        // world is optional because it needs desktop.dir, which only exists once the fixture's
        // members are built.
        world.emplace(desktop.dir / "world");
        parts = testkit::DownloadWorld::parts_of(world->runtime("v9.1.0"), world->connector("2026.1.1"));
        // The manifest is written from parts now. After any change to parts it must be written
        // again with use_manifest before the next install.
        use_manifest();
        env.set(std::string(services::kLabelPrefixVariable), "test.parts");
    }

    // Writes the current parts to a manifest in the world and points parts::kManifestVariable at
    // that file.
    void use_manifest() { env.set(std::string(parts::kManifestVariable), world->write_manifest(parts).string()); }

    // The "install-progress" payloads so far; any other event fails the test.
    Steps steps() {
        // Collects each event's payload as its JSON text, in the order the shell received them.
        Steps seen;
        for (const auto& event : desktop.shell.events()) {
            EXPECT_EQ(event.name, "install-progress");
            seen.push_back(event.payload.dump());
        }
        return seen;
    }

    FakeDesktop desktop;
    std::optional<testkit::DownloadWorld> world;
    parts::Parts parts;
    testkit::EnvOverride env;
};

TEST_F(PartsCommands, InstallReportsEachPartThenRecordsTheStep) {
    auto answer = desktop.call("parts_install");
    ASSERT_TRUE(answer) << answer.error().text();
    // A successful install answers with null.
    EXPECT_EQ(*answer, nullptr);
    EXPECT_EQ(steps(), kFullRun);
    EXPECT_EQ(State::load(desktop.app.data / "state.json").steps_done, std::vector<std::string>{"install"});
    // The engine and viewer versions come from the download world and not from the parts given
    // here.
    EXPECT_EQ(
        parts::installed_versions(desktop.app.data),
        (parts::Versions{{"connector", "2026.1.1"}, {"engine", "1.37.5"}, {"node", "v9.1.0"}, {"viewer", "1.7.0"}}));

    // Everything in place: only the "ready" steps, and the step once.
    answer = desktop.call("parts_install");
    ASSERT_TRUE(answer) << answer.error().text();
    // The second call adds only the three "ready" events after the first run's six.
    Steps both = kFullRun;
    both.insert(both.end(), kAllReady.begin(), kAllReady.end());
    EXPECT_EQ(steps(), both);
    // The step stays in the record once after the second install.
    EXPECT_EQ(desktop.app.state.steps_done, std::vector<std::string>{"install"});
}

struct Failure {
    // One failure case: spoil breaks the fixture, steps are the events sent before the failure,
    // and sentence is the error text.
    const char* what;
    std::function<void(PartsCommands&)> spoil;
    Steps steps;
    std::string sentence;
};

TEST_F(PartsCommands, AFailedInstallationIsItsSentenceAndRecordsNothing) {
    // The events sent before a connector failure: node's two events and "Downloading the
    // connector".
    const Steps through_connector(kFullRun.begin(), kFullRun.begin() + 3);
    const Failure cases[] = {
        {"the connector cannot be downloaded",
         [](PartsCommands& t) { t.parts.connector.url = t.world->origin() + "/files/missing"; }, through_connector,
         "Couldn't download connector. Check your internet connection and try again."},
        {"the connector download was changed on the way",
         [](PartsCommands& t) { t.parts.connector.url = t.world->origin() + "/flipped/cloudflared-2026.1.1"; },
         through_connector, "The connector download was damaged or changed. Try again."},
        {"npm fails", [](PartsCommands& t) { t.env.set("FAKE_NPM_FAIL", "1"); },
         Steps(kFullRun.begin(), kFullRun.begin() + 5),
         "Couldn't install the engine: npm error two npm error three npm error four"},
    };
    // Each case spoils the fixture's parts or env before the manifest is rewritten, and then
    // installs on a fresh desktop with its own data folder.
    for (const Failure& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDesktop fresh;  // a data folder of its own, with the same download server
        c.spoil(*this);
        use_manifest();
        const auto answer = fresh.call("parts_install");
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().text(), c.sentence);
        Steps seen;
        // The events are taken without steps(), because this desktop is fresh and not the
        // fixture's own.
        for (const auto& event : fresh.shell.events()) seen.push_back(event.payload.dump());
        EXPECT_EQ(seen, c.steps);
        EXPECT_TRUE(fresh.app.state.steps_done.empty());
        // Undoes this case's spoiling, so the next case starts from a good manifest. The last
        // statement rebuilds parts, and the next case's use_manifest writes it out.
        env.unset("FAKE_NPM_FAIL");
        parts = testkit::DownloadWorld::parts_of(world->runtime("v9.1.0"), world->connector("2026.1.1"));
    }
}

TEST_F(PartsCommands, AStateThatCannotBeSavedFailsAfterTheParts) {
    // A file inside state.json makes it a folder, so the save fails only after all the parts are
    // in place.
    testkit::write(desktop.app.data / "state.json" / "in-the-way", "");
    const auto answer = desktop.call("parts_install");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), "Is a directory");
    EXPECT_EQ(steps(), kFullRun);
    // The parts and the in-memory step stay, even though the saved record does not.
    EXPECT_EQ(desktop.app.state.steps_done, std::vector<std::string>{"install"});
}

struct PartsFix {
    // One case of the parts fix: refused maps a label to the sentence its restart fails with,
    // restarts are the expected journal, and a sentence means the fix fails with it.
    const char* what;
    std::optional<std::string> computer_id;
    std::map<std::string, std::string> refused;  // label -> sentence
    std::vector<std::string> restarts;
    std::optional<std::string> sentence;
};

TEST_F(PartsCommands, ThePartsFixReinstallsThenRestartsInOrderUntilOneFails) {
    const PartsFix cases[] = {
        {"no address: nothing to restart", std::nullopt, {}, {}, std::nullopt},
        {"an empty computer id is no address", "", {}, {}, std::nullopt},
        {"engine, gate, connector",
         "c-1",
         {},
         {"restart test.parts.engine", "restart test.parts.gate", "restart test.parts.connector"},
         std::nullopt},
        {"the engine refuses: nothing after it",
         "c-1",
         {{"test.parts.engine", "engine won't start"}},
         {"restart test.parts.engine"},
         "engine won't start"},
        {"the gate refuses: the connector is left",
         "c-1",
         {{"test.parts.gate", "gate won't start"}},
         {"restart test.parts.engine", "restart test.parts.gate"},
         "gate won't start"},
    };
    // Restarts run engine, gate, connector, and stop at the first refusal. No restarts happen
    // without a non-empty computer id.
    for (const PartsFix& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDesktop fresh;
        fresh.app.state.computer_id = c.computer_id;
        fresh.services.refuse_restart = c.refused;
        const auto answer = fresh.call("checks_fix", {{"id", "parts"}});
        if (c.sentence) {
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error().text(), *c.sentence);
        } else {
            ASSERT_TRUE(answer) << answer.error().text();
            EXPECT_EQ(answer->dump(), R"({"open_step":null})");
        }
        EXPECT_EQ(fresh.journal.entries(), c.restarts);
        Steps seen;
        for (const auto& event : fresh.shell.events()) seen.push_back(event.payload.dump());
        // The fix always reinstalls into the fresh folder and sends the full six events, whether
        // or not a restart fails afterwards.
        EXPECT_EQ(seen, kFullRun);
        // The fix does not complete the setup step.
        EXPECT_FALSE(fs::exists(fresh.app.data / "state.json"));
        // The four parts are installed even when a restart fails.
        EXPECT_EQ(parts::installed_versions(fresh.app.data).size(), 4u);
    }
}

TEST_F(PartsCommands, TwoInstallationsAtOnceRunOneAfterTheOther) {
    // FAKE_NPM_HOLD names a file: the test waits for that name plus ".running" to appear, and npm
    // carries on once the file itself is written.
    env.set("FAKE_NPM_HOLD", (desktop.dir / "release").string());
    auto page = std::async(std::launch::async, [&] { return desktop.call("parts_install"); });
    testing::wait_until([&] { return fs::exists(desktop.dir / "release.running"); }, "npm of the page's installation");
    auto fix = std::async(std::launch::async, [&] { return desktop.call("checks_fix", {{"id", "parts"}}); });
    // The fix's call is given time to start. The events must still stop at "Installing the
    // engine", so the fix is waiting for the page's install.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(steps(), Steps(kFullRun.begin(), kFullRun.begin() + 5)) << "the fix did not wait";

    // Writing the file lets the held npm finish, then the page's install completes, and then the
    // fix runs.
    testkit::write(desktop.dir / "release", "");
    const auto first = page.get();
    const auto second = fix.get();
    ASSERT_TRUE(first) << first.error().text();
    ASSERT_TRUE(second) << second.error().text();
    Steps both = kFullRun;
    both.insert(both.end(), kAllReady.begin(), kAllReady.end());
    // The fix runs after the page's install has finished, so it sees every part in place and sends
    // only the "ready" events.
    EXPECT_EQ(steps(), both);
    EXPECT_EQ(parts::installed_versions(desktop.app.data).at("node"), "v9.1.0");
    EXPECT_EQ(parts::version_output(parts::connector_binary(desktop.app.data)),
              "cloudflared version 2026.1.1 (built today)");
}

}  // namespace
}  // namespace corvane::desktop
