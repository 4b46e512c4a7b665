// Keep-awake: the power source, and the inhibitor child that follows it, with a stand-in
// systemd-inhibit on PATH that records how it was started.
#include "fsutil.hpp"
#include "gate/keep_awake.hpp"
#include "testkit.hpp"
#include "waiting.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

namespace corvane::gate {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::EnvOverride;
using testkit::TempDir;

using testkit::write;

// Tests that mains power is judged from a folder of power-supply entries, each holding type,
// online and scope files, and that a keep-awake worker starts and stops a systemd-inhibit child as
// that folder and the enabled switch change. make_supplies builds such a folder from Supply
// records. StandIn puts a script ahead of the system directories on PATH that appends its pid and
// arguments to a record file and then sleeps, so the tests count starts and find pids by reading
// that file. quick gives the worker short step values so each test finishes fast.
struct Supply {
    std::string name;
    std::string type;
    std::optional<std::string> online;
    std::optional<std::string> scope;
};

// Wipes the root first so entries from an earlier case never carry over; a missing optional value
// leaves that file out entirely, which is how the unreadable-file cases are built.
void make_supplies(const fs::path& root, const std::vector<Supply>& supplies) {
    fs::remove_all(root);
    fs::create_directories(root);
    for (const auto& supply : supplies) {
        write(root / supply.name / "type", supply.type);
        if (supply.online) write(root / supply.name / "online", *supply.online);
        if (supply.scope) write(root / supply.name / "scope", *supply.scope);
    }
}

TEST(KeepAwake, MainsPowerIsReadFromThePowerSupplies) {
    struct Case {
        const char* what;
        std::optional<std::vector<Supply>> supplies;  // none: no folder at all
        bool mains;
    };
    const Supply battery{"BAT0", "Battery", std::nullopt, std::string("System\n")};
    // By this table, no folder and no entries count as mains, a Device-scope battery is ignored, a
    // battery whose scope is unreadable counts as a system battery, line feeds in type and online
    // are tolerated, and a mains entry without online counts as off.
    const std::vector<Case> cases = {
        {"no folder", std::nullopt, true},
        {"no entries", std::vector<Supply>{}, true},
        {"plugged-in laptop", std::vector<Supply>{{"AC", "Mains", "1", std::nullopt}, battery}, true},
        {"laptop on battery", std::vector<Supply>{{"AC", "Mains", "0", std::nullopt}, battery}, false},
        {"battery and no mains entry", std::vector<Supply>{battery}, false},
        {"battery whose scope cannot be read", std::vector<Supply>{{"BAT1", "Battery", std::nullopt, std::nullopt}},
         false},
        {"only a mouse battery", std::vector<Supply>{{"hid", "Battery", std::nullopt, std::string("Device\n")}}, true},
        {"two mains entries, one online",
         std::vector<Supply>{{"AC0", "Mains", "0", std::nullopt}, {"AC1", "Mains", "1\n", std::nullopt}}, true},
        {"type with a line feed", std::vector<Supply>{{"AC", "Mains\n", "1\n", std::nullopt}, battery}, true},
        {"mains without online", std::vector<Supply>{{"AC", "Mains", std::nullopt, std::nullopt}}, false},
        {"only a USB supply", std::vector<Supply>{{"usb", "USB", "1", std::nullopt}}, true},
    };
    TempDir dir;
    for (const auto& c : cases) {
        const fs::path root = dir / "power_supply";
        // Removed here because make_supplies only runs when supplies are given, so the "no folder"
        // case must really find no folder.
        fs::remove_all(root);
        if (c.supplies) make_supplies(root, *c.supplies);
        EXPECT_EQ(keep_awake::on_mains_power(root), c.mains) << c.what;
    }
}

// A stand-in systemd-inhibit that notes its pid and arguments, then waits to be killed.
class StandIn {
public:
    StandIn() {
        fs::create_directories(dir_ / "bin");
        env_.set("PATH", (dir_ / "bin").string() + ":/usr/bin:/bin");
        env_.set("STAND_IN_RECORD", record().string());
    }
    void install() {
        // $$ records the shell's pid, and exec keeps that pid for sleep, so the recorded pid is
        // exactly the process the worker must stop; >> appends one line per start.
        write(dir_ / "bin/systemd-inhibit", "#!/bin/sh\necho \"$$ $*\" >> \"$STAND_IN_RECORD\"\nexec sleep 600\n");
        fs::permissions(dir_ / "bin/systemd-inhibit", fs::perms::owner_all);
    }
    fs::path record() const { return dir_ / "record"; }
    fs::path power() const { return dir_ / "power_supply"; }

    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        // Before the first start the record does not exist and reads as empty, giving no lines.
        std::istringstream text(fsutil::read_file(record()).value_or(""));
        for (std::string line; std::getline(text, line);) out.push_back(line);
        return out;
    }
    // Waits until the stand-in has been started `count` times; answers the last pid.
    pid_t wait_for_start(std::size_t count) const {
        pid_t last = -1;
        testkit::comes_true([&] {
            const auto all = lines();
            // With fewer lines than count, last stays -1 and polling goes on; otherwise std::stoi
            // reads the pid before the first space of the newest line, e.g. "4321 --what=..."
            // gives 4321.
            if (all.size() >= count) last = std::stoi(all.back());
            return last > 0;
        });
        return last;
    }

private:
    TempDir dir_;
    EnvOverride env_;
};

// Whether the process is gone (and reaped by whoever started it).
bool ends(pid_t pid) {
    // Signal 0 only probes the pid; ESRCH comes only once the process is reaped, since a zombie
    // still answers kill.
    return testkit::comes_true([pid] { return ::kill(pid, 0) != 0 && errno == ESRCH; });
}

keep_awake::WorkerOptions quick(const fs::path& power) {
    keep_awake::WorkerOptions options;
    options.power_supplies = power;
    options.step = 5ms;
    options.steps = 2;
    return options;
}

TEST(KeepAwake, TheInhibitorFollowsThePowerSourceAndTheSwitch) {
    StandIn stand_in;
    stand_in.install();
    make_supplies(stand_in.power(), {{"AC", "Mains", "0", std::nullopt}, {"BAT0", "Battery", std::nullopt, "System"}});
    keep_awake::KeepAwake keep_awake(quick(stand_in.power()));
    keep_awake::set_enabled(keep_awake, true);
    keep_awake::set_enabled(keep_awake, true);  // a second switch-on starts no second worker

    write(stand_in.power() / "AC/online", "1");
    const pid_t first = stand_in.wait_for_start(1);
    ASSERT_GT(first, 0);
    // The inhibitor wraps tail --pid of the test process, so it ends on its own if this process
    // dies.
    EXPECT_EQ(stand_in.lines(), std::vector<std::string>{std::to_string(first) +
                                                         " --what=sleep:idle --who=Corvane --why=Your phone can reach "
                                                         "this computer --mode=block tail --pid=" +
                                                         std::to_string(::getpid()) + " -f /dev/null"});

    write(stand_in.power() / "AC/online", "0");
    EXPECT_TRUE(ends(first));

    write(stand_in.power() / "AC/online", "1");
    const pid_t second = stand_in.wait_for_start(2);
    ASSERT_GT(second, 0);
    keep_awake::set_enabled(keep_awake, false);
    EXPECT_TRUE(ends(second));
    // Exactly two starts: the doubled switch-on added no child, and switching off started none.
    EXPECT_EQ(stand_in.lines().size(), 2u);
}

TEST(KeepAwake, AChildThatEndsOrCannotStartIsTriedAgain) {
    StandIn stand_in;
    // A missing folder counts as mains, so the worker wants an inhibitor at once.
    keep_awake::KeepAwake keep_awake(quick(stand_in.power() / "missing"));
    keep_awake::set_enabled(keep_awake, true);  // no systemd-inhibit on PATH yet
    std::this_thread::sleep_for(20ms);
    stand_in.install();
    const pid_t first = stand_in.wait_for_start(1);
    ASSERT_GT(first, 0);
    ::kill(first, SIGTERM);
    EXPECT_GT(stand_in.wait_for_start(2), 0);
}

TEST(KeepAwake, TheSwitchGoingAwayStopsItsWorker) {
    StandIn stand_in;
    stand_in.install();
    pid_t child;
    {
        // Destroying KeepAwake at the end of this block is what must end the child.
        keep_awake::KeepAwake keep_awake(quick(stand_in.power() / "missing"));
        keep_awake::set_enabled(keep_awake, true);
        child = stand_in.wait_for_start(1);
        ASSERT_GT(child, 0);
    }
    EXPECT_TRUE(ends(child));
}

}  // namespace
}  // namespace corvane::gate
