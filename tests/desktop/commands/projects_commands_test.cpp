// The projects, screen and keep-awake commands, called by name as the page calls them:
// folders in a private home folder, a screen server on port 5900 in a network of the
// test's own, and a private systemd user manager running test-labelled units, the gate
// among them as the real program.
#include "app_state.hpp"
#include "desktop_kit.hpp"
#include "desktop_peers.hpp"
#include "paths.hpp"
#include "services.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

namespace corvane::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using testing::TestDesktop;
using testkit::read;
using testkit::write;

// Turns the steps_done list from state_get into compact JSON text, so tests compare it against
// literals such as ["projects"]; it reads the answer without checking it, so it is only for
// desktops whose state_get succeeds.
std::string steps(TestDesktop& desktop) { return desktop.call("state_get")->at("steps_done").dump(); }

// The folder itself is created even when count is 0, giving an empty folder; with count 2 it holds
// repo0/.git and repo1/.git, so the desktop sees two repositories.
void make_repos(const fs::path& folder, int count) {
    fs::create_directories(folder);
    for (int i = 0; i < count; ++i) fs::create_directories(folder / ("repo" + std::to_string(i)) / ".git");
}

// Each test gets its own home folder inside the desktop's folder, and HOME points at it, so
// projects_candidates looks only at folders these tests create.
class ProjectsCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder exists before HOME names it, so an empty home is already a real, empty
        // folder.
        fs::create_directories(home);
        env.set("HOME", home.string());
    }

    // desktop is declared before home because home's initializer reads desktop.dir, and members
    // are built in declaration order.
    TestDesktop desktop;
    fs::path home = desktop.dir / "home";
    // Held as a member so the HOME override lasts for the whole test.
    testkit::EnvOverride env;
};

TEST_F(ProjectsCommands, CandidatesAreTheUsualFoldersMostRepositoriesFirst) {
    // With no usual folders in the new home the answer is an empty array, not an error.
    EXPECT_EQ(desktop.call("projects_candidates")->dump(), "[]");

    make_repos(home / "Projects", 1);
    make_repos(home / "Code", 2);
    // A ".git" file (a worktree's) counts; plain files and folders without one do not.
    write(home / "Code/worktree/.git", "gitdir: elsewhere\n");
    write(home / "Code/notes.txt", "x");
    fs::create_directories(home / "Code/plain");
    // Sites is a regular file, so it is left out although its name is one the command looks for.
    write(home / "Sites", "a file, not a folder");
    // Developer points at a folder that doesn't exist, so it is left out.
    fs::create_directory_symlink(home / "missing", home / "Developer");
    make_repos(desktop.dir / "elsewhere", 0);
    // src points at an existing folder with no repositories: it is still listed with 0, and under
    // the link's own path, not the target's.
    fs::create_directory_symlink(desktop.dir / "elsewhere", home / "src");

    const auto answer = desktop.call("projects_candidates");
    ASSERT_TRUE(answer) << answer.error().text();
    // Code counts 3 (repo0, repo1 and the worktree), Projects 1 and src 0, so they come in that
    // order.
    EXPECT_EQ(answer->dump(),
              ordered_json::array({
                                      {{"path", (home / "Code").string()}, {"repos", 3}, {"protected", false}},
                                      {{"path", (home / "Projects").string()}, {"repos", 1}, {"protected", false}},
                                      {{"path", (home / "src").string()}, {"repos", 0}, {"protected", false}},
                                  })
                  .dump());
}

TEST_F(ProjectsCommands, EqualCountsKeepTheCandidatesOrder) {
    // Creation order here is workspace, Code, Projects, and alphabetical order would put Code
    // first; the expected order matches neither, so ties keep the command's own list order.
    fs::create_directories(home / "workspace");
    fs::create_directories(home / "Code");
    fs::create_directories(home / "Projects");
    const auto answer = desktop.call("projects_candidates");
    ASSERT_TRUE(answer) << answer.error().text();
    ASSERT_EQ(answer->size(), 3u);
    EXPECT_EQ((*answer)[0].at("path"), (home / "Projects").string());
    EXPECT_EQ((*answer)[1].at("path"), (home / "Code").string());
    EXPECT_EQ((*answer)[2].at("path"), (home / "workspace").string());
}

TEST_F(ProjectsCommands, ChoosingKeepsTheLastFolderAndRecordsTheStepOnce) {
    make_repos(desktop.dir / "first", 2);
    make_repos(desktop.dir / "second dir", 1);
    write(desktop.dir / "a file", "x");

    // The answer has the same shape as a candidate entry: the path, its repository count and the
    // protected flag.
    auto chosen = desktop.call("projects_choose", {{"path", (desktop.dir / "first").string()}});
    ASSERT_TRUE(chosen) << chosen.error().text();
    EXPECT_EQ(chosen->dump(),
              ordered_json({{"path", (desktop.dir / "first").string()}, {"repos", 2}, {"protected", false}}).dump());
    // A folder name with a space is accepted as it is.
    chosen = desktop.call("projects_choose", {{"path", (desktop.dir / "second dir").string()}});
    ASSERT_TRUE(chosen) << chosen.error().text();

    // A regular file, a missing path and an empty string all get the same refusal.
    for (const std::string& refused :
         std::vector<std::string>{(desktop.dir / "a file").string(), (desktop.dir / "nowhere").string(), ""}) {
        const auto answer = desktop.call("projects_choose", {{"path", refused}});
        ASSERT_FALSE(answer) << refused;
        EXPECT_EQ(answer.error().text(), "That folder doesn't exist.") << refused;
    }
    // Read straight from the state file: the refusals left the second choice in place, and two
    // successful choices recorded "projects" only once.
    const auto state = json::parse(read(desktop.app.data / "state.json"));
    EXPECT_EQ(state.at("projects_dir"), (desktop.dir / "second dir").string());
    EXPECT_EQ(state.at("steps_done").dump(), R"(["projects"])");
}

// A thread in a network of its own, with only its loopback interface up: port 5900 there
// is the test's alone, whatever the machine runs.
template <class Work>
void in_private_network(Work work) {
    // unshare with CLONE_NEWNET moves only the calling thread into the new namespace, so the work
    // runs in a thread of its own and the test's main thread keeps the machine's network; join
    // before returning keeps the captured work alive while it runs.
    std::thread thread([&] {
        // Making a network namespace needs privilege; if the call fails, the ASSERT ends only this
        // lambda, and work is never run.
        ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "unshare: " << std::strerror(errno);
        // Any socket serves as a handle for the interface ioctls below.
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq request{};
        // The request starts zeroed, so copying at most IFNAMSIZ - 1 bytes leaves the name
        // terminated.
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        // The loopback interface starts down in a new namespace; its flags are read first so that
        // setting IFF_UP keeps the others.
        ASSERT_EQ(::ioctl(fd, SIOCGIFFLAGS, &request), 0);
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        ASSERT_EQ(::ioctl(fd, SIOCSIFFLAGS, &request), 0);
        ::close(fd);
        work();
    });
    thread.join();
}

int listen_on_screen_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(5900);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // EXPECT rather than ASSERT because ASSERT needs a function that returns void.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    EXPECT_EQ(::listen(fd, 4), 0);
    return fd;
}

TEST(ScreenCommands, TheStepIsRecordedOnlyWhileAScreenServerAnswers) {
    TestDesktop desktop;
    in_private_network([&] {
        auto answer = desktop.call("screen_check");
        ASSERT_TRUE(answer) << answer.error().text();
        EXPECT_EQ(*answer, false);
        EXPECT_EQ(steps(desktop), "[]");
        // A false check writes no state file at all.
        EXPECT_FALSE(fs::exists(desktop.app.data / "state.json"));

        const int listener = listen_on_screen_port();
        // Two successful checks still record the step only once.
        for (int call = 0; call < 2; ++call) {
            answer = desktop.call("screen_check");
            ASSERT_TRUE(answer) << answer.error().text();
            EXPECT_EQ(*answer, true);
        }
        ::close(listener);
        EXPECT_EQ(steps(desktop), R"(["screen"])");
        // Never marked undone when the server goes away.
        EXPECT_EQ(*desktop.call("screen_check"), false);
        EXPECT_EQ(steps(desktop), R"(["screen"])");
    });
}

TEST(ScreenCommands, SkippingRecordsItsOwnStep) {
    TestDesktop desktop;
    // Skipping answers null and records "screen-skipped", not "screen".
    const auto answer = desktop.call("screen_skip");
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_TRUE(answer->is_null());
    EXPECT_EQ(json::parse(read(desktop.app.data / "state.json")).at("steps_done").dump(), R"(["screen-skipped"])");

    fs::remove(desktop.app.data / "state.json");
    // A folder in place of state.json makes the write fail, so the skip must report an error.
    fs::create_directories(desktop.app.data / "state.json");
    const auto failed = desktop.call("screen_skip");
    ASSERT_FALSE(failed);
    EXPECT_FALSE(failed.error().text().empty());
}

TEST(AwakeCommands, SwitchingNeedsAnAddressAndARunningGate) {
    TestDesktop desktop;
    // The address is checked before the gate: with neither, the answer names the address.
    auto answer = desktop.call("awake_set", {{"on", true}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), "Get this computer's address first.");
    testing::give_address(desktop);
    // With an address but no gate started in this desktop, the gate check is the one that fails.
    answer = desktop.call("awake_set", {{"on", true}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), "Corvane's gate isn't running. Use Run all checks to fix it.");
}

// A private systemd user manager for one test, with the data and config folders of the
// TestDesktop, so its service manager writes where the manager reads.
class WithSystemd : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path runtime = desktop.dir / "run";
        fs::create_directories(runtime);
        // The runtime folder is made owner-only, the mode the XDG base directory rules ask of
        // XDG_RUNTIME_DIR.
        fs::permissions(runtime, fs::perms::owner_all);
        fs::create_directories(desktop.dir / "home");
        // CORVANE_LABEL_PREFIX gives the units their test labels, such as corvane-test.engine, and
        // the session bus is expected inside the runtime folder.
        env.set("XDG_RUNTIME_DIR", runtime.string())
            .set("HOME", (desktop.dir / "home").string())
            .set("XDG_CONFIG_HOME", (desktop.dir / "config").string())
            .set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtime / "bus").string())
            .set("LANG", "C.UTF-8")
            .set("CORVANE_LABEL_PREFIX", "corvane-test");
        // Checked before the manager is started, so a mismatch stops SetUp while manager is still
        // empty and TearDown returns at once.
        ASSERT_EQ(paths::config_dirs().first, desktop.services.unit_dir());
        // setpriv sends TERM to the manager if its parent dies, and unshare runs it in a mount
        // namespace of its own with private propagation.
        manager.emplace(std::vector<std::string>{
            "setpriv", "--pdeathsig", "TERM", "unshare", "-m", "--propagation", "private", "bash",
            (testkit::source_dir() / "tests/support/systemd-user-manager.sh").string()});
        // show-environment succeeds only once the manager answers; ASSERT_NO_FATAL_FAILURE stops
        // SetUp if the wait fails.
        ASSERT_NO_FATAL_FAILURE(testing::wait_until(
            [] { return services::systemctl({"show-environment"}).has_value(); }, "the systemd user manager"));
        // Read after the environment is set, so the labels carry the test prefix.
        labels = services::unit_labels();
    }

    void TearDown() override {
        if (!manager) return;
        // Errors are ignored because a test may not have installed every unit.
        for (const auto& label : {labels.engine, labels.connector, labels.gate}) (void)desktop.services.remove(label);
        manager->signal(SIGTERM);
        // After 30 seconds without exiting, the manager is killed.
        if (!manager->wait(30s)) manager->kill();
    }

    // A unit whose program notes each start in <data>/<name>.starts and then waits.
    void stand_in_unit(const std::string& label, const std::string& name) {
        const fs::path program = desktop.dir / "bin" / name;
        write(program, "#!/bin/sh\necho started >> '" + (desktop.app.data / (name + ".starts")).string() +
                           "'\nexec sleep 600\n");
        // The program must be executable for the unit to run it.
        fs::permissions(program, fs::perms(0755));
        install(services::ServiceUnit{label,
                                      name,
                                      {program.string(), "run", name, desktop.app.data.string()},
                                      desktop.app.data / "logs" / (name + ".log")});
        // Waits for exactly one start line, so the unit has started once by the time this returns.
        testing::wait_until([&] { return read(desktop.app.data / (name + ".starts")) == "started\n"; },
                            name + " started");
    }

    // The id systemd gives each run of a unit: it changes with every start.
    static std::string invocation(const std::string& label) {
        const auto shown =
            testkit::run({"systemctl", "--user", "show", "-p", "InvocationID", "--value", label + ".service"});
        return shown.out;
    }

    void install(const services::ServiceUnit& unit) {
        // The unit's log file lives under logs, so that folder is made before the unit is
        // installed.
        fs::create_directories(desktop.app.data / "logs");
        const auto installed = desktop.services.install_unit(unit);
        ASSERT_TRUE(installed) << installed.error().text();
    }

    TestDesktop desktop;
    testkit::EnvOverride env;
    // Empty until SetUp starts the manager; TearDown uses that to tell whether there is one to
    // stop.
    std::optional<testkit::Child> manager;
    services::UnitLabels labels;
};

TEST_F(WithSystemd, TheEngineRestartsForANewFolderOnlyOnceTheAddressExists) {
    stand_in_unit(labels.engine, "engine");
    const fs::path starts = desktop.app.data / "engine.starts";
    make_repos(desktop.dir / "one", 1);
    make_repos(desktop.dir / "two", 0);

    const std::string first_run = invocation(labels.engine);
    ASSERT_TRUE(desktop.call("projects_choose", {{"path", (desktop.dir / "one").string()}}));
    EXPECT_EQ(invocation(labels.engine), first_run);  // no address yet: systemd is left alone

    // Marks the address step done directly, without running the address command.
    ASSERT_TRUE(record_step(desktop.handle, "address"));
    const auto chosen = desktop.call("projects_choose", {{"path", (desktop.dir / "two").string()}});
    ASSERT_TRUE(chosen) << chosen.error().text();
    // systemctl's restart returns once the new process is started, not once it has written.
    testing::wait_until([&] { return read(starts) == "started\nstarted\n"; }, "the engine's restart");
    EXPECT_NE(invocation(labels.engine), first_run);
    // The steps keep the order they were recorded in: projects from the first choice, then
    // address.
    EXPECT_EQ(steps(desktop), R"(["projects","address"])");

    // Without its unit the restart fails with systemctl's words; the folder stays chosen.
    ASSERT_TRUE(desktop.services.remove(labels.engine));
    const auto failed = desktop.call("projects_choose", {{"path", (desktop.dir / "one").string()}});
    ASSERT_FALSE(failed);
    // The error begins with the systemctl command, and the unit name carries the test prefix.
    EXPECT_TRUE(failed.error().text().starts_with("systemctl --user restart corvane-test.engine.service: "))
        << failed.error().text();
    // The folder is saved before the restart is tried, so the failed restart leaves it chosen.
    EXPECT_EQ(json::parse(read(desktop.app.data / "state.json")).at("projects_dir"), (desktop.dir / "one").string());
}

TEST_F(WithSystemd, AwakeIsRecordedOnceAllThreeServicesAndTheLoginItemAreUp) {
    auto status = desktop.call("awake_status");
    ASSERT_TRUE(status) << status.error().text();
    // With nothing installed every service reads down, and keep_awake reads on, just as with a
    // stopped gate below.
    EXPECT_EQ(status->dump(),
              R"({"engine":false,"connector":false,"gate":false,"login_item":false,"keep_awake":true})");

    // The gate unit runs the real gate over the desktop's data folder.
    testing::give_address(desktop);
    stand_in_unit(labels.engine, "engine");
    stand_in_unit(labels.connector, "connector");
    install(services::ServiceUnit{labels.gate,
                                  "gate",
                                  {testkit::corvane_bin().string(), "run", "gate", desktop.app.data.string()},
                                  desktop.app.data / "logs/gate.log"});
    // The client uses the gate port from the desktop's state and the desktop's secrets; the
    // dereference assumes the client could be made.
    const GateClient client = *gate_client::new_client(desktop.app.state.gate_port, desktop.secrets);
    testing::wait_until([&] { return gate_client::status(client).has_value(); }, "the gate unit");

    status = desktop.call("awake_status");
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(status->dump(), R"({"engine":true,"connector":true,"gate":true,"login_item":false,"keep_awake":false})");
    // Three services running without the login item still record no step.
    EXPECT_EQ(steps(desktop), "[]");

    // Keep-awake off does not hold the step back.
    ASSERT_TRUE(desktop.services.install_autostart(services::app_label(), desktop.dir / "bin/corvane-desktop"));
    status = desktop.call("awake_status");
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(status->dump(), R"({"engine":true,"connector":true,"gate":true,"login_item":true,"keep_awake":false})");
    // awake_status records the step itself once all four are up, even with keep_awake off.
    EXPECT_EQ(steps(desktop), R"(["awake"])");
    // Turning keep-awake on adds no second step.
    ASSERT_TRUE(desktop.call("awake_set", {{"on", true}}));
    status = desktop.call("awake_status");
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(status->dump(), R"({"engine":true,"connector":true,"gate":true,"login_item":true,"keep_awake":true})");
    EXPECT_EQ(steps(desktop), R"(["awake"])");

    const auto off = desktop.call("awake_set", {{"on", false}});
    ASSERT_TRUE(off) << off.error().text();
    EXPECT_TRUE(off->is_null());
    // Turning it off is written to gate.json in the data folder.
    EXPECT_FALSE(json::parse(read(desktop.app.data / "gate.json")).at("keep_awake").get<bool>());

    // A stopped gate reads as down, and its flag as on; the step stays.
    ASSERT_TRUE(services::systemctl({"stop", labels.gate + ".service"}));
    status = desktop.call("awake_status");
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(status->dump(), R"({"engine":true,"connector":true,"gate":false,"login_item":true,"keep_awake":true})");
    EXPECT_EQ(steps(desktop), R"(["awake"])");
}

}  // namespace
}  // namespace corvane::desktop
