/*
 * Runs TerminalUi's prompts in child processes on a fresh pseudo-terminal. The tests drive each
 * child by writing keys to the master side, then check three things: what appeared there, the
 * answer the child sent back through a pipe, and the terminal attributes it left behind. Every
 * test waits for the prompt text before typing, so keys never arrive before the prompt reads them.
 * It reaps the child before reading its answer or final screen. The text helpers
 * answer_from_bytes, is_yes and trim_white are checked directly against tables.
 */
#include "cli/prompts.hpp"

#include "bytes.hpp"

#include <cstring>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace corvane::cli {
namespace {

using namespace std::chrono_literals;

// Guards against a hang, not a measure of speed.
constexpr auto kPatience = 20s;

// ASSERT_TRUE only returns from this helper, so a failed write marks the test failed but the
// caller goes on.
void write_all(int fd, std::string_view text) {
    const Status written = bytes::write_all(fd, text);
    ASSERT_TRUE(written) << written.error().text();
}

// Blocks until every write end of the pipe is closed, then returns all it got; EINTR is retried
// rather than taken as the end.
std::string read_all(int fd) {
    std::string out;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

// A function run in a child process on a fresh pseudo-terminal. The child is a session
// leader; with `controlling` the terminal is its controlling terminal (what /dev/tty
// opens), and standard input is the terminal unless `input` is given, in which case it
// is a pipe holding those bytes. The function's answer comes back through a pipe.
class TerminalChild {
public:
    // The terminal's attributes are captured before the fork, so tests can compare them with
    // whatever the child leaves behind.
    TerminalChild(std::function<std::string()> body, bool controlling, std::optional<std::string> input = {}) {
        if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
        ::tcgetattr(slave_, &initial_);
        // O_CLOEXEC keeps these pipe ends out of any program the child might exec; dup2 clears the
        // flag on the copies made as 0, 1 and 2.
        int result[2];
        if (::pipe2(result, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        int in[2] = {-1, -1};
        if (input && ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        // The input bytes are written and the write end closed before the fork, so the child reads
        // exactly these bytes and then end of file.
        if (input) {
            write_all(in[1], *input);
            ::close(in[1]);
        }
        // Flushing before the fork stops buffered output from being written twice, once by each
        // process.
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            // Resets whatever dispositions were inherited, so these signals end the child the way
            // they would end a plain process; the signal test relies on that.
            for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::signal(sig, SIG_DFL);
            // A zero core limit keeps SIGQUIT, whose default action dumps core, from leaving core
            // files behind.
            const rlimit no_core{0, 0};
            ::setrlimit(RLIMIT_CORE, &no_core);
            ::setsid();
            // setsid left the child in a new session with no controlling terminal; TIOCSCTTY makes
            // the slave that terminal, so Ctrl+C typed on the master raises SIGINT in the child.
            if (controlling) ::ioctl(slave_, TIOCSCTTY, 0);
            ::dup2(input ? in[0] : slave_, 0);
            ::dup2(slave_, 1);
            ::dup2(slave_, 2);
            // Runs in the child, where anything the body prints goes to the terminal and only its
            // return value goes to the pipe; _exit then skips the test runner's own exit handlers
            // in this forked copy.
            const std::string answer = body();
            std::fflush(nullptr);
            (void)!::write(result[1], answer.data(), answer.size());
            ::_exit(0);
        }
        ::close(result[1]);
        // The parent closed its write end just before this, so read_all sees end of file once the
        // child's copy closes on exit.
        result_ = result[0];
        // Either -1 or the read end of the input pipe, kept open so unread_input can see what the
        // child left unread.
        stdin_ = in[0];
    }

    // A test that stops on a failed assertion would otherwise leave the child waiting at its
    // prompt forever.
    ~TerminalChild() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        for (int fd : {master_, slave_, result_, stdin_}) {
            if (fd >= 0) ::close(fd);
        }
    }

    // The destructor closes descriptors and kills the child, so a copy would do both twice.
    TerminalChild(const TerminalChild&) = delete;
    TerminalChild& operator=(const TerminalChild&) = delete;

    // Reads what the child shows until `text` appears; false if it never does.
    bool wait_for_screen(std::string_view text) {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (screen_.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            pollfd p{master_, POLLIN, 0};
            // Polls in 50 ms slices so the deadline is checked even while the child prints
            // nothing.
            if (::poll(&p, 1, 50) <= 0) continue;
            char buffer[1024];
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n > 0) screen_.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }

    // Everything shown so far, without waiting for more.
    const std::string& screen() {
        // A zero timeout makes this drain only what is already buffered on the master.
        for (;;) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0) return screen_;
            char buffer[1024];
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n <= 0) return screen_;
            screen_.append(buffer, static_cast<std::size_t>(n));
        }
    }

    // The parent's copy of the slave refers to the same terminal, so it sees the settings the
    // child changed.
    termios attributes() const {
        termios now{};
        ::tcgetattr(slave_, &now);
        return now;
    }
    bool echo_on() const { return (attributes().c_lflag & ECHO) != 0; }
    const termios& initial() const { return initial_; }

    // Waits until the child has switched the echo off; false if it never does.
    bool wait_for_hidden_typing() const {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (echo_on()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    // Bytes written to the master pass through the line discipline as keyboard input, so "\x03"
    // raises SIGINT when the terminal has ISIG set.
    void type(std::string_view keys) { write_all(master_, keys); }
    void signal(int sig) const { ::kill(pid_, sig); }

    // The wait status once the child has ended.
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
        screen();
        return status;
    }

    // Reads until end of file; call it after wait(), or it blocks until the child closes the pipe.
    std::string answer() const { return read_all(result_); }
    // What is left unread in the pipe that was the child's standard input.
    std::string unread_input() const { return stdin_ >= 0 ? read_all(stdin_) : std::string(); }

private:
    int master_ = -1;
    int slave_ = -1;
    int result_ = -1;
    int stdin_ = -1;
    pid_t pid_ = -1;
    bool reaped_ = false;
    termios initial_{};
    // Everything read from the master so far; later reads only append to it.
    std::string screen_;
};

// Keeps a missing answer ("none") distinct from an empty one ("answer:").
std::string encode(const std::optional<std::string>& answer) { return answer ? "answer:" + *answer : "none"; }

// Types only after the echo is off, then expects the typed key to be returned but never shown, and
// the local flags restored exactly.
TEST(TerminalUi, HiddenPromptShowsNothingTypedAndPutsTheEchoBack) {
    TerminalChild child([] { return encode(TerminalUi().prompt_hidden("API key:")); }, true);
    ASSERT_TRUE(child.wait_for_screen("API key: "));
    ASSERT_TRUE(child.wait_for_hidden_typing());
    child.type("s3cret key\n");
    const int status = child.wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(child.answer(), "answer:s3cret key");
    // The prompt, then the line feed that stands in for the unechoed Enter.
    EXPECT_EQ(child.screen(), "API key: \r\n");
    EXPECT_TRUE(child.echo_on());
    // Only c_lflag is compared, which holds ECHO and the other local-mode bits the prompt may
    // change.
    EXPECT_EQ(child.attributes().c_lflag, child.initial().c_lflag);
}

TEST(TerminalUi, EndingSignalAtHiddenPromptLeavesTheEchoOn) {
    const struct {
        const char* how;
        std::optional<std::string> keys;  // typed at the terminal, else sent with kill
        int sig;
    } cases[] = {
        {"Ctrl+C", "\x03", SIGINT},
        {"Ctrl+\\", "\x1c", SIGQUIT},
        {"kill -TERM", std::nullopt, SIGTERM},
        {"kill -HUP", std::nullopt, SIGHUP},
    };
    // Each case gets a fresh child and terminal, so one case's leftover settings cannot hide a
    // failure in the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        TerminalChild child([] { return encode(TerminalUi().prompt_hidden("API key:")); }, true);
        ASSERT_TRUE(child.wait_for_screen("API key: "));
        ASSERT_TRUE(child.wait_for_hidden_typing());
        // Typed while the echo is off; the last check below expects it never to reach the screen.
        child.type("half typed");
        if (c.keys) {
            child.type(*c.keys);
        } else {
            child.signal(c.sig);
        }
        const int status = child.wait();
        // The signal still ends the process as it would have without the prompt.
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), c.sig);
        EXPECT_TRUE(child.echo_on());
        EXPECT_EQ(child.attributes().c_lflag, child.initial().c_lflag);
        EXPECT_EQ(child.screen().find("half typed"), std::string::npos);
    }
}

// The cases expect the line editor to stay active (two DEL keys erase "bc"), an empty line to
// count as an answer, Ctrl+D on an empty line to give none, and bytes that are not UTF-8 to give
// none as well.
TEST(TerminalUi, VisiblePromptAnswers) {
    const struct {
        const char* keys;
        std::string answer;
    } cases[] = {
        {"ana@example.com\n", "answer:ana@example.com"},
        {"\n", "answer:"},
        {"two  words  \n", "answer:two  words  "},
        {"\x04", "none"},                // Ctrl+D on an empty line
        {"abc\x7f\x7fz\n", "answer:az"}, // line editing stays on
        {"\xff\xfe\n", "none"},          // not UTF-8
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        TerminalChild child([] { return encode(TerminalUi().prompt("Email:")); }, true);
        ASSERT_TRUE(child.wait_for_screen("Email: "));
        child.type(c.keys);
        ASSERT_TRUE(WIFEXITED(child.wait()));
        EXPECT_EQ(child.answer(), c.answer);
    }
}

// Only trimmed "y" or "yes" in any case counts as agreement; an empty line, other words and Ctrl+D
// all count as no.
TEST(TerminalUi, AskShowsTheHintAndTakesOnlyYes) {
    const struct {
        const char* keys;
        bool yes;
    } cases[] = {
        {"Yes\n", true}, {"  y \n", true},  {"YES\n", true}, {" n\n", false},
        {"\n", false},   {"yess\n", false}, {"\x04", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        TerminalChild child(
            [] { return std::string(TerminalUi().ask("Remove Corvane from this computer?") ? "yes" : "no"); }, true);
        ASSERT_TRUE(child.wait_for_screen("Remove Corvane from this computer? [y/N] "));
        child.type(c.keys);
        ASSERT_TRUE(WIFEXITED(child.wait()));
        EXPECT_EQ(child.answer(), c.yes ? "yes" : "no");
    }
}

// Standard input is a pipe holding "no\n", but the answer typed at the terminal wins and the pipe
// is left unread.
TEST(TerminalUi, ReadsTheTerminalNotStandardInput) {
    TerminalChild child([] { return std::string(TerminalUi().ask("Allow?") ? "yes" : "no"); }, true,
                        std::string("no\n"));
    ASSERT_TRUE(child.wait_for_screen("Allow? [y/N] "));
    child.type("y\n");
    ASSERT_TRUE(WIFEXITED(child.wait()));
    EXPECT_EQ(child.answer(), "yes");
    EXPECT_EQ(child.unread_input(), "no\n");
}

// Without a controlling terminal, every prompt gives no answer and ask gives no, even though
// standard input holds "yes\n".
TEST(TerminalUi, WithoutATerminalNothingIsAnsweredOrRead) {
    TerminalChild child(
        [] {
            TerminalUi ui;
            return encode(ui.prompt("Email:")) + "|" + encode(ui.prompt_hidden("Key:")) + "|" +
                   (ui.ask("Allow?") ? "yes" : "no");
        },
        false, std::string("yes\n"));
    ASSERT_TRUE(WIFEXITED(child.wait()));
    EXPECT_EQ(child.answer(), "none|none|no");
    EXPECT_EQ(child.unread_input(), "yes\n");
}

// As seen on the master, the line ends in "\r\n".
TEST(TerminalUi, SayWritesALine) {
    TerminalChild child(
        [] {
            TerminalUi().say("Step 1 of 8 · Sign in");
            return std::string();
        },
        true);
    ASSERT_TRUE(WIFEXITED(child.wait()));
    EXPECT_EQ(child.screen(), "Step 1 of 8 · Sign in\r\n");
}

// Empty input gives no answer and input without a line feed still counts; spaces and an inner
// carriage return survive, and invalid or truncated UTF-8 gives no answer.
TEST(Answers, FromTheBytesRead) {
    const struct {
        std::string bytes;
        std::optional<std::string> answer;
    } cases[] = {
        {"", std::nullopt},       {"abc", "abc"},  // the input ended without a line feed
        {"abc\n", "abc"},         {"abc  \r\n", "abc  "},
        {"a\rb\n", "a\rb"},       {"\n", ""},
        {"\r\n\r\n", ""},         {"caf\xc3\xa9\n", "caf\xc3\xa9"},
        {"\xff\n", std::nullopt}, {"caf\xc3\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(answer_from_bytes(c.bytes), c.answer) << c.bytes;
}

// White space is trimmed in the Unicode sense, so a no-break space, an em space and an ideographic
// space all go; the rest must be y or yes in any case.
TEST(Answers, YesIsYOrYesAnyCaseTrimmed) {
    const struct {
        std::string answer;
        bool yes;
    } cases[] = {
        {"y", true},
        {"Y", true},
        {"yes", true},
        {"YES", true},
        {"Yes", true},
        {" y ", true},
        {"\tyes\r", true},
        {"\u00a0yes\u2003", true},
        {"\u3000Y\u205f", true},
        {"", false},
        {" ", false},
        {"n", false},
        {"ye", false},
        {"yes please", false},
        {"oui", false},
        {"yess", false},
        {"y y", false},
        {"\u200byes", false},  // a zero-width space is not white space
    };
    for (const auto& c : cases) EXPECT_EQ(is_yes(c.answer), c.yes) << c.answer;
}

// The line and paragraph separators and NEL count as white space; é is left alone.
TEST(Answers, TrimWhiteKeepsInnerSpace) {
    EXPECT_EQ(trim_white("  a b  "), "a b");
    EXPECT_EQ(trim_white("\u2028\u2029x\u0085"), "x");
    EXPECT_EQ(trim_white("\u00e9"), "\u00e9");
    EXPECT_EQ(trim_white(" \t\n"), "");
}

}  // namespace
}  // namespace corvane::cli
