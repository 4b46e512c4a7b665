// The window commands' table and the state and help commands, called by name with JSON
// arguments exactly as the page sends them.
#include "app_state.hpp"
#include "commands/table.hpp"
#include "desktop_kit.hpp"
#include "setup_record.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>

namespace corvane::desktop {
namespace {

using nlohmann::json;
using testing::TestDesktop;

// find compares names byte for byte. Any change of case or separator, a trailing blank, an empty
// name or a plugin-style name gives nullptr.
TEST(CommandTable, NamesAreExactAndCaseSensitive) {
    for (const auto& name : {"state_get", "system_os", "phone_remove", "diagnostics_save"}) {
        EXPECT_NE(commands::find(name), nullptr) << name;
    }
    for (const auto& name : {"State_get", "STATE_GET", "state-get", "state_get ", "", "plugin:dialog|open"}) {
        EXPECT_EQ(commands::find(name), nullptr) << name;
    }
}

// Every call in the page's api.js: invoke('name') or invoke('name', { key, other: value }).
struct PageCall {
    std::string name;
    // The keys of the object passed to invoke; shorthand and key: value forms both count.
    std::set<std::string> keys;
};

// Collects every invoke call in the page's api.js, with the keys of the object each one sends.
std::vector<PageCall> page_calls() {
    const std::string api = testkit::read(testkit::source_dir() / "web/src/api.js");
    std::vector<PageCall> calls;
    // This matches invoke('name') with an optional brace object that has no nested braces. Group 2
    // holds the object's inner text, or nothing when no object is passed.
    const std::regex call(R"(invoke\(\s*'([^']*)'\s*(?:,\s*\{([^}]*)\})?\s*\))");
    // Each match is one key. For example, "{ id, allow: yes }" gives the keys id and allow, and
    // the value after a colon is skipped up to the next comma.
    const std::regex key(R"(([A-Za-z_$][\w$]*)\s*(?::[^,]*)?(?:,|$))");
    for (auto it = std::sregex_iterator(api.begin(), api.end(), call); it != std::sregex_iterator(); ++it) {
        PageCall found{(*it)[1].str(), {}};
        const std::string object = (*it)[2].str();
        for (auto k = std::sregex_iterator(object.begin(), object.end(), key); k != std::sregex_iterator(); ++k) {
            found.keys.insert((*k)[1].str());
        }
        calls.push_back(std::move(found));
    }
    return calls;
}

// For every call, the command must exist and the set of names the page sends must equal the set
// the command declares. Both extra and missing keys fail.
TEST(CommandTable, EveryCommandThePageCallsTakesTheArgumentsThePageSends) {
    const auto calls = page_calls();
    // If nothing is found in api.js, the comparison below would pass without checking anything.
    ASSERT_FALSE(calls.empty()) << "no invoke(...) found in web/src/api.js";
    for (const auto& call : calls) {
        const auto* command = commands::find(call.name);
        ASSERT_NE(command, nullptr) << call.name << " is called by the page but not in the table";
        std::set<std::string> declared;
        for (const auto& arg : command->args) declared.emplace(arg.name);
        EXPECT_EQ(call.keys, declared) << call.name;
    }
}

struct ArgCase {
    const char* what;
    const char* command;
    json arguments;
    std::optional<std::string> refusal;  // nothing: accepted
};

// Each case runs check_args alone on the command's declared arguments. Refusals name the command
// and the argument, and accepted cases only need a success.
TEST(CommandTable, ArgumentsAreConvertedStrictly) {
    const ArgCase cases[] = {
        {"a boolean given as a string is refused", "awake_set", {{"on", "true"}},
         "Command awake_set: the argument on must be true or false."},
        {"a boolean is accepted", "awake_set", {{"on", true}}, std::nullopt},
        {"a missing argument names itself and the command", "pairing_decide", {{"id", "p1"}},
         "Command pairing_decide is missing the argument allow."},
        {"null counts as missing", "sign_in_send_code", {{"email", nullptr}},
         "Command sign_in_send_code is missing the argument email."},
        {"a number is not a string", "checks_fix", {{"id", 7}}, "Command checks_fix: the argument id must be a string."},
        {"extra keys are ignored", "checks_fix", {{"id", "engine"}, {"extra", 1}}, std::nullopt},
        {"a command without arguments takes any object", "state_get", {{"x", 1}}, std::nullopt},
        {"a non-object has no keys", "open_help", json::array({"page"}),
         "Command open_help is missing the argument page."},
    };
    for (const ArgCase& c : cases) {
        // Every command named in the cases must exist, since the result of find is dereferenced
        // directly.
        const auto checked = commands::check_args(*commands::find(c.command), c.arguments);
        if (c.refusal) {
            ASSERT_FALSE(checked) << c.what;
            EXPECT_EQ(checked.error().text(), *c.refusal) << c.what;
        } else {
            EXPECT_TRUE(checked) << c.what;
        }
    }
}

TEST(CommandTable, RefusedArgumentsNeverRunTheBody) {
    TestDesktop desktop;
    // A number where a string is declared is refused before open_help's body runs, so the shell
    // opens nothing.
    const auto answer = desktop.call("open_help", {{"page", 3}});
    ASSERT_FALSE(answer);
    EXPECT_TRUE(desktop.shell.opened().empty());
}

// A desktop with no saved record answers all nine fields, each null except steps_done, which is an
// empty array. The string comparison also fixes the order of the keys.
TEST(StateCommands, AFreshComputerAnswersTheEmptyRecord) {
    TestDesktop desktop;
    const auto answer = desktop.call("state_get");
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(answer->dump(),
              R"({"email":null,"handle":null,"device_id":null,"steps_done":[],"projects_dir":null,)"
              R"("computer_id":null,"hostname":null,"engine_port":null,"gate_port":null})");
    EXPECT_EQ(desktop.call("system_os")->dump(), R"("linux")");
}

// state_get answers the in-memory record. Overwriting state.json after record_step leaves both the
// null email and the recorded step unchanged.
TEST(StateCommands, StateGetAnswersTheCopyInMemoryNotTheFile) {
    TestDesktop desktop;
    ASSERT_TRUE(record_step(desktop.handle, "sign-in"));
    State other;
    other.email = "someone@example.com";
    ASSERT_TRUE(State::save(other, desktop.app.data / "state.json"));
    const auto answer = desktop.call("state_get");
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["email"], nullptr);
    EXPECT_EQ((*answer)["steps_done"], json::array({"sign-in"}));
}

// Recording "sign-in" again keeps the list at two steps in their first order and still saves.
// state.json, removed before the third call, is written again with the same list.
TEST(StateCommands, RecordingAStepTwiceKeepsOneAndSavesAgain) {
    TestDesktop desktop;
    ASSERT_TRUE(record_step(desktop.handle, "sign-in"));
    ASSERT_TRUE(record_step(desktop.handle, "check"));
    std::filesystem::remove(desktop.app.data / "state.json");
    const auto state = record_step(desktop.handle, "sign-in");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->steps_done, (std::vector<std::string>{"sign-in", "check"}));
    EXPECT_EQ(State::load(desktop.app.data / "state.json").steps_done, state->steps_done);
}

TEST(StateCommands, AFailedSaveIsReportedAndTheChangeStaysInMemory) {
    TestDesktop desktop;
    std::filesystem::create_directories(desktop.app.data);
    // The file is made and removed only to clear the path. A folder then takes the name of the
    // temporary file, so the save cannot write it.
    std::ofstream(desktop.app.data / "state.json.tmp");  // a folder where the temporary file goes
    std::filesystem::remove(desktop.app.data / "state.json.tmp");
    std::filesystem::create_directories(desktop.app.data / "state.json.tmp");
    const auto state = record_step(desktop.handle, "check");
    ASSERT_FALSE(state);
    EXPECT_FALSE(state.error().text().empty());
    // The step stays in memory even though saving failed, so after such an error memory and disk
    // differ.
    EXPECT_EQ(state_copy(desktop.handle).steps_done, std::vector<std::string>{"check"});
}

TEST(StateCommands, NothingIsWrittenOnceEverythingWasRemoved) {
    TestDesktop desktop;
    // Once uninstalled is set on the handle, record_step fails instead of saving.
    desktop.handle.uninstalled = true;
    EXPECT_FALSE(record_step(desktop.handle, "check"));
    EXPECT_FALSE(std::filesystem::exists(desktop.app.data));
}

TEST(StateCommands, SignedOutReadsTheGateSettings) {
    TestDesktop desktop;
    EXPECT_EQ(*desktop.call("signed_out"), false);
    std::filesystem::create_directories(desktop.app.data);
    std::ofstream(desktop.app.data / "gate.json") << R"({"paused": false, "signed_out": true, "keep_awake": true})";
    EXPECT_EQ(*desktop.call("signed_out"), true);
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
        if (c.api) env.set("CORVANE_API", *c.api); else env.unset("CORVANE_API");
        TestDesktop desktop;
        const auto answer = desktop.call("open_help", {{"page", c.page}});
        if (c.opened) {
            ASSERT_TRUE(answer) << c.what;
            EXPECT_EQ(desktop.shell.opened(), std::vector<std::string>{*c.opened}) << c.what;
        } else {
            ASSERT_FALSE(answer) << c.what;
            EXPECT_EQ(answer.error().text(), "Unknown help page.") << c.what;
            EXPECT_TRUE(desktop.shell.opened().empty()) << c.what;
        }
    }
}

TEST(HelpCommands, TheOpenersRefusalIsTheSentence) {
    TestDesktop desktop;
    desktop.shell.refuse_open = "No program can open this address.";
    const auto answer = desktop.call("open_settings", {{"pane", "x"}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), "No program can open this address.");
}

TEST(GateClientCommand, NoAddressYetMeansNoClient) {
    TestDesktop desktop;
    const auto client = gate_client(desktop.handle);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().text(), "Get this computer's address first.");
    // update_state edits the record through a callback. Setting a port alone still gives no
    // client.
    ASSERT_TRUE(update_state(desktop.handle, [](State& s) { s.gate_port = 3110; }));
    EXPECT_FALSE(gate_client(desktop.handle)) << "a port without a control key is no client";
    ASSERT_TRUE(desktop.secrets.set("control-key", "k"));
    const auto ready = gate_client(desktop.handle);
    ASSERT_TRUE(ready);
    // The control key's value does not appear in the base; only the loopback address, the port and
    // the control path do.
    EXPECT_EQ(ready->base, "http://127.0.0.1:3110/__corvane/control");
}

}  // namespace
}  // namespace corvane::desktop
