// The window commands' table: the names the page calls and the arguments it sends, taken
// as JSON exactly as the page sends them.
#include "commands/table.hpp"
#include "desktop_kit.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace corvane::desktop {
namespace {

using nlohmann::json;
using testing::TestDesktop;

// find matches only the exact name. Letter case, hyphens versus underscores and a trailing blank
// all count, and an empty or plugin-style name finds nothing.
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
    // The argument keys in the call's object literal; empty when the call passes no object.
    std::set<std::string> keys;
};

// Reads the page's api.js from the source tree and scans it with two regexes: one for each invoke
// call, one for the keys inside its object.
std::vector<PageCall> page_calls() {
    const std::string api = testkit::read(testkit::source_dir() / "web/src/api.js");
    std::vector<PageCall> calls;
    // Group 1 is the quoted name and group 2 is the text between the braces, empty when there is
    // no object. For example, invoke('open_help', { page }) gives open_help and " page ". Only
    // single-quoted names and objects without inner braces match.
    const std::regex call(R"(invoke\(\s*'([^']*)'\s*(?:,\s*\{([^}]*)\})?\s*\))");
    // A key is an identifier, optionally followed by ": value" up to the next comma or the end. So
    // " id, allow: yes " gives the keys id and allow.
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

// Each page call must name a command in the table, and its keys must equal the declared argument
// names as a set. A key the page sends but the command doesn't declare fails, and so does a key
// the page leaves out.
TEST(CommandTable, EveryCommandThePageCallsTakesTheArgumentsThePageSends) {
    const auto calls = page_calls();
    // If nothing is found, the loop below would check nothing and pass.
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

TEST(CommandTable, ArgumentsAreConvertedStrictly) {
    const ArgCase cases[] = {
        {"a boolean given as a string is refused",
         "awake_set",
         {{"on", "true"}},
         "Command awake_set: the argument on must be true or false."},
        {"a boolean is accepted", "awake_set", {{"on", true}}, std::nullopt},
        {"a missing argument names itself and the command",
         "pairing_decide",
         {{"id", "p1"}},
         "Command pairing_decide is missing the argument allow."},
        {"null counts as missing",
         "sign_in_send_code",
         {{"email", nullptr}},
         "Command sign_in_send_code is missing the argument email."},
        {"a number is not a string",
         "checks_fix",
         {{"id", 7}},
         "Command checks_fix: the argument id must be a string."},
        {"extra keys are ignored", "checks_fix", {{"id", "engine"}, {"extra", 1}}, std::nullopt},
        {"a command without arguments takes any object", "state_get", {{"x", 1}}, std::nullopt},
        {"a non-object has no keys", "open_help", json::array({"page"}),
         "Command open_help is missing the argument page."},
    };
    for (const ArgCase& c : cases) {
        // The result of find is dereferenced unchecked, so every command named in the cases must
        // be in the table.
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
    // The number is refused by the argument check, so open_help's body never runs and the shell's
    // list of opened addresses stays empty.
    const auto answer = desktop.call("open_help", {{"page", 3}});
    ASSERT_FALSE(answer);
    EXPECT_TRUE(desktop.shell.opened().empty());
}

}  // namespace
}  // namespace corvane::desktop
