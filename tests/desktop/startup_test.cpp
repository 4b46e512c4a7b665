// The start-up hook's decisions: the log-in start's hiding, the command-line program put in
// place with its restarts, the first tray and the tasks after it.
#include "startup.hpp"

#include "stderr_capture.hpp"
#include "testkit.hpp"
#include "tray_kit.hpp"

#include <gtest/gtest.h>

namespace corvane::desktop {
namespace {

using testing::RecordingIcon;
using testing::TrayDesktop;

// A desktop program's folder with a corvane beside it, and the parts of the hook over it.
struct Start {
    explicit Start(TrayDesktop& desktop) : desktop(desktop) {
        testkit::write(program_dir / "corvane", "#!/bin/sh\necho one\n");
    }

    StartupParts parts() {
        return {
            [this]() -> Result<std::filesystem::path> {
                if (!own_program) return fail("No such file or directory");
                return *own_program;
            },
            [this](Shell&, tray::IconSetup setup) -> Result<std::unique_ptr<tray::Icon>> {
                desktop.journal.add("make icon");
                if (refuse_icon) return fail(*refuse_icon);
                given = std::move(setup);
                return std::make_unique<RecordingIcon>(desktop.journal);
            },
            [this](Handle&) { desktop.journal.add("start tasks"); },
        };
    }

    Status run(bool background) { return run_setup_hook(desktop.handle, background, parts()); }

    TrayDesktop& desktop;
    testkit::TempDir program_dir;
    std::optional<std::filesystem::path> own_program = program_dir / "corvane-desktop";
    std::optional<std::string> refuse_icon;
    tray::IconSetup given;
};

void record_steps(TrayDesktop& desktop, std::vector<std::string> steps) {
    const std::lock_guard guard(desktop.app.state_lock);
    desktop.app.state.steps_done = std::move(steps);
}

TEST(SetupHook, ALogInStartHidesTheWindowOnlyOnceTheAddressStepIsDone) {
    struct Case {
        const char* what;
        bool background;
        std::vector<std::string> steps;
        int hides;
    };
    const Case cases[] = {
        {"log-in start after the address step", true, {"sign-in", "address"}, 1},
        {"log-in start before it", true, {"sign-in", "check"}, 0},
        {"an id that only begins with address", true, {"address-x", "addresses"}, 0},
        {"a normal start after the address step", false, {"address"}, 0},
    };
    for (const Case& c : cases) {
        TrayDesktop desktop;
        record_steps(desktop, c.steps);
        Start start(desktop);
        ASSERT_TRUE(start.run(c.background)) << c.what;
        EXPECT_EQ(desktop.shell.hides.load(), c.hides) << c.what;
    }
}

TEST(SetupHook, ANewCommandLineProgramRestartsTheServicesOfASetUpComputerInOrder) {
    TrayDesktop desktop;
    desktop.set_up(9);
    Start start(desktop);
    ASSERT_TRUE(start.run(false));
    EXPECT_EQ(testkit::read(desktop.app.data / "bin" / "corvane"), "#!/bin/sh\necho one\n");
    const auto labels = services::unit_labels();
    const std::vector<std::string> restarts{"restart " + labels.engine, "restart " + labels.gate,
                                            "restart " + labels.connector};
    EXPECT_EQ(desktop.journal_of("restart "), restarts);

    // The next start with the same program restarts nothing.
    TrayDesktop again_desktop;
    again_desktop.set_up(9);
    std::filesystem::create_directories(again_desktop.app.data / "bin");
    std::filesystem::copy_file(desktop.app.data / "bin" / "corvane", again_desktop.app.data / "bin" / "corvane");
    Start again(again_desktop);
    ASSERT_TRUE(again.run(false));
    EXPECT_TRUE(again_desktop.journal_of("restart ").empty());
}

TEST(SetupHook, WithoutAComputerIdTheCopyIsMadeAndNothingRestarts) {
    TrayDesktop desktop;
    Start start(desktop);
    ASSERT_TRUE(start.run(false));
    EXPECT_TRUE(std::filesystem::exists(desktop.app.data / "bin" / "corvane"));
    EXPECT_TRUE(desktop.journal_of("restart ").empty());
}

// The copy is skipped silently: nothing reaches the desktop's output either.
TEST(SetupHook, AMissingProgramOrOwnPathChangesNothingSaysNothingAndTheStartGoesOn) {
    for (const bool own_path_known : {true, false}) {
        SCOPED_TRACE(own_path_known ? "no corvane beside the program" : "no path of its own");
        TrayDesktop desktop;
        desktop.set_up(9);
        Start start(desktop);
        std::filesystem::remove(start.program_dir / "corvane");
        if (!own_path_known) start.own_program.reset();
        testkit::StderrCapture captured;
        ASSERT_TRUE(start.run(false));
        EXPECT_EQ(captured.text(), "");
        EXPECT_FALSE(std::filesystem::exists(desktop.app.data / "bin" / "corvane"));
        EXPECT_TRUE(desktop.journal_of("restart ").empty());
        EXPECT_EQ(desktop.journal_of("start tasks").size(), 1u);
    }
}

// A data folder on a full disk: the copy fails part of the way, and leaves the copy the
// services run as it was and nothing of the new one beside it; nothing is said, nothing
// restarts, and the start goes on.
TEST(SetupHook, ACopyThatFillsTheDiskLeavesNothingBehindAndSaysNothing) {
    TrayDesktop desktop;
    desktop.set_up(9);
    Start start(desktop);
    testkit::write(start.program_dir / "corvane", std::string(64 * 1024, 'x'));
    const std::filesystem::path bin = desktop.app.data / "bin";
    std::filesystem::create_directories(desktop.app.data);
    testkit::on_small_file_system(desktop.app.data, [&] {
        testkit::write(bin / "corvane", "the old copy");
        testkit::StderrCapture captured;
        ASSERT_TRUE(start.run(false));
        EXPECT_EQ(captured.text(), "");
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(bin)) names.push_back(entry.path().filename());
        EXPECT_EQ(names, std::vector<std::string>{"corvane"});
        EXPECT_EQ(testkit::read(bin / "corvane"), "the old copy");
        EXPECT_TRUE(desktop.journal_of("restart ").empty());
        EXPECT_EQ(desktop.journal_of("start tasks").size(), 1u);
    });
}

// Restarts onto a new copy that fail are each tried, and none of them is reported.
// A data folder that can't be written is told at start, naming it; the start goes on. One
// that can be written is not mentioned.
TEST(SetupHook, AFolderThatCantBeWrittenIsToldAtStart) {
    for (const bool writable : {true, false}) {
        SCOPED_TRACE(writable ? "a folder that can be written" : "a read-only folder");
        TrayDesktop desktop;
        desktop.set_up(9);
        Start start(desktop);
        std::filesystem::create_directories(desktop.app.data);
        const auto run = [&] {
            ASSERT_TRUE(start.run(false));
            EXPECT_EQ(desktop.journal_of("start tasks").size(), 1u);
        };
        if (writable) {
            run();
            EXPECT_TRUE(desktop.shell.dialogs().empty());
            continue;
        }
        testkit::on_read_only_mount(desktop.app.data, run);
        const auto dialogs = desktop.shell.dialogs();
        ASSERT_EQ(dialogs.size(), 1u);
        EXPECT_EQ(dialogs[0].title, kUnwritableTitle);
        EXPECT_EQ(dialogs[0].text, "Corvane can't write in its folder " + desktop.app.data.string() +
                                       ": Read-only file system. Make that folder yours and writable, then try again.");
        EXPECT_EQ(dialogs[0].kind, DialogKind::error);
    }
}

TEST(SetupHook, RestartsThatFailAreAllTriedAndSayNothing) {
    TrayDesktop desktop;
    desktop.set_up(9);
    for (const auto& label :
         {services::unit_labels().engine, services::unit_labels().gate, services::unit_labels().connector}) {
        desktop.services.refuse_restart[label] = "Failed to connect to bus";
    }
    Start start(desktop);
    testkit::StderrCapture captured;
    ASSERT_TRUE(start.run(false));
    EXPECT_EQ(captured.text(), "");
    EXPECT_EQ(desktop.journal_of("restart ").size(), 3u);
}

TEST(SetupHook, TheFirstTrayIsTheNotSetUpOneAndTheTasksStartAfterIt) {
    TrayDesktop desktop;
    desktop.set_up(9);  // even a set-up computer starts from the snapshot that asks nothing
    Start start(desktop);
    ASSERT_TRUE(start.run(false));

    EXPECT_EQ(start.given.level, tray::TrayLevel::not_set_up);
    EXPECT_EQ(start.given.tooltip, "Corvane");
    EXPECT_EQ(start.given.menu.size(), 7u);
    EXPECT_EQ(start.given.menu.at(0).text, "Not set up yet");
    const auto shown = desktop.handle.tray.load()->shown();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->headline, "Not set up yet");

    const auto order = desktop.journal.entries();
    const auto icon = std::find(order.begin(), order.end(), "make icon");
    const auto tasks = std::find(order.begin(), order.end(), "start tasks");
    EXPECT_LT(icon, tasks);

    // The click handler given to the tray is the menu's.
    start.given.on_click("open");
    EXPECT_EQ(desktop.shell.shows.load(), 1);
}

TEST(SetupHook, ATrayThatCannotBeMadeFailsTheHookAndStartsNoTask) {
    TrayDesktop desktop;
    Start start(desktop);
    start.refuse_icon = "no indicator";
    const auto done = start.run(false);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text(), "no indicator");
    EXPECT_TRUE(desktop.journal_of("start tasks").empty());
    EXPECT_FALSE(desktop.handle.tray.load());
}

}  // namespace
}  // namespace corvane::desktop
