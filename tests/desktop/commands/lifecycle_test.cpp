// Start over and uninstall through the command table: what goes, what stays, and the
// running program's record and tray afterwards.
#include "app_state.hpp"
#include "tray_kit.hpp"

#include <gtest/gtest.h>

namespace corvane::desktop {
namespace {

using testing::TrayDesktop;

// A computer signed in and set up, with every secret and a saved record.
void sign_in_and_set_up(TrayDesktop& desktop) {
    {
        // The state is changed under state_lock, the same way the other tests in this document
        // change it while a desktop exists.
        const std::lock_guard guard(desktop.app.state_lock);
        State& state = desktop.app.state;
        state.email = "ana@example.com";
        state.device_id = "d-1";
        state.computer_id = "c-1";
        state.hostname = "blue-fox.corvane.example";
        state.gate_port = 9;  // nothing answers there
        state.steps_done = {"sign-in", "check", "install", "address"};
        ASSERT_TRUE(State::save(state, desktop.app.data / "state.json"));
    }
    // Each secret's value is "v-" plus its name, so the journal shows which token a call used, as
    // in "delete_computer v-platform-token c-1".
    for (const char* name : {"platform-token", "tunnel-token", "engine-password", "control-key", "agent-api-key"}) {
        ASSERT_TRUE(desktop.secrets.set(name, std::string("v-") + name));
    }
}

commands::Answer call(TrayDesktop& desktop, std::string_view name) {
    // Runs the command through desktop.handle with an empty object for its arguments. The name
    // must be in the command table, because find's result is used without a check.
    return commands::run(desktop.handle, *commands::find(name), nlohmann::json::object());
}

TEST(StartOver, RemovesTheAddressAndSignInButKeepsTheAgentKey) {
    TrayDesktop desktop;
    sign_in_and_set_up(desktop);
    tray::StatusLines set_up_lines;
    set_up_lines.headline = "● Not reachable";
    set_up_lines.level = tray::TrayLevel::unreachable;
    desktop.install_tray(set_up_lines);

    // Start over answers with null rather than a list of lines.
    const auto answer = call(desktop, "start_over");
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_TRUE(answer->is_null());

    // Both the in-memory record and the saved one become a default State.
    EXPECT_EQ(state_copy(desktop.handle), State{});
    EXPECT_EQ(State::load(desktop.app.data / "state.json"), State{});
    // Four secrets are removed, while agent-api-key survives the next check.
    for (const char* gone : {"platform-token", "tunnel-token", "engine-password", "control-key"}) {
        EXPECT_FALSE(desktop.secrets.get(gone)) << gone;
    }
    EXPECT_EQ(desktop.secrets.get("agent-api-key"), "v-agent-api-key");
    // The computer is deleted once, with the platform token and the computer id. The device is
    // left registered.
    EXPECT_EQ(desktop.journal_of("delete_computer"), std::vector<std::string>{"delete_computer v-platform-token c-1"});
    EXPECT_TRUE(desktop.journal_of("delete_device").empty()) << "the device stays registered";
    // The tray's shown headline already reads "Not set up yet" when the command returns, without
    // waiting for any later refresh.
    EXPECT_EQ(desktop.handle.tray.load()->shown()->headline, "Not set up yet") << "the tray follows at once";
}

TEST(StartOver, ANeverSetUpComputerOnlySavesTheEmptyRecord) {
    TrayDesktop desktop;
    const auto answer = call(desktop, "start_over");
    ASSERT_TRUE(answer) << answer.error().text();
    // With no computer id and no tokens, no delete_ call of any kind is made; the prefix "delete_"
    // matches both.
    EXPECT_TRUE(desktop.journal_of("delete_").empty());
    // The default record is still saved, so the file exists afterwards.
    EXPECT_TRUE(std::filesystem::exists(desktop.app.data / "state.json"));
}

TEST(StartOver, AStateFileThatCannotBeWrittenRefuses) {
    // A folder where the record's file should be: nothing can be renamed over it, not even by root.
    TrayDesktop desktop;
    sign_in_and_set_up(desktop);
    desktop.install_tray();
    std::filesystem::remove(desktop.app.data / "state.json");
    // A folder with a child in place of state.json makes the save fail whoever runs the test.
    std::filesystem::create_directories(desktop.app.data / "state.json" / "held");
    const auto answer = call(desktop, "start_over");
    ASSERT_FALSE(answer);
    EXPECT_FALSE(answer.error().text().empty());
    // The in-memory record is already reset when the save fails.
    EXPECT_EQ(state_copy(desktop.handle), State{});
    // The tray is not refreshed: no "icon " entry appears in the journal when the save fails.
    EXPECT_TRUE(desktop.journal_of("icon ").empty()) << "no refresh";
}

TEST(Uninstall, RemovesEverythingAnswersTheLinesAndQuitsOnceTheMessageCloses) {
    TrayDesktop desktop;
    sign_in_and_set_up(desktop);
    // Keeps the message open, so the test can look at the program while it still shows.
    desktop.shell.close_messages = false;

    const auto answer = call(desktop, "uninstall");
    ASSERT_TRUE(answer) << answer.error().text();
    ASSERT_TRUE(answer->is_array());
    std::vector<std::string> lines;
    for (const auto& line : *answer) lines.push_back(line.get<std::string>());
    // The folder's deletion is always the last line.
    EXPECT_EQ(lines.back(), "Deleted Corvane's folder");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Signed this computer out"), lines.end());
    EXPECT_FALSE(std::filesystem::exists(desktop.app.data));

    const auto dialogs = desktop.shell.dialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].title, "Corvane removed");
    EXPECT_EQ(dialogs[0].kind, DialogKind::info);
    // An exit status of -1 means the program has not exited yet.
    EXPECT_EQ(desktop.shell.exit_status.load(), -1) << "still open while the message shows";

    // A page poll meanwhile must not bring the folder back with the old record.
    const auto step = record_step(desktop.handle, "screen");
    EXPECT_FALSE(step);
    EXPECT_FALSE(std::filesystem::exists(desktop.app.data));
}

TEST(Uninstall, TheMessageSaysEverythingIsGoneOnlyWhenItIs) {
    TrayDesktop desktop;
    sign_in_and_set_up(desktop);
    // close_messages is left at its default here, so the message closes and the call returns.
    ASSERT_TRUE(call(desktop, "uninstall"));
    const auto dialogs = desktop.shell.dialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].text,
              "Corvane is no longer on this computer: its services, its address, its sign-in and its folder are gone. "
              "Your projects stay as they are. Corvane closes when you close this message.");
}

TEST(Uninstall, WithTheAccountServiceOutOfReachTheMessageNamesTheAddressAndSignInAsLeft) {
    TrayDesktop desktop;
    sign_in_and_set_up(desktop);
    // Each list holds one answer, so the single delete_computer call and the single delete_device
    // call both meet "no route".
    desktop.account.delete_computer_answers = {std::unexpected(platform::unreachable("no route"))};
    desktop.account.delete_device_answers = {std::unexpected(platform::unreachable("no route"))};

    const auto answer = call(desktop, "uninstall");
    ASSERT_TRUE(answer) << answer.error().text();
    std::vector<std::string> lines;
    for (const auto& line : *answer) lines.push_back(line.get<std::string>());
    const std::string unreachable = "Can't reach Corvane. Check your internet connection.";
    // Each failed removal is a line: the action's prefix followed by the platform's unreachable
    // sentence.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Couldn't remove this computer's address: " + unreachable),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Couldn't sign this computer out: " + unreachable), lines.end());

    const auto dialogs = desktop.shell.dialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].title, "Corvane removed");
    EXPECT_EQ(dialogs[0].text,
              "Corvane removed what it could from this computer, but not all of it:\n\n"
              "• Your Corvane account still has this computer's address and its sign-in: Corvane couldn't be "
              "reached.\nCorvane can't remove them from here any more: the sign-in they need was deleted with the "
              "rest. Nothing on this computer uses them now.\n\n"
              "Your projects stay as they are. Corvane closes when you close this message.");
    // The message for a partial removal never claims that everything "are gone".
    EXPECT_EQ(dialogs[0].text.find("are gone"), std::string::npos);
}

TEST(Uninstall, ClosingTheMessageEndsTheProgramWithStatusZero) {
    TrayDesktop desktop;
    // Even with nothing set up, closing the message ends the program with status 0.
    ASSERT_TRUE(call(desktop, "uninstall"));
    EXPECT_EQ(desktop.shell.exit_status.load(), 0);
}

TEST(Uninstall, NoFolderLineWhenThereWasNoFolder) {
    TrayDesktop desktop;
    std::filesystem::remove_all(desktop.app.data);
    const auto answer = call(desktop, "uninstall");
    ASSERT_TRUE(answer);
    // With no data folder before the call, no line mentions a folder.
    for (const auto& line : *answer) EXPECT_EQ(line.get<std::string>().find("folder"), std::string::npos) << line;
}

}  // namespace
}  // namespace corvane::desktop
