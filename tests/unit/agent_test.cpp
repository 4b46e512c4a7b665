#include "agent.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testkit::EnvOverride;
using testkit::TempDir;

using testkit::write;

using testkit::read;

// True when an agent program exists at either of two fixed system paths, outside any home folder a
// test controls.
bool agent_outside_home() { return fs::exists("/opt/homebrew/bin/claude") || fs::exists("/usr/local/bin/claude"); }

// install_failed puts its reason after a colon and a space, and timed_out names 90 seconds as
// fixed text.
TEST(Agent, ErrorTexts) {
    EXPECT_TRUE(agent::kInstallScriptUrl.starts_with("https://"));
    EXPECT_TRUE(agent::kInstallScriptUrl.ends_with("/install.sh"));
    EXPECT_EQ(Error("The agent said no.").text(), "The agent said no.");
    EXPECT_EQ(agent::timed_out().text(), "The coding agent didn't answer within 90 seconds.");
    EXPECT_EQ(agent::install_failed("disk full").text(), "Couldn't install the coding agent: disk full");
}

TEST(Agent, LastErrorLine) {
    struct Case {
        const char* output;
        const char* line;
    };
    // Trailing blank and whitespace-only lines are skipped and the chosen line is trimmed. With
    // "a\r\nb\r\n" the carriage returns do not count, so the result is "b". Empty or all-blank
    // output falls back to the generic text.
    const Case cases[] = {
        {"first\n  No space left on device  \n\n   \n", "No space left on device"},
        {"only line", "only line"},
        {"a\r\nb\r\n", "b"},
        {"bad \xff byte\n", "bad \xEF\xBF\xBD byte"},
        {"", "The coding agent didn't answer correctly."},
        {"\n \t\n\n", "The coding agent didn't answer correctly."},
    };
    for (const auto& c : cases) EXPECT_EQ(agent::last_error_line(c.output), c.line) << c.output;
}

// locate checks only home/.local/bin/claude. Anything there counts, even a folder, and a link
// counts only while its target exists. A program found only on the search path is not reported.
TEST(Agent, LocateLooksInTheHomeFolderFirst) {
    if (agent_outside_home()) GTEST_SKIP() << "a coding agent is installed system-wide on this machine";
    struct Case {
        const char* name;
        void (*arrange)(const fs::path& home);
        bool found;
    };
    const Case cases[] = {
        {"a program", [](const fs::path& home) { write(home / ".local/bin/claude", "#!/bin/sh\n"); }, true},
        {"a folder counts", [](const fs::path& home) { fs::create_directories(home / ".local/bin/claude"); }, true},
        {"a link to a program",
         [](const fs::path& home) {
             write(home / "real-claude", "");
             fs::create_directories(home / ".local/bin");
             fs::create_symlink(home / "real-claude", home / ".local/bin/claude");
         },
         true},
        {"a dangling link",
         [](const fs::path& home) {
             fs::create_directories(home / ".local/bin");
             fs::create_symlink(home / "gone", home / ".local/bin/claude");
         },
         false},
        {"only on the search path", [](const fs::path& home) { write(home / "bin/claude", ""); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        c.arrange(home.path());
        EnvOverride env;
        // home/bin comes first on PATH, so in the last case a program sits where a PATH search
        // would find it; locate must still say nothing.
        env.set("PATH", (home / "bin").string() + ":/usr/bin:/bin");
        const auto found = agent::locate(home.path());
        if (c.found) EXPECT_EQ(found, home / ".local/bin/claude");
        else EXPECT_EQ(found, std::nullopt);
    }
}

// With an empty home, the joined path stays relative, so the answer is ".local/bin/claude", found
// against the current working folder.
TEST(Agent, LocateWithoutAHomeIsRelativeToTheWorkingFolder) {
    if (agent_outside_home()) GTEST_SKIP() << "a coding agent is installed system-wide on this machine";
    TempDir dir;
    write(dir / ".local/bin/claude", "");
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    const auto found = agent::locate(fs::path{});
    // The working folder is restored before any expectation runs, so a failure does not leave the
    // process inside a folder that TempDir later removes.
    fs::current_path(before);
    EXPECT_EQ(found, fs::path(".local/bin/claude"));
}

// A stand-in for curl, first on PATH: it serves the script named by FAKE_SCRIPT to the
// -o file, fails like a 404, or stops halfway like a cut connection.
constexpr const char* kFakeCurl = R"(#!/bin/sh
printf '%s\n' "$*" >> "$FAKE_CURL_LOG"
out=""; url=""
while [ $# -gt 0 ]; do
  case "$1" in
    -o) out="$2"; shift 2 ;;
    -*) shift ;;
    *) url="$1"; shift ;;
  esac
done
case "$FAKE_CURL_MODE" in
  fail) echo "curl: (22) The requested URL returned error: 404" >&2; exit 22 ;;
  partial) head -n 1 "$FAKE_SCRIPT" > "$out"; echo "curl: (18) transfer closed with outstanding read data remaining" >&2; exit 18 ;;
  *) cat "$FAKE_SCRIPT" > "$out" ;;
esac
)";

// install downloads the script with curl into a new folder under TMPDIR, runs it, then looks for
// the agent under HOME. Here curl is the fake above, and HOME and TMPDIR point into the case's own
// folder.
TEST(Agent, InstallRunsTheDownloadedScript) {
    if (agent_outside_home()) GTEST_SKIP() << "a coding agent is installed system-wide on this machine";
    struct Case {
        const char* name;
        const char* curl_mode;
        std::string script;
        std::optional<std::string> installed;  // where the agent is expected, under home
        std::string failure;                   // the error text otherwise
    };
    // The first script exits 9 if it can read a line, which proves install gives it empty standard
    // input. stat -c %a on the script's own folder records that folder's mode. The failing case
    // expects its last non-blank error line, trimmed.
    const Case cases[] = {
        {"the script installs the agent", "serve",
         "set -e\nread -r line && echo 'stdin was not empty' >&2 && exit 9\n"
         "mkdir -p \"$HOME/.local/bin\"\ntouch \"$HOME/.local/bin/claude\"\n"
         "stat -c %a \"$(dirname \"$0\")\" > \"$HOME/scratch-mode\"\necho installed\n",
         ".local/bin/claude", ""},
        {"the script fails: its last non-blank error line", "serve",
         "echo progress\necho 'step one' >&2\necho '  No space left on device  ' >&2\nprintf '\\n   \\n' >&2\nexit 3\n",
         std::nullopt, "Couldn't install the coding agent: No space left on device"},
        {"the script fails silently", "serve", "exit 1\n", std::nullopt,
         "Couldn't install the coding agent: The coding agent didn't answer correctly."},
        {"the agent lands only on the search path", "serve", "mkdir -p \"$HOME/bin\" && touch \"$HOME/bin/claude\"\n",
         std::nullopt, "Couldn't install the coding agent: it finished but the agent wasn't found"},
        {"the download fails", "fail", "touch \"$HOME/ran\"\n", std::nullopt,
         "Couldn't install the coding agent: curl: (22) The requested URL returned error: 404"},
        {"the download is cut off: no part of the script runs", "partial",
         "touch \"$HOME/ran\"\nrm -rf \"$HOME/precious\"\n", std::nullopt,
         "Couldn't install the coding agent: curl: (18) transfer closed with outstanding read data remaining"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path home = dir / "home";
        const fs::path tmp = dir / "tmp";
        fs::create_directories(home / "precious");
        fs::create_directories(tmp);
        write(dir / "stand-ins/curl", kFakeCurl);
        // owner_all makes the fake curl executable by its owner.
        fs::permissions(dir / "stand-ins/curl", fs::perms::owner_all);
        write(dir / "install.sh", c.script);

        EnvOverride env;
        env.set("HOME", home.string())
            .set("TMPDIR", tmp.string())
            .set("PATH", (dir / "stand-ins").string() + ":" + (home / "bin").string() + ":/usr/bin:/bin")
            .set("FAKE_CURL_LOG", (dir / "curl.log").string())
            .set("FAKE_CURL_MODE", c.curl_mode)
            .set("FAKE_SCRIPT", (dir / "install.sh").string());
        const auto result = agent::install();

        if (c.installed) {
            ASSERT_TRUE(result.has_value()) << result.error().text();
            EXPECT_EQ(*result, home / *c.installed);
            // "700" means only the owner may read, write or enter the folder the script ran from.
            EXPECT_EQ(read(home / "scratch-mode"), "700\n") << "the script waits in a private folder";
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_TRUE(result.error().text().starts_with("Couldn't install the coding agent: "));
            EXPECT_EQ(result.error().text(), c.failure);
        }
        // One download, failing on HTTP errors, into a file of its own before anything runs.
        const std::string log = read(dir / "curl.log");
        // The fake logs its arguments joined by spaces, so the line reads "-fsSL -o
        // <tmp>/corvane-agent-.../install.sh <url>". The -f flag makes curl fail on HTTP errors
        // instead of saving the error page.
        EXPECT_TRUE(log.starts_with("-fsSL -o " + (tmp / "corvane-agent-").string())) << log;
        EXPECT_TRUE(log.ends_with("/install.sh " + std::string(agent::kInstallScriptUrl) + "\n")) << log;
        // Exactly one log line means curl ran once.
        EXPECT_EQ(std::ranges::count(log, '\n'), 1);
        // Both download-failure scripts would create "ran" if run. In the partial case the
        // truncated file's first line is exactly that touch, so its absence shows nothing from a
        // failed download ran.
        EXPECT_FALSE(fs::exists(home / "ran"));
        EXPECT_TRUE(fs::exists(home / "precious"));
        // The temporary folder must be empty after every case, whether install succeeded or
        // failed.
        EXPECT_EQ(fs::directory_iterator(tmp), fs::directory_iterator()) << "the downloaded script is removed";
    }
}

// A stand-in agent: records its arguments, the key it was given and whether anything came
// on standard input, then does what the case says.
std::string stand_in_agent(const fs::path& dir, const std::string& body) {
    // ${ANTHROPIC_API_KEY-unset} substitutes "unset" only when the variable is missing, not when
    // it is empty. The stdin file is written only if a line could be read. The arguments land one
    // per line.
    return "#!/bin/sh\n"
           "printf '%s\\n' \"$@\" > '" +
           (dir / "args").string() +
           "'\n"
           "printf '%s' \"${ANTHROPIC_API_KEY-unset}\" > '" +
           (dir / "key").string() +
           "'\n"
           "if read -r line; then echo yes > '" +
           (dir / "stdin").string() + "'; fi\n" + body;
}

TEST(Agent, TestJudgesTheAnswer) {
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::string> key;
        std::optional<std::string> failure;  // nothing: the agent answered
    };
    // Whitespace around the JSON is accepted, and plain text or a non-string result counts as no
    // reply. A wrong reply is reported by its first line: "Hello there\nfriend" gives "Hello
    // there". On a failed exit, the first non-blank error line, trimmed, wins over the reply; the
    // API-key line beats "second". When error output is blank, the trimmed reply is used instead.
    const Case cases[] = {
        {"OK inside the reply", "echo '{\"type\":\"result\",\"result\":\"OK.\"}'\n", "sk-test", std::nullopt},
        {"JSON around blank lines", "printf '\\n  {\"result\": \"Sure: OK\"}  \\n'\n", std::nullopt, std::nullopt},
        {"a wrong word", "echo '{\"result\":\"Hello there\\\\nfriend\"}'\n", std::nullopt, "Hello there"},
        {"ok in lower case", "echo '{\"result\":\"ok\"}'\n", std::nullopt, "ok"},
        {"OK as plain text is no reply", "echo OK\n", std::nullopt, "The coding agent didn't answer correctly."},
        {"result that is not text", "echo '{\"result\":[\"OK\"]}'\n", std::nullopt,
         "The coding agent didn't answer correctly."},
        {"OK but a failed exit: the error output wins",
         "echo '{\"result\":\"OK\"}'\nprintf '\\n   \\n  Invalid API key \\302\\267 Please run /login  \\nsecond\\n' "
         ">&2\nexit 1\n",
         "sk-bad", "Invalid API key · Please run /login"},
        {"a failed exit with a reply and blank error output",
         "echo '{\"result\":\"\\\\n  Credit balance is too low\\\\n\"}'\necho '   ' >&2\nexit 1\n", std::nullopt,
         "Credit balance is too low"},
        {"a silent failure", "exit 1\n", std::nullopt, "The coding agent didn't answer correctly."},
        {"bytes that are not UTF-8", "printf 'bad \\377 byte\\n' >&2\nexit 2\n", std::nullopt, "bad \xEF\xBF\xBD byte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write(dir / "claude", stand_in_agent(dir.path(), c.body));
        fs::permissions(dir / "claude", fs::perms::owner_all);
        EnvOverride env;
        // The inherited value shows whether test passes the environment through when no key is
        // given.
        env.set("ANTHROPIC_API_KEY", "inherited");

        const auto result = agent::test(dir / "claude", c.key);
        if (!c.failure) {
            EXPECT_TRUE(result.has_value()) << result.error().text();
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().kind(), ErrorKind::failed);
            EXPECT_EQ(result.error().text(), *c.failure);
        }
        // The arguments are the same in every case: the prompt after -p, then a request for JSON
        // output.
        EXPECT_EQ(read(dir / "args"), "-p\nReply with the single word OK\n--output-format\njson\n");
        // Without a key of its own the agent keeps what the environment already holds.
        EXPECT_EQ(read(dir / "key"), c.key.value_or("inherited"));
        EXPECT_FALSE(fs::exists(dir / "stdin")) << "standard input is empty";
    }
}

// When the program cannot start, the error still has kind failed, but its text is not the generic
// fallback.
TEST(Agent, TestOfAProgramThatCannotStart) {
    TempDir dir;
    const auto missing = agent::test(dir / "claude", std::nullopt);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), ErrorKind::failed);
    EXPECT_FALSE(missing.error().text().empty());
    EXPECT_NE(missing.error().text(), "The coding agent didn't answer correctly.");
}

// The reply searched for "OK" by each rule. The terminal's is the one above; the desktop's
// upper-cases first, and what full Unicode upper-casing makes of each reply is checked
// against Python's str.upper, a complete implementation of those rules.
TEST(Agent, TheDesktopsRuleFindsOkInTheUpperCasedReplyAndTheTerminalsAsWritten) {
    // exact means "OK" appears in the reply as written. any_case means it appears after full
    // Unicode upper-casing: "ß" becomes "SS" and the text still holds "ok".
    struct Case {
        const char* name;
        std::string reply;
        bool exact;
        bool any_case;
    };
    const Case cases[] = {
        {"OK", "OK", true, true},
        {"ok in lower case", "ok", false, true},
        {"Ok and a full stop", "Ok.", false, true},
        {"oK", "oK", false, true},
        {"inside a longer word", "bookkeeping", false, true},
        {"after other letters", "\u00e9ok", false, true},
        {"no such word", "Hello", false, false},
        {"the empty reply", "", false, false},
        {"o and k apart", "o k", false, false},
        {"a mark between o and k", "o\u0301k", false, false},
        {"the Kelvin sign stays itself", "o\u212a", false, false},
        {"full-width letters upper-case to full-width letters", "\uff4f\uff4b", false, false},
        {"small capitals have no upper case", "\u1d0f\u1d0b", false, false},
        {"the sharp s upper-cases to SS", "\u00dfok", false, true},
    };
    nlohmann::json replies = nlohmann::json::array();
    for (const auto& c : cases) replies.push_back(c.reply);
    // python3 prints one digit per reply, in case order, followed by a newline; hence the size
    // check of cases + 1.
    const auto reference = testkit::run(
        {"python3", "-c",
         "import json, sys; print(''.join('1' if 'OK' in r.upper() else '0' for r in json.loads(sys.argv[1])))",
         replies.dump()});
    ASSERT_EQ(reference.exit_code, 0) << reference.err;
    ASSERT_EQ(reference.out.size(), std::size(cases) + 1) << reference.out;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        // The any_case column is first checked against python3 itself, so the expectations for
        // says_ok are not guesses.
        EXPECT_EQ(reference.out[i] == '1', c.any_case) << c.name << ": the table disagrees with str.upper";
        EXPECT_EQ(agent::says_ok(c.reply, agent::OkRule::exact), c.exact) << c.name;
        EXPECT_EQ(agent::says_ok(c.reply, agent::OkRule::any_case), c.any_case) << c.name;
    }
}

// The desktop's rule rests on one fact of the Unicode tables: no character but o, O, k and K
// upper-cases to a text holding O or K.
TEST(Agent, OnlyFourCharactersUpperCaseToATextHoldingOOrK) {
    // Every code point outside the surrogate range is upper-cased; those whose result holds O or K
    // are printed in code-point order.
    const auto found = testkit::run({"python3", "-c",
                                     "print(''.join(chr(c) for c in range(0x110000) if not 0xd800 <= c < 0xe000 "
                                     "and ('O' in chr(c).upper() or 'K' in chr(c).upper())))"});
    ASSERT_EQ(found.exit_code, 0) << found.err;
    EXPECT_EQ(found.out, "KOko\n");
}

// judge_answer takes the exit code, standard output, error output and rule. "ok" passes any_case
// but fails exact, which reports the reply text. A non-zero exit fails even a passing reply, and
// with empty error output the reply is reported.
TEST(Agent, TheDesktopsRulePassesALowerCaseAnswerThatTheTerminalsRefuses) {
    const std::string out = "{\"result\":\"ok\"}\n";
    EXPECT_TRUE(agent::judge_answer(0, out, "", agent::OkRule::any_case).has_value());
    EXPECT_EQ(agent::judge_answer(0, out, "", agent::OkRule::exact).error().text(), "ok");
    EXPECT_EQ(agent::judge_answer(1, out, "", agent::OkRule::any_case).error().text(), "ok");
}

// Signal 0 only tests whether the process exists. If that call fails, the process counts as gone.
bool process_gone(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    // A killed process that nobody reaped yet is a zombie: it runs no more.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The state letter sits two characters after the last ")", past the space that follows the
    // command name. rfind is used because the name itself may contain ")". An unreadable stat file
    // gives npos and counts as gone.
    const auto end = text.rfind(')');
    return end == std::string::npos || text.substr(end + 2, 1) == "Z";
}

// test_within runs the same check with a 500 ms limit. The error still equals timed_out, whose
// text names the 90-second kAnswerLimit whatever limit was used.
TEST(Agent, TestGivesUpOnAHangingAgentAndEndsEverythingItStarted) {
    EXPECT_EQ(agent::kAnswerLimit, std::chrono::seconds(90));
    TempDir dir;
    // The agent starts a helper of its own that would outlive it, then never answers.
    write(dir / "claude", stand_in_agent(dir.path(), "sleep 300 &\necho $! > '" + (dir / "helper.pid").string() +
                                                         "'\nexec sleep 300\n"));
    fs::permissions(dir / "claude", fs::perms::owner_all);

    const auto result = agent::test_within(dir / "claude", std::nullopt, std::chrono::milliseconds(500));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), agent::timed_out());
    EXPECT_EQ(result.error().text(), "The coding agent didn't answer within 90 seconds.");

    const pid_t helper = std::stoi(read(dir / "helper.pid"));
    bool gone = false;
    // The helper is polled up to 200 times, 50 ms apart, giving it about ten seconds to end.
    for (int look = 0; look < 200 && !gone; ++look) {
        gone = process_gone(helper);
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(gone) << "the agent's helper " << helper << " still runs";
    // A helper that survived is killed here so it does not outlive the test run.
    if (!gone) ::kill(helper, SIGKILL);
}

}  // namespace
}  // namespace corvane
