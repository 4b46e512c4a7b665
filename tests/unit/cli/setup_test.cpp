/*
 * Tests the setup wizard, from its pure helpers to whole step runs. The helpers are checked
 * against tables: step order and numbering, folder choice, linger parsing and the sentences shown.
 * The step runs go through run_steps from the StepRuns fixture. A scripted Ui, an account client
 * that records each call, and a service manager that records restarts sit in place of the real
 * ones. Each run builds a new StepContext over a temporary folder and the fixture's State. The
 * tests then check the state, the files saved, the secrets and the lines said.
 */
#include "cli/commands.hpp"
#include "cli/output.hpp"
#include "cli/prompts.hpp"
#include "cli/qr.hpp"
#include "cli/runtime.hpp"
#include "cli/setup_steps.hpp"
#include "parts.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>

namespace corvane::cli::setup {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;

// Answers questions from a script and records what was asked and how.
class ScriptedUi final : public Ui {
public:
    // Taken from the front; a nullopt entry, like an empty queue, reads as a question with no
    // terminal to answer it.
    std::deque<std::optional<std::string>> answers;
    // Every say, prompt, hidden prompt and question, in order, each prefixed with its kind.
    std::vector<std::string> asked;

    void say(std::string_view text) override { asked.push_back("say:" + std::string(text)); }
    std::optional<std::string> prompt(std::string_view text) override { return next("prompt:", text); }
    std::optional<std::string> prompt_hidden(std::string_view text) override { return next("hidden:", text); }
    // True only when the next answer is exactly "y", with no trimming or case folding.
    bool ask(std::string_view question) override { return next("ask:", question).value_or("") == "y"; }

private:
    // The question is logged before the queue is checked, so one asked after the answers run out
    // still shows in asked.
    std::optional<std::string> next(const std::string& how, std::string_view text) {
        asked.push_back(how + std::string(text));
        if (answers.empty()) return std::nullopt;
        auto answer = answers.front();
        answers.pop_front();
        return answer;
    }
};

// The order of done does not matter, ids must match exactly ("Sign-in" and "sign-in " do not
// count), and the unknown "screen" is ignored. The cases put sign-in and check first and phone
// last.
TEST(Steps, NextIsTheFirstMissingInTableOrder) {
    const struct {
        std::vector<std::string> done;
        std::optional<std::string_view> next;
    } cases[] = {
        {{}, "sign-in"},
        {{"sign-in"}, "check"},
        {{"sign-in", "check", "agent", "projects"}, "install"},
        {{"phone", "awake", "address", "projects", "agent", "install", "check"}, "sign-in"},
        {{"sign-in", "check", "install", "agent", "projects", "address", "awake"}, "phone"},
        {{"sign-in", "check", "install", "agent", "projects", "address", "awake", "phone"}, std::nullopt},
        {{"Sign-in", "sign-in ", "screen"}, "sign-in"},
    };
    for (const auto& c : cases) {
        const auto step = next_step(c.done);
        ASSERT_EQ(step.has_value(), c.next.has_value());
        if (step) {
            EXPECT_EQ(step->id, *c.next);
        }
    }
}

// The number is the step's place in kSteps, not a count of finished steps: with three steps done,
// the next is still step 3, Install, because agent comes later.
TEST(Steps, LineCarriesTheStepsOwnNumber) {
    EXPECT_EQ(step_line(kSteps[0]), "Step 1 of 8 · Sign in");
    EXPECT_EQ(step_line(*next_step({"sign-in", "check", "agent"})), "Step 3 of 8 · Install");
    EXPECT_EQ(step_line(kSteps[7]), "Step 8 of 8 · Connect your phone");
}

// push_unique appends only missing ids and keeps the existing order. mark_signed_in(false) only
// adds sign-in and leaves the duplicate "address". mark_signed_in(true) also drops every
// "address".
TEST(Steps, PushUniqueAndSignIn) {
    std::vector<std::string> done = {"check"};
    push_unique(done, "sign-in");
    push_unique(done, "check");
    push_unique(done, "sign-in");
    EXPECT_EQ(done, (std::vector<std::string>{"check", "sign-in"}));

    State state;
    state.steps_done = {"address", "check", "address", "install"};
    mark_signed_in(state, false);
    EXPECT_EQ(state.steps_done, (std::vector<std::string>{"address", "check", "address", "install", "sign-in"}));
    mark_signed_in(state, true);
    EXPECT_EQ(state.steps_done, (std::vector<std::string>{"check", "install", "sign-in"}));
}

// Answers are trimmed of Unicode white space, an empty answer stays valid, and a missing one
// becomes the kNeedsTerminal error. The asked log shows Question::hidden going to prompt_hidden.
TEST(Ask, TrimsTheAnswerOrNamesTheMissingTerminal) {
    ScriptedUi ui;
    ui.answers = {"  ana@example.com \t", std::string(""), std::nullopt, "\u00a0key\u3000"};
    EXPECT_EQ(ask(ui, Question::visible, "Email:").value(), "ana@example.com");
    EXPECT_EQ(ask(ui, Question::hidden, "API key (Enter to skip):").value(), "");
    const auto none = ask(ui, Question::visible, "Code:");
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().text(), kNeedsTerminal);
    EXPECT_EQ(ask(ui, Question::hidden, "Key:").value(), "key");
    EXPECT_EQ(ui.asked, (std::vector<std::string>{
                            "prompt:Email:", "hidden:API key (Enter to skip):", "prompt:Code:", "hidden:Key:"}));
}

// Given a folder, progress goes to its state.json. A regular file in the folder's place fails with
// the fixed prefix followed by a reason.
TEST(SaveProgress, WritesStateOrSaysWhyNot) {
    TempDir dir;
    State state;
    state.steps_done = {"sign-in"};
    ASSERT_TRUE(save_progress(state, dir.path()).has_value());
    EXPECT_EQ(State::load(dir / "state.json"), state);

    std::ofstream(dir / "file") << "not a folder";
    const auto failed = save_progress(state, dir / "file");
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().text().starts_with("Couldn't save Corvane's progress: ")) << failed.error().text();
    EXPECT_GT(failed.error().text().size(), std::string_view("Couldn't save Corvane's progress: ").size());
}

// An empty answer takes the first candidate, or an empty path when there are none. A decimal
// number from 1 to the candidate count, with an optional plus sign and leading zeros, picks that
// candidate. A zero, a negative or overflowing number, a bare "+", or a bare "~" is taken as a
// relative folder name. "~/" expands against home, or against the current folder when home is
// empty.
TEST(Projects, AnswerNamesAFolder) {
    const std::vector<fs::path> candidates = {"/home/ana/code", "/home/ana/work", "/home/ana/src"};
    const fs::path here = fs::current_path();  // typed relative folders are stored whole
    const struct {
        std::string answer;
        std::vector<fs::path> candidates;
        fs::path home;
        fs::path folder;
    } cases[] = {
        {"", candidates, "/home/ana", "/home/ana/code"},
        {"", {}, "/home/ana", ""},
        {"2", candidates, "/home/ana", "/home/ana/work"},
        {"+3", candidates, "/home/ana", "/home/ana/src"},
        {"03", candidates, "/home/ana", "/home/ana/src"},
        {"0", candidates, "/home/ana", here / "0"},
        {"4", candidates, "/home/ana", here / "4"},
        {"1", {}, "/home/ana", here / "1"},
        {"-1", candidates, "/home/ana", here / "-1"},
        {"+", candidates, "/home/ana", here / "+"},
        {"99999999999999999999999", candidates, "/home/ana", here / "99999999999999999999999"},
        {"~/projects", candidates, "/home/ana", "/home/ana/projects"},
        {"~/projects", candidates, "", here / "projects"},
        {"code/mine", candidates, "/home/ana", here / "code/mine"},
        {"~", candidates, "/home/ana", here / "~"},
        {"/srv/code", candidates, "/home/ana", "/srv/code"},
    };
    for (const auto& c : cases) EXPECT_EQ(chosen_folder(c.answer, c.candidates, c.home), c.folder) << c.answer;
}

// The count is printed as given, with no singular form: "1 projects".
TEST(Projects, Lines) {
    EXPECT_EQ(candidate_line(2, "/home/ana/code", 7), "2. /home/ana/code (7 projects)");
    EXPECT_EQ(projects_done_line(1, "/home/ana/code"), "✓ Your phone will see the 1 projects in /home/ana/code.");
}

// A line must begin exactly with "Linger=yes", though trailing spaces and a carriage return may
// follow. Only the first Linger line counts, and the value is case-sensitive.
TEST(Awake, LingerLine) {
    const struct {
        std::string output;
        bool on;
    } cases[] = {
        {"Linger=yes\n", true},           {"Linger=yes", true},
        {"  Linger=yes \r\n", false},  // the line must begin with the name
        {"Linger=yes \r\n", true},        {"Linger=no\n", false},
        {"Name=ana\nLinger=yes\n", true}, {"Linger=no\nLinger=yes\n", false},
        {"Linger=YES\n", false},          {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(linger_is_on(c.output), c.on) << c.output;
}

// Names are joined with "and" however many there are, and the verb stays "isn't".
TEST(Awake, Sentences) {
    EXPECT_EQ(not_running_sentence({"helper"}), "The helper isn't running. Run corvane doctor to fix it.");
    EXPECT_EQ(not_running_sentence({"helper", "connector"}),
              "The helper and connector isn't running. Run corvane doctor to fix it.");
    EXPECT_EQ(not_running_sentence({"engine", "helper", "connector"}),
              "The engine and helper and connector isn't running. Run corvane doctor to fix it.");
    EXPECT_EQ(sudo_failed_to_start("No such file or directory", "ana"),
              "Couldn't run sudo: No such file or directory. Ask an administrator to run `loginctl enable-linger "
              "ana`.");
    EXPECT_EQ(
        linger_refused("ana"),
        "Couldn't turn on lingering. Run `sudo loginctl enable-linger ana` yourself, then `corvane setup` again.");
    EXPECT_EQ(progress_line("Creating your address"), "  Creating your address");
}

// ---- the steps, with stand-ins for the account service and the units ----

class FakeAccount final : public platform::AccountClient {
public:
    std::vector<std::string> calls;
    // When false, verify fails with invalid_code, so sign-in stops before any token is stored.
    bool code_right = true;

    Status send_code(std::string_view email) override {
        calls.push_back("send_code " + std::string(email));
        return {};
    }
    // Each call is logged with the email, code and computer name it received, which lets tests
    // check the trimmed values.
    Result<platform::SignIn> verify(std::string_view email, std::string_view code, std::string_view computer) override {
        calls.push_back("verify " + std::string(email) + " " + std::string(code) + " " + std::string(computer));
        if (!code_right) return std::unexpected(platform::invalid_code());
        return platform::SignIn{"tok-1", "dev-1", {7, std::string(email), "ana"}};
    }
    // Always fails, so any step that tries to register this computer stops with that error.
    Result<platform::Registration> register_computer(std::string_view, const platform::RegisterBody&) override {
        return std::unexpected(platform::unreachable("not here"));
    }
    Status update_ports(std::string_view, std::string_view, std::uint16_t, std::optional<std::uint16_t>) override {
        return {};
    }
    Result<platform::Probe> probe(std::string_view, std::string_view) override { return platform::Probe{}; }
    Status heartbeat(std::string_view, std::string_view, const platform::TextMap&, const platform::TextMap&) override {
        return {};
    }
    Status delete_computer(std::string_view, std::string_view) override { return {}; }
    Status delete_device(std::string_view, std::string_view) override { return {}; }
};

// Every unit reports itself active, and each restart is recorded by label.
class FakeServices final : public services::ServiceManager {
public:
    std::vector<std::string> restarted;
    Status install_unit(const services::ServiceUnit&) override { return {}; }
    Status install_autostart(std::string_view, const fs::path&) override { return {}; }
    Status restart(std::string_view label) override {
        restarted.emplace_back(label);
        return {};
    }
    bool is_active(std::string_view) override { return true; }
    bool autostart_exists(std::string_view) override { return false; }
    Status remove(std::string_view) override { return {}; }
};

class StepRuns : public ::testing::Test {
protected:
    TempDir dir;
    FakeAccount account;
    FakeServices units;
    // Lives under the data folder, which context() creates before each step run.
    SecretsFile secrets{dir / "data/secrets.json"};
    ScriptedUi ui;
    State state;
    // Each key handed to the agent check, in order; nullopt means none was given.
    std::vector<std::optional<std::string>> agent_keys;
    int agent_failures = 0;

    StepContext context() {
        fs::create_directories(dir / "data");
        return StepContext{
            .home = dir / "home",
            .name = "Ana's laptop",
            .account = account,
            .services = units,
            .secrets = secrets,
            .data = dir / "data",
            .agent_test = [this](const fs::path&, const std::optional<std::string>& key) -> Status {
                agent_keys.push_back(key);
                // Post-decrement: with agent_failures at 1, the first check fails and the second
                // passes; at 3, three checks in a row fail.
                if (agent_failures-- > 0) return fail("Invalid API key");
                return {};
            },
        };
    }

    // Runs one step to completion with a new context over the fixture's shared state and Ui.
    Status step(std::string_view id) { return block_on(run_steps(id, context(), state, ui)); }

    // Only the lines passed to say, with the "say:" prefix removed.
    std::vector<std::string> said() const {
        std::vector<std::string> out;
        for (const auto& line : ui.asked) {
            if (line.starts_with("say:")) out.push_back(line.substr(4));
        }
        return out;
    }
};

// The first email has no @ so it is asked again; the email and code are trimmed before reaching
// the account service, and progress is saved to data/state.json.
TEST_F(StepRuns, SignInAsksUntilTheEmailHasAnAtSign) {
    ui.answers = {"ana.example.com", " ana@example.com ", " 123456 "};
    ASSERT_TRUE(step("sign-in").has_value());
    EXPECT_EQ(account.calls,
              (std::vector<std::string>{"send_code ana@example.com", "verify ana@example.com 123456 Ana's laptop"}));
    EXPECT_EQ(said(), (std::vector<std::string>{
                          "Sign in with the email you use for Corvane.", "That doesn't look like an email address.",
                          "We sent a 6-digit code to ana@example.com.", "✓ Signed in as ana@example.com."}));
    EXPECT_EQ(secrets.get("platform-token"), "tok-1");
    const State saved = State::load(dir / "data/state.json");
    EXPECT_EQ(saved.email, "ana@example.com");
    EXPECT_EQ(saved.handle, "ana");
    EXPECT_EQ(saved.device_id, "dev-1");
    EXPECT_EQ(saved.steps_done, std::vector<std::string>{"sign-in"});
}

// A data folder that can't be written: the step says so, naming the folder, before it asks
// for anything or the account service hears of this computer.
TEST_F(StepRuns, SignInBeforeAFolderThatCantBeWrittenAsksAndSendsNothing) {
    fs::create_directories(dir / "data");
    // Sets the answers, but expects the step to fail on the unwritable folder before asking for
    // anything or calling the account service.
    testkit::on_read_only_mount(dir / "data", [&] {
        ui.answers = {"ana@example.com", "123456"};
        const auto signed_in = step("sign-in");
        ASSERT_FALSE(signed_in.has_value());
        EXPECT_EQ(signed_in.error().text(), "Corvane can't write in its folder " + (dir / "data").string() +
                                                ": Read-only file system. Make that folder yours and writable, "
                                                "then try again.");
        EXPECT_TRUE(account.calls.empty());
        EXPECT_TRUE(ui.asked.empty());
    });
}

TEST_F(StepRuns, SignInAfterASignOutMakesTheAddressAgain) {
    state.steps_done = {"check", "address", "install"};
    fs::create_directories(dir / "data");
    // A gate file marked signed_out makes sign-in drop the address step, matching
    // mark_signed_in(state, true) above.
    std::ofstream(dir / "data/gate.json") << R"({"paused": false, "signed_out": true, "keep_awake": true})";
    ui.answers = {"ana@example.com", "123456"};
    ASSERT_TRUE(step("sign-in").has_value());
    EXPECT_EQ(state.steps_done, (std::vector<std::string>{"check", "install", "sign-in"}));
}

TEST_F(StepRuns, SignInFailuresEndTheStep) {
    account.code_right = false;
    ui.answers = {"ana@example.com", "000000"};
    const auto wrong = step("sign-in");
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().text(), platform::invalid_code().text());
    EXPECT_FALSE(secrets.get("platform-token").has_value());

    // With no answers left, the first prompt fails with kNeedsTerminal; an id not in the table
    // fails by naming it.
    ui.answers = {};
    EXPECT_EQ(step("sign-in").error().text(), kNeedsTerminal);
    EXPECT_EQ(step("screen").error().text(), "Unknown step: screen");
}

// Step 3 of a build that still has the tree's placeholder digests: what the build lacks and
// what to run, not a download to try again, and nothing said of downloading.
TEST_F(StepRuns, InstallWithPlaceholderDigestsSaysTheBuildIsNotPinned) {
    const std::string download =
        R"({"version": "v1", "url": "https://127.0.0.1:9/part", "sha256": ")" + std::string(64, '0') + R"("})";
    const std::string entry = R"({"node": )" + download + R"(, "connector": )" + download +
                              R"(, "engine": {"name": "e", "version": "1"}, "viewer": {"name": "v", "version": "1"}})";
    // The manifest gives both linux platforms the same entry, and the environment variable points
    // the install step at this file.
    std::ofstream(dir / "parts.json") << R"({"linux-x64": )" + entry + R"(, "linux-arm64": )" + entry + "}";
    testkit::EnvOverride env;
    env.set("CORVANE_PARTS_MANIFEST", (dir / "parts.json").string());

    const auto installed = step("install");
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error().text(), parts::unpinned("Node").text());
    EXPECT_NE(installed.error().text().find("scripts/pin-part-digests.sh"), std::string::npos);
    ASSERT_EQ(said().size(), 1u);
    EXPECT_TRUE(said()[0].starts_with("Corvane brings its own copy of everything it needs")) << said()[0];
    // A failed install records no step.
    EXPECT_TRUE(state.steps_done.empty());
}

TEST_F(StepRuns, AgentTriesThreeTimesAndKeepsTheKeyTyped) {
    fs::create_directories(dir / "home/.local/bin");
    std::ofstream(dir / "home/.local/bin/claude") << "#!/bin/sh\n";
    agent_failures = 1;
    // The typed key is trimmed and used. After the first check fails, the prompt changes to "Enter
    // keeps the saved one", and the empty answer reuses "sk-typed".
    ui.answers = {"  sk-typed  ", ""};
    ASSERT_TRUE(step("agent").has_value());
    EXPECT_EQ(agent_keys, (std::vector<std::optional<std::string>>{"sk-typed", "sk-typed"}));
    EXPECT_EQ(ui.asked[1], "hidden:API key (Enter to skip):");
    EXPECT_EQ(ui.asked[4], "hidden:API key (Enter keeps the saved one):");
    const auto lines = said();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "✗ Invalid API key"), 1);
    EXPECT_EQ(lines.back(), "✓ The coding agent answered.");
    EXPECT_TRUE(state.has_step("agent"));

    // Three failures in a row end the step with the sign-in advice and leave agent unmarked.
    agent_failures = 3;
    ui.answers = {"", "", ""};
    state.steps_done.clear();
    const auto failed_step = step("agent");
    ASSERT_FALSE(failed_step.has_value());
    EXPECT_EQ(failed_step.error().text(),
              "The coding agent didn't answer. Sign it in once in this terminal or check the API key, then run corvane "
              "setup again.");
    EXPECT_FALSE(state.has_step("agent"));
}

TEST_F(StepRuns, ProjectsOffersFoldersByRepositoriesAndAsksAgainForMissingOnes) {
    for (const auto* repo : {"home/Code/a/.git", "home/Projects/b/.git", "home/Projects/c/.git"}) {
        fs::create_directories(dir / repo);
    }
    // Folders are listed by how many .git repositories they hold, most first. "~/nowhere" does not
    // exist, so the step asks again, and "2" then picks the second folder, Code.
    ui.answers = {"~/nowhere", "2"};
    ASSERT_TRUE(step("projects").has_value());
    const std::vector<std::string> expected = {
        "Which folder holds your projects? Your phone sees the projects inside it.",
        "1. " + (dir / "home/Projects").string() + " (2 projects)",
        "2. " + (dir / "home/Code").string() + " (1 projects)",
        "That folder doesn't exist. Type its full path.",
        "✓ Your phone will see the 1 projects in " + (dir / "home/Code").string() + ".",
    };
    EXPECT_EQ(said(), expected);
    EXPECT_EQ(state.projects_dir, dir / "home/Code");
    EXPECT_TRUE(units.restarted.empty()) << "no address yet, no engine to restart";

    // Once the address step is done, changing the folder restarts the engine unit; the empty
    // answer picks the first candidate, Projects.
    state.steps_done.push_back("address");
    ui.answers = {""};
    ASSERT_TRUE(step("projects").has_value());
    EXPECT_EQ(state.projects_dir, dir / "home/Projects");
    EXPECT_EQ(units.restarted, std::vector<std::string>{services::unit_labels().engine});
}

TEST_F(StepRuns, PhoneNeedsAnAddressAndTheHelper) {
    // Without a hostname the step stops first on the address; with one, it stops on the missing
    // helper.
    EXPECT_EQ(step("phone").error().text(), "This computer has no address yet.");
    state.hostname = "ana.example.net";
    EXPECT_EQ(step("phone").error().text(), "The helper isn't set up yet. Run corvane doctor.");
}

}  // namespace
}  // namespace corvane::cli::setup
