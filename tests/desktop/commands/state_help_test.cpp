// The state and help commands, called by name with JSON arguments exactly as the page
// sends them.
#include "app_state.hpp"
#include "desktop_kit.hpp"
#include "setup_record.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace corvane::desktop {
namespace {

using nlohmann::json;
using testing::TestDesktop;

// With no record on disk, state_get answers every field as null and steps_done as empty. Comparing
// the dumped string fixes the field order as well as the values.
TEST(StateCommands, AFreshComputerAnswersTheEmptyRecord) {
    TestDesktop desktop;
    const auto answer = desktop.call("state_get");
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(answer->dump(), R"({"email":null,"handle":null,"device_id":null,"steps_done":[],"projects_dir":null,)"
                              R"("computer_id":null,"hostname":null,"engine_port":null,"gate_port":null})");
    // system_os answers a JSON string, not an object.
    EXPECT_EQ(desktop.call("system_os")->dump(), R"("linux")");
}

// record_step changes the in-memory record. Writing a different record to state.json afterwards
// must not change what state_get answers.
TEST(StateCommands, StateGetAnswersTheCopyInMemoryNotTheFile) {
    TestDesktop desktop;
    ASSERT_TRUE(record_step(desktop.handle, "sign-in"));
    State other;
    other.email = "someone@example.com";
    ASSERT_TRUE(State::save(other, desktop.app.data / "state.json"));
    const auto answer = desktop.call("state_get");
    ASSERT_TRUE(answer);
    // The email stays null, not the address that was written only to the file.
    EXPECT_EQ((*answer)["email"], nullptr);
    EXPECT_EQ((*answer)["steps_done"], json::array({"sign-in"}));
}

// Without gate.json the answer is false. A file with signed_out true makes it true.
TEST(StateCommands, SignedOutReadsTheGateSettings) {
    TestDesktop desktop;
    EXPECT_EQ(*desktop.call("signed_out"), false);
    std::filesystem::create_directories(desktop.app.data);
    std::ofstream(desktop.app.data / "gate.json") << R"({"paused": false, "signed_out": true, "keep_awake": true})";
    EXPECT_EQ(*desktop.call("signed_out"), true);
    // std::ofstream truncates by default, so this replaces the earlier content. Text that isn't
    // JSON gives false, not a failed command.
    std::ofstream(desktop.app.data / "gate.json") << "{not json";
    EXPECT_EQ(*desktop.call("signed_out"), false);
}

TEST(HelpCommands, HelpPagesOpenUnderTheSite) {
    struct Case {
        const char* what;
        std::optional<std::string> api;
        std::string page;
        std::optional<std::string> opened;  // nothing: "Unknown help page."
    };
    const Case cases[] = {
        {"the built-in site", std::nullopt, "sign-in", "https://api.corvane.app/help/sign-in"},
        {"a base with /api/ gives the site itself", "http://127.0.0.1:4000/api/", "pairing",
         "http://127.0.0.1:4000/help/pairing"},
        {"an empty page passes", "http://h/api", "", "http://h/help/"},
        {"a capital letter is refused", std::nullopt, "Sign-in", std::nullopt},
        {"an underscore is refused", std::nullopt, "sign_in", std::nullopt},
        {"a blank is refused", std::nullopt, "sign in", std::nullopt},
        {"a path is refused", std::nullopt, "../x", std::nullopt},
    };
    for (const Case& c : cases) {
        testkit::EnvOverride env;
        if (c.api) env.set("CORVANE_API", *c.api);
        else env.unset("CORVANE_API");
        // The desktop is built only after the variable is set or unset, so it sees this case's
        // value.
        TestDesktop desktop;
        const auto answer = desktop.call("open_help", {{"page", c.page}});
        if (c.opened) {
            ASSERT_TRUE(answer) << c.what;
            EXPECT_EQ(desktop.shell.opened(), std::vector<std::string>{*c.opened}) << c.what;
        } else {
            ASSERT_FALSE(answer) << c.what;
            EXPECT_EQ(answer.error().text(), "Unknown help page.") << c.what;
            // A refused page never reaches the shell at all.
            EXPECT_TRUE(desktop.shell.opened().empty()) << c.what;
        }
    }
}

// open_settings returns the shell's refusal text unchanged as its error.
TEST(HelpCommands, TheOpenersRefusalIsTheSentence) {
    TestDesktop desktop;
    desktop.shell.refuse_open = "No program can open this address.";
    const auto answer = desktop.call("open_settings", {{"pane", "x"}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), "No program can open this address.");
}

}  // namespace
}  // namespace corvane::desktop
