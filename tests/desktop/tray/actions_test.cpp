// The tray's refresh and its menu entries, against a gate that answers over HTTP like the
// real one and in-memory units.
#include "stderr_capture.hpp"
#include "tray/refresh.hpp"
#include "tray_kit.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace corvane::desktop::tray {
namespace {

using testing::RecordingIcon;
using testing::ScriptedGate;
using testing::TrayDesktop;

// Keeps only the journal lines that RecordingIcon wrote, one each for set_menu, set_picture and
// set_tooltip, so every show that changes anything adds three entries and the tests count icon
// calls in threes.
std::vector<std::string> icon_calls(const TrayDesktop& desktop) { return desktop.journal_of("icon "); }

// A set-up computer whose units all run, its gate answering, and a recording tray.
struct SetUpTray {
    // prepare runs in icon's initializer, but gate and desktop are declared before icon and so are
    // already constructed; moving icon above them would hand prepare unbuilt objects.
    SetUpTray() : icon(prepare(gate, desktop)) {}

    // Points the desktop's record at this gate's port, marks every unit active and returns the
    // icon that the installed tray owns; static so the initializer list can call it.
    static RecordingIcon& prepare(const ScriptedGate& gate, TrayDesktop& desktop) {
        desktop.set_up(gate.port());
        desktop.all_units_up();
        return desktop.install_tray();
    }

    ScriptedGate gate;
    TrayDesktop desktop;
    // Refers into the Tray held by desktop.handle, so it stays valid only while that tray is the
    // installed one.
    RecordingIcon& icon;
};

// show reports whether it touched the icon: identical lines return false and add no journal
// entries, so only the first and third shows leave a triple each.
TEST(TrayShow, AChangeRebuildsMenuPictureAndTooltipTogetherAndTheSameSnapshotNothing) {
    TrayDesktop desktop;
    desktop.install_tray();
    const auto tray = desktop.handle.tray.load();
    // No status, an empty State without a computer id, time zero and no units up give the "Not set
    // up yet" headline.
    StatusLines lines = status_lines(std::nullopt, State{}, 0, true, UnitsUp{});
    EXPECT_TRUE(tray->show(lines));
    EXPECT_FALSE(tray->show(lines));
    // Only the pause check changes, yet the second triple repeats the same picture and tooltip
    // lines: a change sets all three together rather than just the part that differs.
    lines.paused = true;  // one field is enough
    EXPECT_TRUE(tray->show(lines));
    const std::vector<std::string> expected{
        "icon menu", "icon picture 3", "icon tooltip Corvane: Not set up yet",
        "icon menu", "icon picture 3", "icon tooltip Corvane: Not set up yet",
    };
    EXPECT_EQ(icon_calls(desktop), expected);
    // shown() holds the last lines actually shown, here the flipped ones.
    EXPECT_EQ(tray->shown(), lines);
}

TEST(TrayRefresh, ShowsTheGatesFactsOnceAndThenOnlyTheirChanges) {
    SetUpTray world;
    auto& [gate, desktop, icon] = world;

    // The first refresh reads the gate's default status and shows it; the second gets the same
    // facts and must leave the count at three.
    refresh(desktop.handle);
    EXPECT_EQ(icon.menu().at(0).text, "● Reachable from your phone");
    refresh(desktop.handle);
    EXPECT_EQ(icon_calls(desktop).size(), 3u) << "the same facts touch nothing";

    GateStatus paused;
    paused.paused = true;
    gate.set_status(paused);
    // Pausing changes the headline and level, so a full triple follows and entries 4 and 5 are the
    // new picture and tooltip.
    refresh(desktop.handle);
    const auto calls = icon_calls(desktop);
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[4], "icon picture 1");
    EXPECT_EQ(calls[5], "icon tooltip Corvane: Paused · phones can't connect");

    // A failed parts check turns an otherwise healthy computer amber at the next refresh.
    gate.set_status(GateStatus{});
    // The gate's status is healthy again; parts_ready alone makes the headline ask for attention,
    // as the headline rules order it.
    desktop.handle.parts_ready.store(false);
    refresh(desktop.handle);
    EXPECT_EQ(icon.menu().at(0).text, "● Needs attention · Run all checks");
}

TEST(TrayRefresh, AGateThatDoesNotAnswerIsNotReachable) {
    SetUpTray world;
    auto& [gate, desktop, icon] = world;
    // With no status set the scripted gate answers status reads with 500, which the refresh treats
    // as no status at all.
    gate.set_status(std::nullopt);
    refresh(desktop.handle);
    const Menu menu = icon.menu();
    // Rows 7, 9 and 10 follow the layout of a set-up computer without phones; pause unchecked and
    // keep-awake checked are the defaults used when no status is known.
    EXPECT_EQ(menu.at(0).text, "● Not reachable");
    EXPECT_EQ(menu.at(7).text, "No phone connected");
    EXPECT_FALSE(menu.at(9).checked) << "pause";
    EXPECT_TRUE(menu.at(10).checked) << "keep awake";
}

TEST(TrayRefresh, ARefreshThatReadTheRecordBeforeAStartOverNeverShowsAfterIt) {
    SetUpTray world;
    auto& [gate, desktop, icon] = world;
    // From here every GET waits unanswered until release, so the first refresh stays blocked after
    // reading the record.
    gate.hold();
    // The status loop's refresh reads the set-up record and waits on a slow gate...
    std::thread status_loop([&] { refresh(desktop.handle); });
    // Once the request has arrived, the status loop has already read the old record, which is the
    // ordering the test needs.
    gate.wait_for_requests(1);
    // ...while a start over empties the record and refreshes, without asking the gate.
    {
        const std::lock_guard lock(desktop.app.state_lock);
        desktop.app.state = State{};
    }
    std::thread start_over([&] { refresh(desktop.handle); });
    // Joining before release makes the start over's "Not set up yet" land first; the stale refresh
    // then finishes and must not paint its older snapshot over it.
    start_over.join();
    gate.release();
    status_loop.join();
    EXPECT_EQ(icon.menu().at(0).text, "Not set up yet");
    EXPECT_EQ(desktop.handle.tray.load()->shown()->headline, "Not set up yet");
}

TEST(TrayRefresh, BeforeTheTrayExistsNothingHappens) {
    TrayDesktop desktop;
    // handle.tray is empty until install_tray, so refresh has nowhere to show and must return
    // without icon calls.
    refresh(desktop.handle);
    EXPECT_TRUE(icon_calls(desktop).empty());
}

struct ActionCase {
    const char* what;
    const char* id;
    std::optional<GateStatus> status;  // what the gate reports
    // Whether the secrets file keeps "control-key"; set_up always writes it, and the loop removes
    // it when false.
    bool control_key;
    // Expected ScriptedGate::actions() lines, status reads excluded.
    std::vector<std::string> gate_actions;
    // Expected "restart " journal lines from the fake services.
    std::vector<std::string> restarts;
};

// A status with just the two toggles set, everything else default.
GateStatus flags(bool paused, bool keep_awake) {
    GateStatus status;
    status.paused = paused;
    status.keep_awake = keep_awake;
    return status;
}

// Toggles send the opposite of what the gate reports; with no status, pause sends true and
// keep-awake false, flipping the defaults of not paused and awake on. Restarts go to the services,
// not the gate, and need no key.
TEST(TrayRunAction, EachEntryActsOnTheGateOrAUnitAndThenRefreshes) {
    const auto labels = services::unit_labels();
    const ActionCase cases[] = {
        {"pause on a running, unpaused gate",
         "pause",
         flags(false, true),
         true,
         {R"(PUT settings {"paused":true})"},
         {}},
        {"pause on a paused gate resumes it",
         "pause",
         flags(true, true),
         true,
         {R"(PUT settings {"paused":false})"},
         {}},
        {"pause without a status sends the value that flips the default",
         "pause",
         std::nullopt,
         true,
         {R"(PUT settings {"paused":true})"},
         {}},
        {"keep awake when it is on", "awake", flags(false, true), true, {R"(PUT settings {"keep_awake":false})"}, {}},
        {"keep awake without a status", "awake", std::nullopt, true, {R"(PUT settings {"keep_awake":false})"}, {}},
        {"a phone entry removes exactly that phone",
         "phone:00000000000000a1",
         GateStatus{},
         true,
         {"DELETE phones/00000000000000a1"},
         {}},
        {"without the control key nothing is sent", "pause", GateStatus{}, false, {}, {}},
        {"without the control key no phone is removed", "phone:00000000000000a1", GateStatus{}, false, {}, {}},
        {"restart the engine", "restart:engine", GateStatus{}, true, {}, {"restart " + labels.engine}},
        {"restart the gate", "restart:gate", GateStatus{}, true, {}, {"restart " + labels.gate}},
        {"restart the connector, without a key too",
         "restart:connector",
         GateStatus{},
         false,
         {},
         {"restart " + labels.connector}},
        {"an unknown id only refreshes", "headline", GateStatus{}, true, {}, {}},
    };
    for (const ActionCase& c : cases) {
        // A fresh gate and desktop per case, so requests and journal entries never carry over.
        ScriptedGate gate;
        gate.set_status(c.status);
        TrayDesktop desktop;
        desktop.set_up(gate.port());
        if (!c.control_key) desktop.secrets.remove("control-key");
        desktop.install_tray();

        run_action(desktop.handle, c.id);
        EXPECT_EQ(gate.actions(), c.gate_actions) << c.what;
        EXPECT_EQ(desktop.journal_of("restart "), c.restarts) << c.what;
        // The tray was installed with empty lines, so the refresh after each action always differs
        // and adds exactly one triple.
        EXPECT_EQ(icon_calls(desktop).size(), 3u) << c.what << ": the refresh ran";
        // The status is read before the action and again by the refresh.
        EXPECT_EQ(gate.requests().size(), c.control_key ? c.gate_actions.size() + 2 : 0u) << c.what;
    }
}

// The tray shows no error of its own: the desktop's output says why an entry did nothing,
// once for clicks that keep failing, and again once the entry has worked in between.
TEST(TrayRunAction, AnEntryThatKeepsFailingSaysWhyOnceOnStandardError) {
    // Only its port is used, for the click where the gate is back.
    ScriptedGate gate;
    // Nothing listens on this port, so every request to it fails to connect.
    const std::uint16_t down = testkit::free_port();  // a gate that isn't running
    TrayDesktop desktop;
    desktop.set_up(down);
    desktop.install_tray();
    struct Click {
        const char* what;
        std::uint16_t port;
        // Whether this click must print a line; a failure is printed only when the previous click
        // did not fail.
        bool written;
    };
    const Click clicks[] = {
        {"the gate is down", down, true},         {"still down", down, false}, {"and again", down, false},
        {"the gate is back", gate.port(), false}, {"down again", down, true},
    };
    for (const Click& click : clicks) {
        SCOPED_TRACE(click.what);
        // set_up rewrites the gate port before each click, moving the same desktop between the
        // dead and the live gate.
        desktop.set_up(click.port);
        testkit::StderrCapture captured;
        run_action(desktop.handle, "pause");
        const std::string log = captured.text();
        if (!click.written) {
            EXPECT_EQ(log, "");
            continue;
        }
        EXPECT_TRUE(
            log.starts_with("The tray's entry pause: Corvane's gate isn't running. Use Run all checks to fix "
                            "it.: can't connect to 127.0.0.1:"))
            << log;
        // Exactly one line: the only newline is the last character.
        EXPECT_EQ(log.find('\n'), log.size() - 1) << log;
    }
}

TEST(TrayMenuEvent, TheImmediateEntriesActOnTheWindowAndTheProgram) {
    TrayDesktop desktop;
    // "open" only shows the window and emits no event; "checks" shows it and also emits
    // "open-checks" with a null payload.
    on_menu_event(desktop.handle, "open");
    EXPECT_EQ(desktop.shell.shows.load(), 1);
    EXPECT_TRUE(desktop.shell.events().empty());

    on_menu_event(desktop.handle, "checks");
    EXPECT_EQ(desktop.shell.shows.load(), 2);
    const auto events = desktop.shell.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "open-checks");
    EXPECT_TRUE(events[0].payload.is_null());

    // exit_status starts at -1 and "quit" sets it to 0.
    EXPECT_EQ(desktop.shell.exit_status.load(), -1);
    on_menu_event(desktop.handle, "quit");
    EXPECT_EQ(desktop.shell.exit_status.load(), 0);
}

}  // namespace
}  // namespace corvane::desktop::tray
