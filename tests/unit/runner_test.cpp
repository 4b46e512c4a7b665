/*
 * Tests `corvane run <mode> <data>`, which starts the engine (a node script), the connector or the
 * gate. For each child the runner builds the argument list and environment from state.json,
 * secrets.json and the inherited environment. The end-to-end tests put a recording script where
 * the program is expected. They start the binary with an exact environment and two stray open
 * descriptors, then compare what the recorder wrote with the expected arguments, environment and
 * descriptors. Other tests check exit codes and messages for unknown modes and failed starts, and
 * call runner::engine_command directly where no process is needed.
 */
#include "gate/runner.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;

// The tail every expected engine PATH ends with; the inherited PATH is replaced, never extended.
constexpr const char* kSystemPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin:/snap/bin";
// Relative to <data>/engine; node receives it as its first argument, followed by "start".
constexpr const char* kEngineScript = "node_modules/@cloudcli-ai/cloudcli/dist-server/server/modules/cli/cli.js";

using testkit::write;

using testkit::read;

// A program that records what it was started with beside itself: its arguments, the
// environment it received from exec (its own initial block) and the descriptors a child
// of it inherits.
void write_recorder(const fs::path& program) {
    // The files land beside the program, so each test reads them from wherever it placed the
    // recorder. The "recorder ran" line lets the caller confirm that this script is what ran.
    write(program,
          "#!/bin/sh\n"
          "dir=$(dirname \"$0\")\n"
          "printf '%s\\n' \"$@\" > \"$dir/seen-args\"\n"
          "cat /proc/$$/environ > \"$dir/seen-env\"\n"
          "ls /proc/self/fd | sort -n | tr '\\n' ' ' > \"$dir/seen-fds\"\n"
          "echo recorder ran\n");
    // The owner execute bit is what lets the runner exec the script directly.
    fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// Splits the NUL-separated /proc environ text into a map. An entry without '=' maps to an empty
// value. A trailing NUL ends the loop because start then reaches the text's size. Duplicates are
// flagged because the map would otherwise hide them.
std::map<std::string, std::string> read_environ(const fs::path& file) {
    std::map<std::string, std::string> env;
    const std::string text = read(file);
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        const std::string entry = text.substr(start, end - start);
        const auto eq = entry.find('=');
        EXPECT_FALSE(env.contains(entry.substr(0, eq))) << "twice in the environment: " << entry;
        env[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
        start = end + 1;
    }
    return env;
}

// Runs `corvane run <mode> <data>` with exactly `env` as its environment and with two
// descriptors open that are not marked close-on-exec.
testkit::RunResult run_service(const std::string& mode, const std::string& data,
                               const std::map<std::string, std::string>& env,
                               std::optional<fs::path> cwd = std::nullopt) {
    // The inner shell opens descriptors 7 and 9 without close-on-exec, then execs env -i, which
    // starts corvane with only the given NAME=value pairs. The trailing "sh" fills $0 so the rest
    // arrive as "$@".
    std::vector<std::string> argv = {"sh", "-c", "exec 7</dev/null 9>/dev/null; exec env -i \"$@\"", "sh"};
    for (const auto& [name, value] : env) argv.push_back(name + "=" + value);
    argv.push_back(testkit::corvane_bin().string());
    argv.push_back("run");
    argv.push_back(mode);
    argv.push_back(data);
    testkit::RunOptions options;
    options.cwd = cwd;
    return testkit::run(argv, options);
}

// The expected environments assume no agent exists in these system folders, so the engine test is
// skipped when one does.
bool agent_outside_home() { return fs::exists("/opt/homebrew/bin/claude") || fs::exists("/usr/local/bin/claude"); }

struct EngineCase {
    const char* name;
    std::string state;                    // state.json, none when empty
    std::string secrets;                  // secrets.json, none when empty
    bool agent_in_home;                   // put a claude in <home>/.local/bin
    std::map<std::string, std::string> inherited;
    // "@node" and "@home" are placeholders that expand replaces with this case's folders.
    std::map<std::string, std::string> expected_added;  // beyond HOME and the inherited ones kept
    std::vector<std::string> expected_gone;              // inherited names that must not arrive
};

TEST(Runner, EngineStartsWithExactlyItsEnvironment) {
    if (agent_outside_home()) GTEST_SKIP() << "a coding agent is installed system-wide on this machine";
    // Case one shows the defaults: port 3101, WORKSPACES_ROOT as home, and an inherited agent path
    // and key passed through. Case two lets state.json override the inherited SERVER_PORT=1, lets
    // the stored key replace the inherited one, adds the home agent to PATH, and keeps the tunnel
    // token out. Case three keeps an explicitly empty projects folder empty instead of falling
    // back to home. Case four drops the sign-in switches but keeps the unrelated API_KEY.
    const EngineCase cases[] = {
        {"no state, no secrets, no agent",
         "",
         "",
         false,
         {{"KEEP", "me"},
          {"PATH", "/opt/x"},
          {"CLAUDE_CLI_PATH", "/inherited/claude"},
          {"ANTHROPIC_API_KEY", "inherited"}},
         {{"SERVER_PORT", "3101"},
          {"WORKSPACES_ROOT", "@home"},
          {"PATH", "@node:" + std::string(kSystemPath)},
          {"CLAUDE_CLI_PATH", "/inherited/claude"},
          {"ANTHROPIC_API_KEY", "inherited"}},
         {}},
        {"port, projects folder, agent and key",
         R"({"engine_port": 4000, "projects_dir": "/home/u/code"})",
         R"({"agent-api-key": "sk-stored", "tunnel-token": "not-for-the-engine"})",
         true,
         {{"KEEP", "me"}, {"HOST", "0.0.0.0"}, {"SERVER_PORT", "1"}, {"ANTHROPIC_API_KEY", "inherited"}},
         {{"SERVER_PORT", "4000"},
          {"WORKSPACES_ROOT", "/home/u/code"},
          {"PATH", "@node:@home/.local/bin:" + std::string(kSystemPath)},
          {"CLAUDE_CLI_PATH", "@home/.local/bin/claude"},
          {"ANTHROPIC_API_KEY", "sk-stored"}},
         {"TUNNEL_TOKEN"}},
        {"an empty projects folder stays empty",
         R"({"projects_dir": ""})",
         "",
         false,
         {},
         {{"SERVER_PORT", "3101"}, {"WORKSPACES_ROOT", ""}, {"PATH", "@node:" + std::string(kSystemPath)}},
         {}},
        {"variables that switch the engine's own sign-in off are not passed on",
         "",
         "",
         false,
         {{"VITE_IS_PLATFORM", "true"}, {"JWT_SECRET", "known-to-someone"}, {"API_KEY", "kept"}},
         {{"SERVER_PORT", "3101"},
          {"WORKSPACES_ROOT", "@home"},
          {"PATH", "@node:" + std::string(kSystemPath)},
          {"API_KEY", "kept"}},
         {"VITE_IS_PLATFORM", "JWT_SECRET"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path data = dir / "data";
        const fs::path home = dir / "home";
        fs::create_directories(home);
        const fs::path node_dir = data / "runtime/node/bin";
        write_recorder(node_dir / "node");
        if (!c.state.empty()) write(data / "state.json", c.state);
        if (!c.secrets.empty()) write(data / "secrets.json", c.secrets);
        // An empty file at <home>/.local/bin/claude is enough for that folder to join PATH and for
        // CLAUDE_CLI_PATH to point at it.
        if (c.agent_in_home) write(home / ".local/bin/claude", "");

        std::map<std::string, std::string> given = c.inherited;
        given["HOME"] = home.string();
        // The data folder on the command line wins over the environment's.
        given["CORVANE_DATA_DIR"] = (dir / "elsewhere").string();
        const auto result = run_service("engine", data.string(), given);
        ASSERT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.out, "recorder ran\n");

        EXPECT_EQ(read(node_dir / "seen-args"), (data / "engine" / kEngineScript).string() + "\nstart\n");
        // Descriptor 3 is the one ls opens to read the folder, so 7 and 9 from run_service must
        // not have reached the child.
        EXPECT_EQ(read(node_dir / "seen-fds"), "0 1 2 3 ") << "only the standard descriptors are inherited";

        // Replaces every occurrence of each placeholder; "@node:@home/.local/bin:…" becomes
        // "<data>/runtime/node/bin:<home>/.local/bin:…".
        auto expand = [&](std::string text) {
            for (auto [token, value] :
                 {std::pair<std::string, std::string>{"@node", node_dir.string()}, {"@home", home.string()}}) {
                for (auto at = text.find(token); at != std::string::npos; at = text.find(token))
                    text.replace(at, token.size(), value);
            }
            return text;
        };
        std::map<std::string, std::string> expected = given;
        for (const auto& name : c.expected_gone) expected.erase(name);
        expected["HOST"] = "127.0.0.1";
        expected["DATABASE_PATH"] = (data / "engine/auth.db").string();
        for (const auto& [name, value] : c.expected_added) expected[name] = expand(value);
        EXPECT_EQ(read_environ(node_dir / "seen-env"), expected);
    }
}

TEST(Runner, ConnectorStartsWithItsToken) {
    struct Case {
        const char* name;
        std::string secrets;
        std::map<std::string, std::string> inherited;
        std::optional<std::string> token;  // TUNNEL_TOKEN as the connector sees it
    };
    // A stored token overrides an inherited one. Secrets without a token leave the inherited value
    // alone. With neither, no TUNNEL_TOKEN is set at all.
    const Case cases[] = {
        {"token from the secrets file", R"({"tunnel-token": "tok-1"})", {{"TUNNEL_TOKEN", "inherited"}}, "tok-1"},
        {"no token stored: an inherited one passes through",
         R"({"control-key": "k"})",
         {{"TUNNEL_TOKEN", "inherited"}},
         "inherited"},
        {"no secrets file, nothing inherited", "", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path data = dir / "data";
        write_recorder(data / "connector/cloudflared");
        if (!c.secrets.empty()) write(data / "secrets.json", c.secrets);
        auto given = c.inherited;
        given["PATH"] = "/usr/bin:/bin";
        given["VITE_IS_PLATFORM"] = "true";  // none of the connector's business: passed on as it is
        const auto result = run_service("connector", data.string(), given);
        ASSERT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(read(data / "connector/seen-args"), "tunnel\n--no-autoupdate\nrun\n");
        EXPECT_EQ(read(data / "connector/seen-fds"), "0 1 2 3 ");
        auto expected = given;
        // The connector's environment is exactly what it was given, with only TUNNEL_TOKEN
        // possibly changed.
        if (c.token) expected["TUNNEL_TOKEN"] = *c.token;
        EXPECT_EQ(read_environ(data / "connector/seen-env"), expected);
    }
}

TEST(Runner, ARelativeDataFolderIsUsedAsGiven) {
    TempDir dir;
    write_recorder(dir / "data/runtime/node/bin/node");
    // The relative "data" is resolved against cwd by the child, and the nonexistent HOME
    // contributes no agent folder.
    const auto result = run_service("engine", "data", {{"HOME", "/nonexistent-home"}}, dir.path());
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const auto env = read_environ(dir / "data/runtime/node/bin/seen-env");
    // The relative data folder is not made absolute before it goes into paths.
    EXPECT_EQ(env.at("DATABASE_PATH"), "data/engine/auth.db");
    EXPECT_EQ(env.at("PATH"), "data/runtime/node/bin:" + std::string(kSystemPath));
    EXPECT_EQ(read(dir / "data/runtime/node/bin/seen-args"), "data/engine/" + std::string(kEngineScript) + "\nstart\n");
}

TEST(Runner, UnknownModesAndFailedStarts) {
    TempDir dir;
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const std::string data = (dir / "data").string();
    // Mode names are case-sensitive, and an unknown mode reports exit 2 even without a data
    // argument. An empty or missing mode is unknown too. A known mode whose program is missing
    // fails with 1 and the errno text. Extra arguments after the data folder are ignored.
    const Case cases[] = {
        {{"run", "Gate", data}, 2, "Unknown service: Gate\n"},
        {{"run", "web"}, 2, "Unknown service: web\n"},
        {{"run", "", data}, 2, "Unknown service: \n"},
        {{"run"}, 2, "Unknown service: \n"},
        {{"run", "engine", data}, 1, "Couldn't start engine: No such file or directory\n"},
        {{"run", "connector", data, "ignored"}, 1, "Couldn't start connector: No such file or directory\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {testkit::corvane_bin().string()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(testing::PrintToString(c.args));
        const auto result = testkit::run(argv);
        EXPECT_EQ(result.exit_code, c.status);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.out, "");
    }
}

TEST(Runner, AProgramThatCannotBeExecutedIsReported) {
    TempDir dir;
    const fs::path data = dir / "data";
    write(data / "connector/cloudflared", "#!/bin/sh\n");
    // Without an execute bit, the exec fails with EACCES, which is reported through its errno
    // text.
    fs::permissions(data / "connector/cloudflared", fs::perms::owner_read | fs::perms::owner_write);
    const auto result = testkit::run({testkit::corvane_bin().string(), "run", "connector", data.string()});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "Couldn't start connector: Permission denied\n");
}

TEST(Runner, AGateThatEndsWithAnErrorIsReported) {
    TempDir dir;  // no secrets at all: the gate cannot come up
    const auto result = testkit::run({testkit::corvane_bin().string(), "run", "gate", (dir / "data").string()});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_TRUE(result.err.starts_with("The gate stopped: ")) << result.err;
    // The message must be a single line: its only newline is the last character.
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "one line: " << result.err;
}

TEST(Runner, EngineCommandWithoutAHomeFolder) {
    runner::Inputs inputs;
    inputs.data_dir = "/d";
    inputs.inherited = {{"WORKSPACES_ROOT", "/inherited"}};
    // Without HOME in the inherited environment, WORKSPACES_ROOT is set empty, replacing the
    // inherited /inherited. The program path and argv[0] are both built from data_dir.
    const auto command = runner::engine_command(inputs);
    EXPECT_EQ(command.program, fs::path("/d/runtime/node/bin/node"));
    EXPECT_EQ(command.argv.front(), "/d/runtime/node/bin/node");
    EXPECT_NE(std::ranges::find(command.env, std::string("WORKSPACES_ROOT=")), command.env.end());
}

TEST(Runner, PathFoldersThatAreNotUtf8AreReplaced) {
    runner::Inputs inputs;
    inputs.data_dir = "/d\xff";
    const auto command = runner::engine_command(inputs);
    // Invalid bytes are replaced in PATH only; DATABASE_PATH below keeps the raw 0xff byte, so the
    // database location is unchanged.
    EXPECT_NE(std::ranges::find(command.env, "PATH=/d\xEF\xBF\xBD/runtime/node/bin:" + std::string(kSystemPath)),
              command.env.end());
    EXPECT_NE(std::ranges::find(command.env, std::string("DATABASE_PATH=/d\xff/engine/auth.db")), command.env.end());
}

}  // namespace
}  // namespace corvane
