// The service units against a real systemd user manager, private to each test: started in
// a mount namespace of its own by tests/support/systemd-user-manager.sh, as the end-to-end
// suites do, and reached through XDG_RUNTIME_DIR.
#include "paths.hpp"
#include "process.hpp"
#include "services.hpp"
#include "testkit.hpp"
#include "waiting.hpp"

#include <csignal>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testkit::read;

using testkit::wait_until;

// Each search resumes one past the last match, so overlapping matches count: "aaa" holds "aa"
// twice.
std::size_t count_of(const std::string& text, const std::string& piece) {
    std::size_t n = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

using testkit::source_dir;

// Gives each test its own systemd user manager, with runtime and home folders inside the test's
// temporary folder.
class RealSystemd : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path runtime = dir / "run";
        const fs::path home = dir / "home";
        fs::create_directories(runtime);
        // The runtime folder is left with mode 0700, owner only.
        fs::permissions(runtime, fs::perms::owner_all);
        fs::create_directories(home / ".config");
        // The environment is set before the manager starts, so the manager and every later
        // systemctl call inherit these folders and this bus address.
        env.set("XDG_RUNTIME_DIR", runtime.string())
            .set("HOME", home.string())
            .set("XDG_CONFIG_HOME", (home / ".config").string())
            .set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtime / "bus").string())
            .set("LANG", "C.UTF-8");
        // unshare -m with private propagation gives the script a mount namespace of its own, so
        // mounts it makes stay out of the host's namespace.
        manager.emplace(std::vector<std::string>{"unshare", "-m", "--propagation", "private", "bash",
                                                 (source_dir() / "tests/support/systemd-user-manager.sh").string()});
        // Blocks until systemctl gets an answer to show-environment, that is, until the manager is
        // reachable.
        wait_until([] { return services::systemctl({"show-environment"}).has_value(); }, "the systemd user manager");
        // The unit and autostart folders follow from the HOME and XDG_CONFIG_HOME set above.
        const auto [unit_dir, autostart_dir] = paths::config_dirs();
        services.emplace(unit_dir, autostart_dir);
    }

    void TearDown() override {
        // Removes every label the test recorded and ignores failures, before the manager goes
        // away.
        for (const auto& label : installed) (void)services->remove(label);
        // Ending the manager stops every unit it still runs.
        manager->signal(SIGTERM);
        // Allows up to 30 s for a graceful exit, then kills the manager.
        if (!manager->wait(30s)) manager->kill();
    }

    // Reads one unit property with systemctl show --value, trimmed; yields an empty string if
    // systemctl fails.
    std::string show(const std::string& label, const std::string& property) {
        process::Options options;
        auto out =
            process::run({"systemctl", "--user", "show", "-p", property, "--value", label + ".service"}, options);
        return out ? std::string(process::trim(out->out)) : std::string();
    }

    // Builds a unit that runs data/bin/corvane, creates the logs folder and records the label so
    // TearDown removes it.
    services::ServiceUnit unit(const std::string& label, const std::string& name, const fs::path& data) {
        fs::create_directories(data / "logs");
        installed.push_back(label);
        return services::ServiceUnit{label,
                                     name,
                                     {(data / "bin/corvane").string(), "run", name, data.string()},
                                     data / "logs" / (name + ".log")};
    }

    testkit::TempDir dir;
    testkit::EnvOverride env;
    std::optional<testkit::Child> manager;
    std::optional<services::SystemdServices> services;
    std::vector<std::string> installed;
};

// A stand-in for corvane that shows the arguments it was given, on both output streams.
void stand_in(const fs::path& program) {
    // The script prints "started" and each argument in brackets, writes one line to stderr, then
    // sleeps so the service stays active.
    fs::create_directories(program.parent_path());
    std::ofstream(program) << "#!/bin/sh\n"
                              "printf 'started'; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; printf '\\n'\n"
                              "echo 'on stderr' >&2\n"
                              "exec sleep 120\n";
    fs::permissions(program, fs::perms(0755));
}

TEST_F(RealSystemd, AUnitRunsItsCommandLineLogsAndRestarts) {
    // What the unit file must quote: in the program's path a space, "%" and "$"; in the
    // arguments and the log path also quotation marks, apostrophes and backslashes.
    const fs::path program = dir / "prog dir %h $HOME/bin/corvane";
    // Neither the program's path nor the data folder may be expanded by systemd, whether by a %h
    // specifier, $HOME or any quoting.
    const fs::path data = dir / "data \"q\" \\b 'a' %h $HOME";
    stand_in(program);
    fs::create_directories(data / "logs");
    // The label is recorded before the install, so TearDown removes the unit even if the install
    // fails.
    installed.push_back("corvane-test.gate");
    const services::ServiceUnit gate{
        "corvane-test.gate", "gate", {program.string(), "run", "gate", data.string()}, data / "logs/gate.log"};
    auto installed_gate = services->install_unit(gate);
    ASSERT_TRUE(installed_gate.has_value()) << installed_gate.error().text();
    const fs::path log = data / "logs/gate.log";
    // The stdout line and the stderr line both land in the one log file.
    const std::string first_start = "started [run] [gate] [" + data.string() + "]\non stderr\n";
    wait_until([&] { return read(log) == first_start; }, "the unit's first output, got: " + read(log));
    EXPECT_TRUE(services->is_active("corvane-test.gate"));
    // RestartUSec shows as "2s", and a StartLimitIntervalUSec of 0 means start rate limiting is
    // off.
    EXPECT_EQ(show("corvane-test.gate", "RestartUSec"), "2s");
    EXPECT_EQ(show("corvane-test.gate", "StartLimitIntervalUSec"), "0");

    // systemd starts it again after it stops, and appends to the same log.
    const std::string pid = show("corvane-test.gate", "MainPID");
    // Killing the main process makes systemd start the unit again, and the log must then hold the
    // first output twice, proving it appends.
    ASSERT_EQ(::kill(std::stoi(pid), SIGKILL), 0);
    wait_until([&] { return read(log) == first_start + first_start; }, "the restart, got: " + read(log));
    wait_until([&] { return services->is_active("corvane-test.gate"); }, "the unit to be active again");
    EXPECT_NE(show("corvane-test.gate", "MainPID"), pid);

    // A reinstall replaces the running service with the new file.
    const fs::path other = dir / "other";
    stand_in(other / "bin/corvane");
    // This records the label a second time; the repeated remove in TearDown acts on a unit that is
    // already gone.
    auto moved = unit("corvane-test.gate", "gate", other);
    // The old log is kept, so seeing the new data folder exactly once there shows the new file's
    // command ran once.
    moved.log_path = log;
    ASSERT_TRUE(services->install_unit(moved).has_value());
    wait_until([&] { return count_of(read(log), "[" + other.string() + "]") == 1; }, "the reinstalled unit");

    const std::string last = show("corvane-test.gate", "MainPID");
    ASSERT_TRUE(services->remove("corvane-test.gate").has_value());
    EXPECT_FALSE(services->is_active("corvane-test.gate"));
    EXPECT_FALSE(fs::exists(services->unit_dir() / "corvane-test.gate.service"));
    // Signal 0 only checks whether the process exists; a nonzero result means it is gone.
    EXPECT_NE(::kill(std::stoi(last), 0), 0) << "the service's process outlived its removal";
    // systemctl cat fails once the unit file is deleted and the manager has reloaded.
    EXPECT_FALSE(services::systemctl({"cat", "corvane-test.gate.service"}).has_value());
}

TEST_F(RealSystemd, TheProgramRunsAsEachModeWithItsOwnLog) {
    const fs::path data = dir / "data";
    fs::create_directories(data / "bin");
    // The real program runs here; with nothing set up, each mode prints its sentence, exits and is
    // started again.
    fs::copy_file(testkit::corvane_bin(), data / "bin/corvane");
    // No part is installed, so each mode ends with its sentence and is started again.
    for (const std::string mode : {"engine", "connector"}) {
        ASSERT_TRUE(services->install_unit(unit("corvane-test." + mode, mode, data)).has_value());
    }
    for (const std::string mode : {"engine", "connector"}) {
        const fs::path log = data / "logs" / (mode + ".log");
        // At least two lines in the log show the mode ran, ended and ran again.
        wait_until([&] { return count_of(read(log), "\n") >= 2; },
                   mode + " to be started again, its log: " + read(log));
        EXPECT_GE(std::atoi(show("corvane-test." + mode, "NRestarts").c_str()), 1);
        // The ExecStart property lists the arguments after "argv[]=" separated by spaces; the
        // trailing space checks that the data folder is the last argument, whole.
        EXPECT_NE(show("corvane-test." + mode, "ExecStart")
                      .find("argv[]=" + (data / "bin/corvane").string() + " run " + mode + " " + data.string() + " "),
                  std::string::npos);
    }
}

TEST_F(RealSystemd, RestartingAMissingUnitFailsWithSystemctlsMessage) {
    auto restarted = services::restart_unit("corvane-test.none");
    ASSERT_FALSE(restarted.has_value());
    const std::string& text = restarted.error().text();
    // rfind at position 0 returning 0 means the text starts with the systemctl command line.
    EXPECT_EQ(text.rfind("systemctl --user restart corvane-test.none.service: ", 0), 0u) << text;
    EXPECT_NE(text.find("not found"), std::string::npos) << text;
    EXPECT_FALSE(services->is_active("corvane-test.none"));
    // Removing a unit that has no file still succeeds.
    EXPECT_TRUE(services->remove("corvane-test.none").has_value());
}

TEST_F(RealSystemd, TheAutostartEntryComesAndGoes) {
    // The space in the path requires quoting in the Exec line.
    ASSERT_TRUE(services->install_autostart("corvane-test.app", "/opt/Corvane Desktop/corvane-desktop").has_value());
    EXPECT_TRUE(services->autostart_exists("corvane-test.app"));
    EXPECT_NE(read(services->autostart_dir() / "corvane-test.app.desktop")
                  .find("Exec=\"/opt/Corvane Desktop/corvane-desktop\" --background\n"),
              std::string::npos);
    // remove also accepts an autostart label and deletes its desktop entry.
    ASSERT_TRUE(services->remove("corvane-test.app").has_value());
    EXPECT_FALSE(services->autostart_exists("corvane-test.app"));
}

}  // namespace
}  // namespace corvane
