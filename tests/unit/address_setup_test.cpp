/*
 * Tests address_setup::create_address and its helpers against fakes. A Rig gives each run a
 * temporary data folder, a State and one Journal into which the fake account, services, secrets
 * and engine write an entry per call, so a test can check the order of calls, the run's answer and
 * what state.json holds. Engines come from the free function fake_engines, which reads the global
 * current_engine, so each fixture points it at its own EngineScript and puts it back afterwards.
 * Real sockets hold ports for the port tests, and a child process holds the setup lock for the
 * lock test.
 */
#include "address_setup.hpp"
#include "address_step.hpp"

#include "core_fakes.hpp"
#include "fsutil.hpp"
#include "paths.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <thread>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using fakes::FakeAccount;
using fakes::FakeServices;
using fakes::Journal;
using fakes::MemorySecrets;

using testkit::write;

using testkit::read;

// A listener on 127.0.0.1 that holds its port until the object ends.
class Listener {
public:
    // Binding port 0 lets the kernel choose the port; getsockname then reads it back. A failed
    // bind leaves fd_ at -1 and port_ at 0, which bound() reports; nothing throws.
    explicit Listener(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Like the listener it stands for: a port left in TIME_WAIT by an earlier test is
        // still the holder's to take.
        const int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // A backlog of 1 is enough: nothing is ever accepted, the port only has to read as taken.
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 1) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    ~Listener() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool bound() const noexcept { return fd_ >= 0; }
    std::uint16_t port() const noexcept { return port_; }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

// The engine that the next run's factory hands out.
struct EngineScript {
    // Must be set before a run, since every fake engine call writes to it.
    Journal* journal = nullptr;
    // What wait_ready answers.
    bool ready = true;
    std::optional<Error> account_error;
    // Each port the factory was asked for, in order, which shows the port the setup chose for the
    // engine.
    std::vector<std::uint16_t> ports;
};
// Each test points this at its own EngineScript before a run and resets it afterwards.
EngineScript* current_engine = nullptr;

class FakeEngine final : public EngineClient {
public:
    explicit FakeEngine(EngineScript& script) : script_(script) {}
    bool wait_ready(std::chrono::milliseconds limit) override {
        // The limit is logged in milliseconds, so the expected journals show the wait the setup
        // asks for, e.g. "engine wait 60000".
        script_.journal->add("engine wait " + std::to_string(limit.count()));
        return script_.ready;
    }
    Status ensure_account(SecretStore&) override {
        script_.journal->add("engine account");
        if (script_.account_error) return std::unexpected(*script_.account_error);
        return {};
    }

private:
    EngineScript& script_;
};

// Fits SetupContext::engines; records the port and hands out an engine driven by the current
// script.
std::unique_ptr<EngineClient> fake_engines(std::uint16_t port) {
    current_engine->ports.push_back(port);
    return std::make_unique<FakeEngine>(*current_engine);
}

// Set through the label-prefix variable; it shows up in unit labels and in the login item's label
// "test.setup.app".
constexpr char kPrefix[] = "test.setup";

// One run's world: the fakes, the State and the progress texts.
struct Rig {
    // Secrets get &journal so their writes are logged too. The token is stored before
    // journal_start is taken, so calls() leaves that write out.
    Rig() : account(journal), services(journal), secrets(&journal) {
        // Made by setup's first step, which address creation never does.
        fs::create_directories(dir / "data");
        env.set("CORVANE_LABEL_PREFIX", kPrefix);
        engine.journal = &journal;
        // exchange keeps the previous script, so a Rig made inside a fixture that is itself a Rig
        // puts the fixture's script back when it ends.
        previous_engine = std::exchange(current_engine, &engine);
        (void)secrets.set("platform-token", "tok");
        journal_start = journal.entries().size();
    }
    ~Rig() { current_engine = previous_engine; }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // A 1 ms probe interval and a 40 ms limit keep the probe loop short. Without `app` no login
    // item is written.
    SetupContext context(std::optional<fs::path> app = std::nullopt) {
        return SetupContext{
            .program = dir / "data/bin/corvane",
            .app = std::move(app),
            .probe_interval = std::chrono::milliseconds(1),
            .probe_limit = std::chrono::milliseconds(40),
            .account = account,
            .engines = fake_engines,
            .services = services,
            .secrets = secrets,
            .data = dir / "data",
        };
    }

    Result<std::string> run(const SetupContext& ctx) {
        // Each stage goes both into progress and into the journal as "progress …", so the journal
        // shows where each stage falls among the calls.
        return address_setup::create_address(ctx, state, "Ana's desk", [this](std::string_view stage) {
            const std::string text(stage);
            progress.push_back(text);
            journal.add("progress " + text);
        });
    }

    // The journal of the run, without the set-up's own entries.
    std::vector<std::string> calls() const {
        auto all = journal.entries();
        // Skips the entries made before journal_start, e.g. the token write in the constructor.
        return {all.begin() + static_cast<std::ptrdiff_t>(journal_start), all.end()};
    }
    bool called(const std::string& entry) const {
        const auto all = calls();
        return std::find(all.begin(), all.end(), entry) != all.end();
    }

    // Reloads state.json, so tests can compare what was saved with the State in memory.
    State saved() const { return State::load(dir / "data/state.json"); }

    testkit::TempDir dir;
    testkit::EnvOverride env;
    // Declared before account, services and secrets, which take it in their constructors; members
    // are built in declaration order.
    Journal journal;
    FakeAccount account;
    FakeServices services;
    MemorySecrets secrets;
    EngineScript engine;
    State state;
    std::vector<std::string> progress;
    std::size_t journal_start = 0;
    EngineScript* previous_engine = nullptr;
};

// Mixes the Rig in, so tests use its members directly.
class AddressTest : public ::testing::Test, public Rig {};

TEST_F(AddressTest, FullRunStartsEverythingInOrderAndRecordsTheAddress) {
    state.engine_port = 45101;
    state.gate_port = 45110;
    state.email = "ana@example.com";
    const fs::path app = "/opt/Corvane/corvane-desktop";
    // Three answers: unreachable without a status, unreachable with 502, then reachable. This is
    // why "probe tok c-1" appears three times below.
    account.probe_answers = {platform::Probe{false, std::nullopt}, platform::Probe{false, 502},
                             platform::Probe{true, 200}};

    auto address = run(context(app));
    ASSERT_TRUE(address.has_value()) << address.error().text();
    EXPECT_EQ(*address, "blue-fox.corvane.example");

    // The order shows the rules of the run. The engine is started and its account made before the
    // gate. The control key is stored before the gate is installed, and the tunnel token right
    // after registering. The connector comes after registration, and the login item last, only
    // because an app path was given.
    const std::vector<std::string> expected = {
        "progress Starting the engine",
        "install engine",
        "engine wait 60000",
        "engine account",
        "progress Starting the gate",
        "secret control-key",
        "install gate",
        "progress Creating your address",
        "register tok",
        "secret tunnel-token",
        "update_ports tok c-1 45110 null",
        "progress Starting the connector",
        "install connector",
        "progress Testing from outside your network",
        "probe tok c-1",
        "probe tok c-1",
        "probe tok c-1",
        "autostart test.setup.app /opt/Corvane/corvane-desktop",
    };
    EXPECT_EQ(calls(), expected);
    // The factory was asked once, for the port already held in the state.
    EXPECT_EQ(engine.ports, std::vector<std::uint16_t>{45101});

    ASSERT_EQ(account.bodies.size(), 1u);
    EXPECT_EQ(account.bodies[0].name, "Ana's desk");
    EXPECT_EQ(account.bodies[0].os, "linux");
    EXPECT_EQ(account.bodies[0].arch, "x64");
    EXPECT_EQ(account.bodies[0].app_port, 45110);
    EXPECT_FALSE(account.bodies[0].screen_port.has_value());

    EXPECT_EQ(secrets.get("tunnel-token"), "tunnel-1");
    const auto key = secrets.get("control-key");
    ASSERT_TRUE(key.has_value());
    // The key is 64 lowercase hexadecimal characters.
    EXPECT_EQ(key->size(), 64u);
    EXPECT_EQ(key->find_first_not_of("0123456789abcdef"), std::string::npos);

    EXPECT_EQ(state.computer_id, "c-1");
    EXPECT_EQ(state.hostname, "blue-fox.corvane.example");
    EXPECT_EQ(state.steps_done, std::vector<std::string>{"address"});
    EXPECT_EQ(state.email, "ana@example.com");
    // Disk and memory agree, so the final state was saved.
    EXPECT_EQ(saved(), state);

    const fs::path data = dir / "data";
    // The units come in install order. Each runs the copied program with "run", its own name and
    // the data folder, and logs into data/logs.
    ASSERT_EQ(services.units.size(), 3u);
    const char* names[] = {"engine", "gate", "connector"};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& unit = services.units[i];
        EXPECT_EQ(unit.label, std::string(kPrefix) + "." + names[i]);
        EXPECT_EQ(unit.name, names[i]);
        EXPECT_EQ(unit.args,
                  (std::vector<std::string>{(data / "bin/corvane").string(), "run", names[i], data.string()}));
        EXPECT_EQ(unit.log_path, data / "logs" / (std::string(names[i]) + ".log"));
    }
    EXPECT_TRUE(fs::is_directory(data / "logs"));
}

TEST_F(AddressTest, ProgressIsSavedBeforeTheStepsThatNeedIt) {
    // What state.json holds at the moment each unit is installed: the engine's port before
    // the engine starts, the gate's before the gate, the registration before the connector.
    std::vector<State> on_disk;
    // Called at each install, so on_disk holds what state.json contained just before each unit
    // started.
    services.on_install = [&](const services::ServiceUnit&) { on_disk.push_back(saved()); };
    ASSERT_TRUE(run(context()).has_value());
    ASSERT_EQ(on_disk.size(), 3u);
    EXPECT_EQ(on_disk[0].engine_port, state.engine_port);
    EXPECT_FALSE(on_disk[0].gate_port.has_value());
    EXPECT_EQ(on_disk[1].gate_port, state.gate_port);
    EXPECT_FALSE(on_disk[1].computer_id.has_value());
    EXPECT_EQ(on_disk[2].computer_id, "c-1");
    EXPECT_EQ(on_disk[2].hostname, "blue-fox.corvane.example");
    // The address step is only added at the very end, after the connector.
    EXPECT_TRUE(on_disk[2].steps_done.empty());
}

TEST_F(AddressTest, EachFailureStopsTheRunWithItsSentenceAndKeepsWhatWasDone) {
    struct Case {
        std::string what;
        std::function<void(Rig&)> arrange;
        std::string sentence;
        std::string last_call;  // the journal's last entry of the run
        bool engine_port_saved;
        bool gate_port_saved;
        bool registered;  // computer id and address saved
    };
    // Ordered along the run, so each case fails one step later than the one before and the saved
    // fields only grow. Example: "gate unit refused" has the gate port saved, because it is
    // written before the gate is installed, but no registration yet.
    const Case cases[] = {
        {"engine never answers", [](Rig& t) { t.engine.ready = false; },
         "The engine didn't start. Try again, or restart this computer if it keeps happening.", "engine wait 60000",
         true, false, false},
        {"engine account refused", [](Rig& t) { t.engine.account_error = engine::unknown_account(); },
         engine::unknown_account().text(), "engine account", true, false, false},
        {"engine unit refused", [](Rig& t) { t.services.refuse_install["engine"] = "systemctl --user enable x: no"; },
         "systemctl --user enable x: no", "install engine", true, false, false},
        {"control key not stored", [](Rig& t) { t.secrets.refuse_set = "Couldn't save the secrets: disk full"; },
         "Couldn't save the secrets: disk full", "secret control-key", true, false, false},
        {"gate unit refused", [](Rig& t) { t.services.refuse_install["gate"] = "gate refused"; }, "gate refused",
         "install gate", true, true, false},
        {"registration unreachable",
         [](Rig& t) { t.account.register_answers = {std::unexpected(platform::unreachable("dns"))}; },
         "Can't reach Corvane. Check your internet connection.", "register tok", true, true, false},
        {"registration refused",
         [](Rig& t) { t.account.register_answers = {std::unexpected(platform::address_failed("no tunnel"))}; },
         "Couldn't create your address: no tunnel", "register tok", true, true, false},
        {"ports update signed out",
         [](Rig& t) { t.account.update_answers = {std::unexpected(platform::signed_out())}; },
         "You're signed out. Sign in again.", "update_ports tok c-1", true, true, false},
        {"connector unit refused", [](Rig& t) { t.services.refuse_install["connector"] = "connector refused"; },
         "connector refused", "install connector", true, true, true},
        {"probe fails at once",
         [](Rig& t) { t.account.probe_answers = {std::unexpected(platform::status_error(500, "oops"))}; },
         "Corvane answered with an error (500): oops", "probe tok c-1", true, true, true},
        {"never reachable",
         [](Rig& t) {
             t.account.probe_answers = {platform::Probe{false, std::nullopt}};
         },
         "Your address was created but can't be reached yet. Check your internet connection and try again.",
         "probe tok c-1", true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh Rig per case; it swaps current_engine in and puts the fixture's script back when
        // it ends.
        Rig t;
        c.arrange(t);
        auto result = t.run(t.context());
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().text(), c.sentence);
        const auto journal = t.calls();
        ASSERT_FALSE(journal.empty());
        // starts_with, because entries carry arguments after the part listed in the case, e.g. the
        // ports after "update_ports tok c-1".
        EXPECT_TRUE(journal.back().starts_with(c.last_call)) << journal.back();

        const State disk = t.saved();
        // Whatever the failure, disk matches memory: each piece of progress was saved as soon as
        // it was made.
        EXPECT_EQ(disk, t.state);
        EXPECT_EQ(disk.engine_port.has_value(), c.engine_port_saved);
        EXPECT_EQ(disk.gate_port.has_value(), c.gate_port_saved);
        EXPECT_EQ(disk.computer_id.has_value(), c.registered);
        EXPECT_EQ(disk.hostname.has_value(), c.registered);
        EXPECT_FALSE(disk.has_step("address"));
    }
}

TEST_F(AddressTest, AFailedLoginItemLeavesTheStepUndone) {
    // The login item is the last step: registration is saved, but the step stays undone.
    services.refuse_autostart = "Couldn't write the login item: Read-only file system";
    auto result = run(context(fs::path("/usr/bin/corvane-desktop")));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), "Couldn't write the login item: Read-only file system");
    EXPECT_EQ(saved().computer_id, "c-1");
    EXPECT_FALSE(saved().has_step("address"));
}

TEST_F(AddressTest, RefusesBeforeTouchingAnything) {
    struct Case {
        fs::path program;
        bool with_token;
        std::string sentence;
    };
    // Two program paths are refused for where they lie, and a missing token answers signed out.
    const Case cases[] = {
        {"/Volumes/Corvane/corvane", true,
         "Move Corvane to your Applications folder, open it from there, then try again."},
        {"/private/var/folders/x/AppTranslocation/ABC/d/corvane", true,
         "Move Corvane to your Applications folder, open it from there, then try again."},
        {"", false, "You're signed out. Sign in again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program.string());
        Rig t;
        if (!c.with_token) {
            t.secrets.remove("platform-token");
            // Removing the token is journaled, so the run's calls start after it.
            t.journal_start = t.journal.entries().size();
        }
        auto ctx = t.context();
        if (!c.program.empty()) ctx.program = c.program;
        auto result = t.run(ctx);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().text(), c.sentence);
        // Nothing called, no state file and no progress: the refusals come before any other work.
        EXPECT_TRUE(t.calls().empty());
        EXPECT_FALSE(fs::exists(t.dir / "data/state.json"));
        EXPECT_TRUE(t.progress.empty());
    }
    // A volume's name that merely begins like one is not a volume.
    auto ctx = context();
    ctx.program = "/VolumesX/corvane";
    EXPECT_TRUE(run(ctx).has_value());
}

TEST_F(AddressTest, AStateWithBothPortsKeepsThemUntested) {
    // Both ports are held by someone else: a port already chosen is used as it is.
    Listener engine_holder(0), gate_holder(0);
    // Both binds must succeed; otherwise the ports would not be known to be held.
    ASSERT_TRUE(engine_holder.bound() && gate_holder.bound());
    state.engine_port = engine_holder.port();
    state.gate_port = gate_holder.port();
    // The run succeeds although both ports are held, since ports already in the state are not
    // probed.
    ASSERT_TRUE(run(context()).has_value());
    EXPECT_EQ(state.engine_port, engine_holder.port());
    EXPECT_EQ(state.gate_port, gate_holder.port());
    EXPECT_EQ(engine.ports, std::vector<std::uint16_t>{engine_holder.port()});
    EXPECT_EQ(account.bodies.at(0).app_port, gate_holder.port());
}

TEST_F(AddressTest, ATakenEnginePortGivesASystemPortThatIsRecorded) {
    Listener holder(address_setup::kEnginePort);  // if someone else listens there, it is taken all the same
    state.gate_port = 45120;
    ASSERT_TRUE(run(context()).has_value());
    ASSERT_TRUE(state.engine_port.has_value());
    // The system chose another, non-zero port, and that port is saved and given to the engine.
    EXPECT_NE(*state.engine_port, address_setup::kEnginePort);
    EXPECT_NE(*state.engine_port, 0);
    EXPECT_EQ(saved().engine_port, state.engine_port);
    EXPECT_EQ(engine.ports, std::vector<std::uint16_t>{*state.engine_port});
}

TEST_F(AddressTest, AFullGateRangeGivesASystemPortThatIsRegistered) {
    std::vector<std::unique_ptr<Listener>> holders;
    // Holds every port from first up to but not including end. A port another process already
    // holds counts as taken just the same, so bound() is not checked.
    for (unsigned port = address_setup::kGatePorts.first; port < address_setup::kGatePorts.end; ++port) {
        holders.push_back(std::make_unique<Listener>(static_cast<std::uint16_t>(port)));
    }
    state.engine_port = 45130;
    ASSERT_TRUE(run(context()).has_value());
    ASSERT_TRUE(state.gate_port.has_value());
    // The port lies outside the range and is both registered and sent in the ports update.
    EXPECT_TRUE(*state.gate_port < address_setup::kGatePorts.first || *state.gate_port >= address_setup::kGatePorts.end)
        << *state.gate_port;
    EXPECT_NE(*state.gate_port, 0);
    EXPECT_EQ(account.bodies.at(0).app_port, *state.gate_port);
    EXPECT_TRUE(called("update_ports tok c-1 " + std::to_string(*state.gate_port) + " null"));
}

TEST_F(AddressTest, PortsSavedByAnEarlierRunAreKeptWhenTheCopyLacksThem) {
    // The window copied its State before a terminal run chose and saved the ports.
    State earlier;
    earlier.engine_port = 45141;
    earlier.gate_port = 45142;
    // The ports exist only on disk; the State in memory has none, and the run takes them from
    // disk.
    ASSERT_TRUE(State::save(earlier, dir / "data/state.json").has_value());
    ASSERT_TRUE(run(context()).has_value());
    EXPECT_EQ(state.engine_port, 45141);
    EXPECT_EQ(state.gate_port, 45142);
}

TEST_F(AddressTest, ASecondRunRegistersAgainAndAddsTheStepOnce) {
    state.engine_port = 45151;
    state.gate_port = 45152;
    // A second run registers again and replaces the id, hostname and tunnel token, and "address"
    // is not added a second time.
    state.steps_done = {"sign-in", "address"};
    state.computer_id = "old";
    state.hostname = "old.corvane.example";
    account.registration = {"c-2", "new.corvane.example", "tunnel-2"};
    auto address = run(context());
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(*address, "new.corvane.example");
    EXPECT_EQ(state.computer_id, "c-2");
    EXPECT_EQ(state.hostname, "new.corvane.example");
    EXPECT_EQ(state.steps_done, (std::vector<std::string>{"sign-in", "address"}));
    EXPECT_EQ(secrets.get("tunnel-token"), "tunnel-2");
}

TEST_F(AddressTest, TheTerminalRunWritesNoLoginItemAndKeepsAnExistingControlKey) {
    (void)secrets.set("control-key", "kept");
    // Without `app` no login item is written, and an existing control key is kept.
    ASSERT_TRUE(run(context()).has_value());
    for (const auto& entry : calls()) EXPECT_FALSE(entry.starts_with("autostart")) << entry;
    EXPECT_EQ(secrets.get("control-key"), "kept");
}

TEST_F(AddressTest, AReachableFirstProbeEndsTheWaitAtOnce) {
    auto ctx = context();
    ctx.probe_interval = std::chrono::hours(1);  // a pause would never end the test
    ASSERT_TRUE(run(ctx).has_value());
    const auto journal_of_run = calls();
    // One reachable probe means exactly one probe.
    EXPECT_EQ(std::count(journal_of_run.begin(), journal_of_run.end(), "probe tok c-1"), 1);
}

TEST_F(AddressTest, AnUnwritableStateFileEndsTheRunWithTheSystemsText) {
    // Saving fails with the system's EISDIR text, and no unit is installed because the save comes
    // before the engine's install.
    fs::create_directories(dir / "data/state.json");  // a folder where the record goes
    auto result = run(context());
    ASSERT_FALSE(result.has_value());
    ASSERT_EQ(result.error().kind(), ErrorKind::failed);
    EXPECT_EQ(result.error().text(), os_error_text(EISDIR));
    EXPECT_TRUE(services.units.empty());
}

TEST_F(AddressTest, ALogsFolderThatCannotBeMadeStopsBeforeTheUnit) {
    // A file where the logs folder goes: that folder is made before any unit is installed, so none
    // is.
    write(dir / "data/logs", "not a folder");
    auto result = run(context());
    ASSERT_FALSE(result.has_value());
    ASSERT_EQ(result.error().kind(), ErrorKind::failed);
    EXPECT_FALSE(result.error().text().empty());
    EXPECT_TRUE(services.units.empty());
}

TEST(SetupErrorText, GivesEachKindsSentence) {
    const std::pair<Error, std::string> cases[] = {
        {engine::refused("no"), engine::refused("no").text()},
        {platform::too_many_requests(), "Too many requests. Wait a few minutes and try again."},
        {address_setup::not_reachable(),
         "Your address was created but can't be reached yet. Check your internet connection and try again."},
        {address_setup::engine_not_started(),
         "The engine didn't start. Try again, or restart this computer if it keeps happening."},
        {platform::signed_out(), "You're signed out. Sign in again."},
        {address_setup::not_in_applications(),
         "Move Corvane to your Applications folder, open it from there, then try again."},
        {Error("Exactly this."), "Exactly this."},
    };
    // Each kind of error gives its own sentence; a plain Error keeps its text as given.
    for (const auto& [error, sentence] : cases) EXPECT_EQ(error.text(), sentence);
}

// ---- Two runs at once -------------------------------------------------------------------

TEST(AddressLock, RunsOfOneProcessFollowEachOther) {
    // Two runs in one process share a data folder. The first lingers in its probe for up to 300
    // ms, waiting for the second's first progress. If the runs follow each other, that progress
    // cannot come while the first holds the lock, so the first ends with its login item before any
    // "second" entry.
    testkit::TempDir dir;
    fs::create_directories(dir / "data");
    testkit::EnvOverride env;
    env.set("CORVANE_LABEL_PREFIX", kPrefix);
    Journal journal;
    EngineScript script;
    script.journal = &journal;
    current_engine = &script;

    struct Run {
        // nullptr: the secrets' writes are not journaled, so only the two runs' calls and stages
        // are.
        explicit Run(Journal& j) : account(j), services(j), secrets(nullptr) {
            (void)secrets.set("platform-token", "tok");
        }
        FakeAccount account;
        FakeServices services;
        MemorySecrets secrets;
        State state;
    };
    Run first(journal), second(journal);
    first.state.engine_port = second.state.engine_port = 45161;
    first.state.gate_port = second.state.gate_port = 45162;

    // The first run lingers in its probe until the second has had every chance to start.
    std::mutex mutex;
    std::condition_variable changed;
    bool second_started = false;
    bool first_probing = false;
    first.account.on_probe = [&] {
        std::unique_lock lock(mutex);
        first_probing = true;
        changed.notify_all();
        // wait_for with a limit: if the runs were not serialized, the second's progress would end
        // this wait early.
        changed.wait_for(lock, std::chrono::milliseconds(300), [&] { return second_started; });
    };
    // The first run ends with its login item, after its probe.
    const auto make_context = [&](Run& run, std::optional<fs::path> app) {
        return SetupContext{.program = dir / "data/bin/corvane",
                            .app = std::move(app),
                            .probe_interval = std::chrono::milliseconds(1),
                            .probe_limit = std::chrono::milliseconds(40),
                            .account = run.account,
                            .engines = fake_engines,
                            .services = run.services,
                            .secrets = run.secrets,
                            .data = dir / "data"};
    };
    // Only the first run gets an app, so its login item entry marks its end.
    const auto first_context = make_context(first, fs::path("/opt/first"));
    const auto second_context = make_context(second, std::nullopt);
    std::thread one([&] {
        (void)address_setup::create_address(first_context, first.state, "one", [&](std::string_view stage) {
            journal.add("first " + std::string(stage));
        });
    });
    {
        std::unique_lock lock(mutex);
        // The second run starts only once the first is inside its probe, that is, while the first
        // holds the lock.
        changed.wait(lock, [&] { return first_probing; });
    }
    std::thread two([&] {
        (void)address_setup::create_address(second_context, second.state, "two", [&](std::string_view stage) {
            {
                const std::lock_guard guard(mutex);
                second_started = true;
            }
            changed.notify_all();
            journal.add("second " + std::string(stage));
        });
    });
    one.join();
    two.join();
    // Reset, since this test sets the global without a Rig.
    current_engine = nullptr;

    const auto entries = journal.entries();
    const auto first_of_second =
        std::find_if(entries.begin(), entries.end(), [](const std::string& e) { return e.starts_with("second "); });
    const auto end_of_first = std::find(entries.begin(), entries.end(), "autostart test.setup.app /opt/first");
    ASSERT_NE(first_of_second, entries.end());
    ASSERT_NE(end_of_first, entries.end());
    // The first run ended before the second made any progress.
    EXPECT_LT(end_of_first, first_of_second);
}

TEST(AddressLock, ARunWaitsForAnotherProcesssLock) {
    testkit::TempDir dir;
    fs::create_directories(dir / "data");
    testkit::EnvOverride env;
    env.set("CORVANE_LABEL_PREFIX", kPrefix);
    Journal journal;
    EngineScript script;
    script.journal = &journal;
    current_engine = &script;
    FakeAccount account(journal);
    FakeServices services(journal);
    MemorySecrets secrets;
    (void)secrets.set("platform-token", "tok");
    State state;
    state.engine_port = 45171;
    state.gate_port = 45172;

    // Another program holds the lock: flock from a child process.
    fs::create_directories(dir / "data");
    const fs::path lock = dir / "data/setup.lock";
    const fs::path held = dir / "held";
    // The flock program holds data/setup.lock while its shell touches `held` and then sleeps, so
    // the file's presence shows the lock is taken.
    testkit::Child holder({"flock", lock.string(), "sh", "-c", "touch '" + held.string() + "'; exec sleep 600"});
    // Waits up to 60 s for the lock to be taken.
    for (int i = 0; i < 6000 && !fs::exists(held); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(held));

    const SetupContext ctx{.program = dir / "data/bin/corvane",
                           .app = std::nullopt,
                           .probe_interval = std::chrono::milliseconds(1),
                           .probe_limit = std::chrono::milliseconds(40),
                           .account = account,
                           .engines = fake_engines,
                           .services = services,
                           .secrets = secrets,
                           .data = dir / "data"};
    // An empty progress callback: the journal alone shows whether the run went ahead.
    std::thread run([&] { (void)address_setup::create_address(ctx, state, "x", {}); });
    // Give the run every chance to go ahead; it must not while the lock is held.
    for (int i = 0; i < 30 && journal.entries().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Logged before the holder dies; a run that had not waited would have journal entries ahead of
    // it.
    journal.add("released");
    // Kills the whole group, so no process keeps the lock.
    holder.kill();
    run.join();
    current_engine = nullptr;

    const auto entries = journal.entries();
    ASSERT_GE(entries.size(), 2u);
    // Nothing of the run came before the release.
    EXPECT_EQ(entries.front(), "released");
    EXPECT_TRUE(state.has_step("address"));
}

// ---- Helpers ----------------------------------------------------------------------------

TEST(ComputerName, ReadsThePrettyNameThenTheHostName) {
    struct Case {
        std::optional<std::string> machine_info;
        std::optional<std::string> hostname;
        std::string expected;
    };
    // The first PRETTY_HOSTNAME line decides, even an empty one, which then falls back to the host
    // name. Blanks and quote marks around a value are removed. An indented key does not count. The
    // host name is trimmed, and "My computer" is the last fallback.
    const Case cases[] = {
        {"PRETTY_HOSTNAME=\"Ana's laptop\"\n", "box\n", "Ana's laptop"},
        {"ICON_NAME=computer\nPRETTY_HOSTNAME=  \"\"Desk\"\" \nCHASSIS=laptop\n", "box", "Desk"},
        {"PRETTY_HOSTNAME=plain", "box", "plain"},
        {"PRETTY_HOSTNAME=first\nPRETTY_HOSTNAME=second\n", "box", "first"},
        {"PRETTY_HOSTNAME=\"\"\n", "box\n", "box"},
        {"PRETTY_HOSTNAME=\nPRETTY_HOSTNAME=second\n", " box \n", "box"},
        {" PRETTY_HOSTNAME=indented\n", "box", "box"},
        {"HOSTNAME=x\n", "box", "box"},
        {std::nullopt, "box\n", "box"},
        {"PRETTY_HOSTNAME=\"\"\n", "", "My computer"},
        {std::nullopt, " \n", "My computer"},
        {std::nullopt, std::nullopt, "My computer"},
    };
    for (const auto& c : cases) {
        testkit::TempDir dir;
        if (c.machine_info) write(dir / "machine-info", *c.machine_info);
        if (c.hostname) write(dir / "hostname", *c.hostname);
        EXPECT_EQ(address_setup::computer_name(dir / "machine-info", dir / "hostname"), c.expected)
            << c.machine_info.value_or("(none)") << " / " << c.hostname.value_or("(none)");
    }
    // The default paths read the machine's own files; the fallback means the answer is never
    // empty.
    EXPECT_FALSE(address_setup::computer_name().empty());
}

TEST(InstallCli, CopiesOnlyWhatDiffers) {
    testkit::TempDir dir;
    const fs::path data = dir / "data";
    const fs::path source = dir / "ship/corvane";
    const fs::path target = data / "bin/corvane";
    write(source, "program v2");

    struct Case {
        std::string what;
        std::optional<std::string> target_before;
        bool copied;
    };
    // A copy is made only when the target is missing or its bytes differ.
    const Case cases[] = {
        {"no copy yet", std::nullopt, true},
        {"an older copy", "program v1", true},
        {"the same bytes", "program v2", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(data);
        fs::create_directories(data);
        if (c.target_before) write(target, *c.target_before);
        // For the "no copy yet" case stat fails and `before` is not used.
        struct stat before {};
        ::stat(target.c_str(), &before);
        auto result = address_setup::install_cli(data, source);
        ASSERT_TRUE(result.has_value()) << result.error().text();
        EXPECT_EQ(*result, c.copied);
        EXPECT_EQ(read(target), "program v2");
        // The staged file is gone after the install.
        EXPECT_FALSE(fs::exists(data / "bin/.corvane.new"));
        struct stat after {};
        ASSERT_EQ(::stat(target.c_str(), &after), 0);
        if (c.copied) {
            // A fresh copy is made executable with mode 0755.
            EXPECT_EQ(after.st_mode & 07777, 0755u);
        } else {
            // Same inode: the existing file was not replaced.
            EXPECT_EQ(after.st_ino, before.st_ino);  // left alone
        }
    }
}

// The staged copy has a fixed name beside the program the services run: a link planted
// there gets no file elsewhere overwritten or made executable, and the program stays a file.
TEST(InstallCli, ALinkAtTheStagedNameIsNotFollowed) {
    // Both a link to an existing file and a link to nowhere.
    for (const bool dangling : {false, true}) {
        SCOPED_TRACE(dangling ? "a link to nowhere" : "a link to a file outside");
        testkit::TempDir dir;
        const fs::path data = dir / "data";
        const fs::path outside = dir / "elsewhere/notes.txt";
        write(dir / "ship/corvane", "program v2");
        if (dangling) {
            fs::create_directories(outside.parent_path());
        } else {
            write(outside, "precious", fs::perms::owner_read | fs::perms::owner_write);
        }
        fs::create_directories(data / "bin");
        // A link planted at the staged name.
        fs::create_symlink(outside, data / "bin/.corvane.new");

        auto result = address_setup::install_cli(data, dir / "ship/corvane");
        ASSERT_TRUE(result.has_value()) << result.error().text();
        EXPECT_TRUE(*result);
        struct stat program {};
        ASSERT_EQ(::lstat((data / "bin/corvane").c_str(), &program), 0);
        EXPECT_TRUE(S_ISREG(program.st_mode));
        EXPECT_EQ(program.st_mode & 07777, 0755u);
        EXPECT_EQ(read(data / "bin/corvane"), "program v2");
        if (dangling) {
            // Nothing was created where the dangling link pointed.
            EXPECT_FALSE(fs::exists(fs::symlink_status(outside)));
        } else {
            struct stat kept {};
            ASSERT_EQ(::lstat(outside.c_str(), &kept), 0);
            // The outside file keeps its mode and its content.
            EXPECT_EQ(kept.st_mode & 07777, 0600u);
            EXPECT_EQ(read(outside), "precious");
        }
        EXPECT_FALSE(fs::exists(fs::symlink_status(data / "bin/.corvane.new")));
    }
}

TEST(InstallCli, TheTargetItselfIsNeverRead) {
    testkit::TempDir dir;
    // Source and target are one file (here one that does not even exist): nothing to do.
    auto same = address_setup::install_cli(dir / "data", dir / "data/bin/corvane");
    ASSERT_TRUE(same.has_value());
    EXPECT_FALSE(*same);
    // Answers false and creates no folder.
    EXPECT_FALSE(fs::exists(dir / "data"));
}

// The desktop program copies the command at every start, also the first one after a
// removal: that finds no data folder, and makes none.
TEST(InstallCli, MakesNoDataFolder) {
    testkit::TempDir dir;
    write(dir / "ship/corvane", "program");
    const auto copied = address_setup::install_cli(dir / "data", dir / "ship/corvane");
    ASSERT_FALSE(copied.has_value());
    // Fails with the missing-data-folder error and leaves the folder absent.
    EXPECT_EQ(copied.error().text(), paths::no_data_dir(dir / "data").text());
    EXPECT_FALSE(fs::exists(dir / "data"));
}

TEST(InstallCli, AnswersTheSystemsErrors) {
    testkit::TempDir dir;
    auto missing = address_setup::install_cli(dir / "data", dir / "nowhere/corvane");
    ASSERT_FALSE(missing.has_value());
    // A missing source gives the system's ENOENT text.
    EXPECT_EQ(missing.error().text(), os_error_text(ENOENT));

    write(dir / "ship/corvane", "program");
    // A file where data/bin goes makes the copy fail with some text.
    write(dir / "data/bin", "a file where the folder goes");
    auto blocked = address_setup::install_cli(dir / "data", dir / "ship/corvane");
    ASSERT_FALSE(blocked.has_value());
    EXPECT_FALSE(blocked.error().text().empty());
}

TEST(Ports, UsablePortFallsBackToASystemPort) {
    Listener held(0);
    ASSERT_TRUE(held.bound());
    // A taken port gives another, non-zero port.
    const std::uint16_t other = address_setup::usable_port(held.port());
    EXPECT_NE(other, held.port());
    EXPECT_NE(other, 0);

    std::uint16_t free_port = 0;
    {
        Listener probe(0);
        // The probe Listener closes at the end of the block, so its port is free for the check
        // that follows.
        free_port = probe.port();
    }
    EXPECT_EQ(address_setup::usable_port(free_port), free_port);
}

TEST(Ports, FindFreePortSkipsTakenPortsAndTheOneToSkip) {
    Listener held(0);
    ASSERT_TRUE(held.bound());
    const std::uint16_t taken = held.port();
    // A range holding only the taken port yields nothing.
    EXPECT_EQ(address_setup::find_free_port({taken, static_cast<std::uint16_t>(taken + 1)}, std::nullopt),
              std::nullopt);

    std::uint16_t free_port = 0;
    {
        Listener probe(0);
        free_port = probe.port();
    }
    const address_setup::PortRange one{free_port, static_cast<std::uint16_t>(free_port + 1)};
    EXPECT_EQ(address_setup::find_free_port(one, std::nullopt), free_port);
    // The second argument is a port to skip, so a range holding only that port yields nothing.
    EXPECT_EQ(address_setup::find_free_port(one, free_port), std::nullopt);
    EXPECT_EQ(address_setup::find_free_port({free_port, free_port}, std::nullopt), std::nullopt);  // an empty range
}

TEST(ControlKey, IsMadeOnlyWhenMissing) {
    MemorySecrets first, second;
    ASSERT_TRUE(address_setup::ensure_control_key(first).has_value());
    ASSERT_TRUE(address_setup::ensure_control_key(second).has_value());
    const auto key = first.get("control-key");
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->size(), 64u);
    EXPECT_EQ(key->find_first_not_of("0123456789abcdef"), std::string::npos);
    // Two stores get different keys, so the key is not fixed.
    EXPECT_NE(key, second.get("control-key"));

    ASSERT_TRUE(address_setup::ensure_control_key(first).has_value());
    EXPECT_EQ(first.get("control-key"), key);

    MemorySecrets odd;
    (void)odd.set("control-key", "");  // present, whatever its value
    // refuse_set shows that a key that is already present is not written again.
    odd.refuse_set = "must not be written";
    EXPECT_TRUE(address_setup::ensure_control_key(odd).has_value());

    MemorySecrets refusing;
    refusing.refuse_set = "Couldn't save the secrets: Permission denied";
    auto refused = address_setup::ensure_control_key(refusing);
    ASSERT_FALSE(refused.has_value());
    // A refused write passes the store's text through unchanged.
    EXPECT_EQ(refused.error().text(), "Couldn't save the secrets: Permission denied");
}

TEST(RegistrationBody, NamesThisComputer) {
    const auto body = address_setup::registration_body("Desk", 3111);
    EXPECT_EQ(body.name, "Desk");
    EXPECT_EQ(body.os, "linux");
    EXPECT_EQ(body.arch, "x64");
    EXPECT_EQ(body.app_port, 3111);
    EXPECT_FALSE(body.screen_port.has_value());
}

TEST(ServiceSpec, WritesInvalidBytesOfPathsAsReplacementCharacters) {
    testkit::TempDir dir;
    Journal journal;
    FakeAccount account(journal);
    FakeServices services(journal);
    MemorySecrets secrets;
    // A folder whose name holds a byte that is not valid text.
    const fs::path data = dir / "d\xff";
    fs::create_directories(data);
    const SetupContext ctx{.program = data / "bin/corvane",
                           .app = std::nullopt,
                           .account = account,
                           .engines = fake_engines,
                           .services = services,
                           .secrets = secrets,
                           .data = data};
    ASSERT_TRUE(address_setup::service_spec(ctx, "l.gate", "gate").has_value());
    ASSERT_EQ(services.units.size(), 1u);
    // The arguments carry the path as text with the invalid byte replaced, while log_path keeps
    // the raw path.
    const std::string shown = (dir / "d\xEF\xBF\xBD").string();
    EXPECT_EQ(services.units[0].args, (std::vector<std::string>{shown + "/bin/corvane", "run", "gate", shown}));
    EXPECT_EQ(services.units[0].log_path, data / "logs/gate.log");
    EXPECT_TRUE(fs::is_directory(data / "logs"));
}

// ---- The desktop's address step ---------------------------------------------------------

class AddressGetTest : public ::testing::Test {
protected:
    // APPIMAGE is unset, so the login item points at the desktop program's own path. The command
    // to copy lies beside that program.
    AddressGetTest()
        : account(journal),
          services(journal),
          app{.data = dir / "data",
              .account = account,
              .services = services,
              .secrets = secrets,
              .engines = fake_engines} {
        fs::create_directories(dir / "data");
        env.set("CORVANE_LABEL_PREFIX", kPrefix).unset("APPIMAGE");
        script.journal = &journal;
        current_engine = &script;
        (void)secrets.set("platform-token", "tok");
        write(dir / "ship/corvane-desktop", "desktop");
        write(dir / "ship/corvane", "command");
        app.state.engine_port = 45181;
        app.state.gate_port = 45182;
        app.state.email = "ana@example.com";
    }
    ~AddressGetTest() override { current_engine = nullptr; }

    // `refreshed` counts calls of the last callback.
    Result<std::string> get() {
        return desktop::address_step::address_get(
            app, dir / "ship/corvane-desktop", [this](std::string_view stage) { progress.emplace_back(stage); },
            [this] { ++refreshed; });
    }

    testkit::TempDir dir;
    testkit::EnvOverride env;
    Journal journal;
    EngineScript script;
    FakeAccount account;
    FakeServices services;
    MemorySecrets secrets;
    desktop::App app;
    std::vector<std::string> progress;
    int refreshed = 0;
};

TEST_F(AddressGetTest, CopiesTheCommandRunsAndPutsTheStateBack) {
    auto address = get();
    ASSERT_TRUE(address.has_value()) << address.error().text();
    EXPECT_EQ(*address, "blue-fox.corvane.example");
    EXPECT_EQ(read(dir / "data/bin/corvane"), "command");
    EXPECT_EQ(progress, (std::vector<std::string>{"Starting the engine", "Starting the gate", "Creating your address",
                                                  "Starting the connector", "Testing from outside your network"}));
    EXPECT_EQ(app.state.computer_id, "c-1");
    EXPECT_EQ(app.state.email, "ana@example.com");
    EXPECT_TRUE(app.state.has_step("address"));
    // One refresh, and only after success.
    EXPECT_EQ(refreshed, 1);
    // The units run the copied command in data/bin.
    EXPECT_EQ(services.units.at(0).args.at(0), (dir / "data/bin/corvane").string());
    const auto entries = journal.entries();
    EXPECT_NE(std::find(entries.begin(), entries.end(),
                        "autostart test.setup.app " + (dir / "ship/corvane-desktop").string()),
              entries.end());
}

TEST_F(AddressGetTest, TheLoginItemStartsTheAppImageWhenThereIsOne) {
    // With APPIMAGE set, the login item starts that file instead.
    env.set("APPIMAGE", "/home/ana/Corvane.AppImage");
    ASSERT_TRUE(get().has_value());
    const auto entries = journal.entries();
    EXPECT_NE(std::find(entries.begin(), entries.end(), "autostart test.setup.app /home/ana/Corvane.AppImage"),
              entries.end());
}

TEST_F(AddressGetTest, AFailedRunStillPutsItsProgressBack) {
    // The gate port chosen before the failure is still put back into app.state, and no refresh
    // happens.
    app.state.gate_port.reset();
    account.register_answers = {std::unexpected(platform::unreachable("offline"))};
    auto address = get();
    ASSERT_FALSE(address.has_value());
    EXPECT_EQ(address.error().text(), "Can't reach Corvane. Check your internet connection.");
    EXPECT_TRUE(app.state.gate_port.has_value());
    EXPECT_FALSE(app.state.computer_id.has_value());
    EXPECT_EQ(refreshed, 0);
}

TEST_F(AddressGetTest, ACommandThatCannotBeCopiedEndsTheStep) {
    // Without the command beside the desktop program, the copy fails before any step of the run,
    // so the journal stays empty.
    fs::remove(dir / "ship/corvane");
    auto address = get();
    ASSERT_FALSE(address.has_value());
    EXPECT_EQ(address.error().text(), "Couldn't set up the corvane command: " + os_error_text(ENOENT));
    EXPECT_TRUE(journal.entries().empty());
}

}  // namespace
}  // namespace corvane
