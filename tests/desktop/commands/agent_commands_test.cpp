// The agent step's commands, called by name as the page calls them, with a stand-in for
// the coding agent at the place its installer leaves it and a stand-in for curl that
// serves the installer.
#include "agent.hpp"
#include "commands/bodies.hpp"
#include "desktop_kit.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

namespace corvane::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::TestDesktop;
using testkit::read;
using testkit::write;

void write_program(const fs::path& file, const std::string& body) {
    write(file, "#!/bin/sh\n" + body);
    fs::permissions(file, fs::perms(0755));
}

class AgentCommands : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("HOME", home.string()).unset("ANTHROPIC_API_KEY");
        fs::create_directories(home);
        if (fs::exists("/usr/local/bin/claude") || fs::exists("/opt/homebrew/bin/claude")) {
            GTEST_SKIP() << "this machine has a coding agent of its own";
        }
    }
    void TearDown() override { commands::agent_answer_limit = agent::kAnswerLimit; }

    // The agent: the script's body, after it has noted its arguments and its key.
    void agent(const std::string& body) {
        write_program(program, "printf '%s\\n' \"$@\" > '" + (desktop.dir / "args").string() + "'\n" +
                                   "printf '%s' \"${ANTHROPIC_API_KEY-unset}\" > '" + (desktop.dir / "key").string() +
                                   "'\n" + body);
    }

    std::string steps() { return desktop.call("state_get")->at("steps_done").dump(); }

    TestDesktop desktop;
    fs::path home = desktop.dir / "home";
    fs::path program = home / ".local/bin/claude";
    testkit::EnvOverride env;
};

TEST_F(AgentCommands, StatusTellsWhetherTheAgentIsThereAndAKeyIsStored) {
    auto status = desktop.call("agent_status");
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(status->dump(), R"({"installed":false,"path":null,"has_key":false})");

    agent("exit 0\n");
    ASSERT_TRUE(desktop.call("agent_save_key", {{"key", "sk-1"}}));
    status = desktop.call("agent_status");
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(status->dump(), R"({"installed":true,"path":)" + json(program.string()).dump() + R"(,"has_key":true})");
}

TEST_F(AgentCommands, TheKeyIsStoredTrimmedAndForgottenWhenBlank) {
    ASSERT_TRUE(desktop.call("agent_save_key", {{"key", " \t sk-ant-1\u00a0\n"}}));
    EXPECT_EQ(desktop.secrets.get("agent-api-key"), "sk-ant-1");
    ASSERT_TRUE(desktop.call("agent_save_key", {{"key", "   "}}));
    EXPECT_FALSE(desktop.secrets.get("agent-api-key"));
    EXPECT_FALSE(desktop.call("agent_status")->at("has_key").get<bool>());
    // Forgetting a key that is not there is no failure either.
    EXPECT_TRUE(desktop.call("agent_save_key", {{"key", ""}}));
}

TEST_F(AgentCommands, AKeyThatCannotBeSavedGivesTheStoresSentence) {
    // The data folder is a file: nothing can be written inside it.
    std::filesystem::remove_all(desktop.dir / "data");
    write(desktop.dir / "data", "not a folder");
    const auto saved = desktop.call("agent_save_key", {{"key", "sk-1"}});
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().text().starts_with("Could not save a secret: ")) << saved.error().text();
}

TEST_F(AgentCommands, TestWithoutAnAgentAsksForTheInstallation) {
    const auto tested = desktop.call("agent_test");
    ASSERT_FALSE(tested);
    EXPECT_EQ(tested.error().text(), "Install the coding agent first.");
    EXPECT_EQ(steps(), "[]");
}

TEST_F(AgentCommands, APassedTestRecordsTheStepOnceAndHandsOverTheKey) {
    agent("echo '{\"type\":\"result\",\"result\":\"OK.\"}'\n");
    ASSERT_TRUE(desktop.call("agent_save_key", {{"key", "  sk-ant-2  "}}));
    const auto tested = desktop.call("agent_test");
    ASSERT_TRUE(tested) << tested.error().text();
    EXPECT_TRUE(tested->is_null());
    EXPECT_EQ(read(desktop.dir / "args"), "-p\nReply with the single word OK\n--output-format\njson\n");
    EXPECT_EQ(read(desktop.dir / "key"), "sk-ant-2");
    ASSERT_TRUE(desktop.call("agent_test"));
    EXPECT_EQ(steps(), R"(["agent"])");
    EXPECT_EQ(read(desktop.dir / "data/state.json").find("\"agent\"") != std::string::npos, true);
}

TEST_F(AgentCommands, TheDesktopTakesOkInAnyCaseAnywhereInTheAnswer) {
    // The terminal's setup would refuse every one of these: it looks for "OK" as written.
    for (const char* answer : {"ok", "Okay.", "Sure, ok!", "bookkeeping"}) {
        agent("echo '{\"result\":\"" + std::string(answer) + "\"}'\n");
        const auto tested = desktop.call("agent_test");
        EXPECT_TRUE(tested) << answer << ": " << tested.error().text();
    }
    EXPECT_EQ(steps(), R"(["agent"])");
    agent("echo '{\"result\":\"o k\"}'\n");
    const auto tested = desktop.call("agent_test");
    ASSERT_FALSE(tested);
    EXPECT_EQ(tested.error().text(), "o k");
}

TEST_F(AgentCommands, WithoutAStoredKeyTheAgentSeesTheProgramsOwnEnvironment) {
    env.set("ANTHROPIC_API_KEY", "from-the-session");
    agent("echo '{\"result\":\"OK\"}'\n");
    ASSERT_TRUE(desktop.call("agent_test"));
    EXPECT_EQ(read(desktop.dir / "key"), "from-the-session");
}

struct FailureCase {
    const char* what;
    const char* body;
    const char* sentence;
};

TEST_F(AgentCommands, AFailedTestGivesTheAgentsOwnLineAndRecordsNothing) {
    const FailureCase cases[] = {
        {"a failed exit with an error line",
         "echo '{\"result\":\"OK\"}'\nprintf '\\n  Invalid API key  \\r\\nmore\\n' >&2\nexit 1\n", "Invalid API key"},
        {"a failed exit saying nothing but OK", "echo '{\"result\":\"OK\"}'\nexit 1\n", "OK"},
        {"a silent agent", "exit 0\n", "The coding agent didn't answer correctly."},
        {"an answer that is not JSON", "echo OK\n", "The coding agent didn't answer correctly."},
        {"blank error lines leave the answer text", "echo '{\"result\":\"Please sign in\"}'\nprintf '\\n \\n' >&2\n",
         "Please sign in"},
    };
    for (const FailureCase& c : cases) {
        agent(c.body);
        const auto tested = desktop.call("agent_test");
        ASSERT_FALSE(tested) << c.what;
        EXPECT_EQ(tested.error().text(), c.sentence) << c.what;
    }
    EXPECT_EQ(steps(), "[]");
}

TEST_F(AgentCommands, AnAgentPastTheLimitIsStoppedWithTheLimitsSentence) {
    commands::agent_answer_limit = 300ms;
    agent("sleep 30\necho '{\"result\":\"OK\"}'\n");
    const auto started = std::chrono::steady_clock::now();
    const auto tested = desktop.call("agent_test");
    ASSERT_FALSE(tested);
    EXPECT_EQ(tested.error().text(), "The coding agent didn't answer within 90 seconds.");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);  // killed, not waited for
    EXPECT_EQ(steps(), "[]");
}

TEST_F(AgentCommands, APassedTestWhoseStepCannotBeSavedSaysWhy) {
    agent("echo '{\"result\":\"OK\"}'\n");
    fs::create_directories(desktop.dir / "data" / "state.json");
    const auto tested = desktop.call("agent_test");
    ASSERT_FALSE(tested);
    EXPECT_FALSE(tested.error().text().empty());
    // The step stays in memory, as every failed save leaves it.
    std::lock_guard lock(desktop.app.state_lock);
    EXPECT_TRUE(desktop.app.state.has_step("agent"));
}

class AgentInstall : public AgentCommands {
protected:
    void SetUp() override {
        AgentCommands::SetUp();
        // curl stand-in: writes the installer the test chose to the -o file, or fails.
        const fs::path bin = desktop.dir / "bin";
        write_program(bin / "curl",
                      "while [ $# -gt 0 ]; do\n"
                      "  if [ \"$1\" = -o ]; then out=$2; shift; fi; shift\n"
                      "done\n"
                      "if [ -f '" +
                          (desktop.dir / "installer").string() +
                          "' ]; then\n"
                          "  cp '" +
                          (desktop.dir / "installer").string() +
                          "' \"$out\"; exit 0\n"
                          "fi\n"
                          "echo 'curl: (6) Could not resolve host: claude.ai' >&2; exit 6\n");
        const char* path = std::getenv("PATH");
        env.set("PATH", bin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
    }
};

TEST_F(AgentInstall, AnInstallerThatLeavesTheAgentSucceeds) {
    write(desktop.dir / "installer",
          "mkdir -p \"$HOME/.local/bin\"\nprintf '#!/bin/sh\\n' > \"$HOME/.local/bin/claude\"\n");
    const auto installed = desktop.call("agent_install");
    ASSERT_TRUE(installed) << installed.error().text();
    EXPECT_TRUE(installed->is_null());
    EXPECT_TRUE(desktop.call("agent_status")->at("installed").get<bool>());
    EXPECT_EQ(steps(), "[]");  // installing is not the step; the test is
}

TEST_F(AgentInstall, FailuresNameWhatWentWrong) {
    auto installed = desktop.call("agent_install");
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().text(),
              "Couldn't install the coding agent: curl: (6) Could not resolve host: claude.ai");

    write(desktop.dir / "installer", "true\n");
    installed = desktop.call("agent_install");
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().text(), "Couldn't install the coding agent: it finished but the agent wasn't found");

    write(desktop.dir / "installer", "echo 'unsupported system' >&2\nexit 3\n");
    installed = desktop.call("agent_install");
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().text(), "Couldn't install the coding agent: unsupported system");
}

}  // namespace
}  // namespace corvane::desktop
