#include "cli/prompts.hpp"

#include "bytes.hpp"
#include "text.hpp"

#include "json_util.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <iterator>

namespace corvane::cli {

namespace {

// The signals that end the process by default while a hidden question waits. Their
// handler puts the terminal back before the signal takes its usual course, so that
// Ctrl+C at a hidden question never leaves the shell without its echo.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Shared with the signal handler: the terminal and its attributes from before the echo
// went off. The descriptor is published after the attributes are written and withdrawn
// before anything else changes, so the handler never sees half a record.
std::atomic<int> hidden_tty{-1};
static_assert(std::atomic<int>::is_always_lock_free);
termios saved_attributes{};
struct sigaction previous_actions[std::size(kEndingSignals)];
bool handler_installed[std::size(kEndingSignals)];

extern "C" void restore_terminal_and_reraise(int sig) {
    const int saved_errno = errno;
    const int fd = hidden_tty.load();
    if (fd >= 0) ::tcsetattr(fd, TCSANOW, &saved_attributes);
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
        if (kEndingSignals[i] == sig) ::sigaction(sig, &previous_actions[i], nullptr);
    }
    // Blocked while this handler runs: delivered with its previous disposition on return.
    ::raise(sig);
    errno = saved_errno;
}

void install_handlers() {
    struct sigaction action {};
    action.sa_handler = restore_terminal_and_reraise;
    ::sigemptyset(&action.sa_mask);
    for (int sig : kEndingSignals) ::sigaddset(&action.sa_mask, sig);
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
        handler_installed[i] = false;
        if (::sigaction(kEndingSignals[i], nullptr, &previous_actions[i]) != 0) continue;
        // A signal the process ignores cannot end it: nothing to put back for it.
        const bool ignored =
            (previous_actions[i].sa_flags & SA_SIGINFO) == 0 && previous_actions[i].sa_handler == SIG_IGN;
        if (ignored) continue;
        handler_installed[i] = ::sigaction(kEndingSignals[i], &action, nullptr) == 0;
    }
}

void remove_handlers() {
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
        if (handler_installed[i]) ::sigaction(kEndingSignals[i], &previous_actions[i], nullptr);
        handler_installed[i] = false;
    }
}

int set_attributes(int fd, const termios& attrs) {
    int rc;
    do {
        rc = ::tcsetattr(fd, TCSANOW, &attrs);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

class TtyFile {
public:
    TtyFile() {
        do {
            fd_ = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        } while (fd_ < 0 && errno == EINTR);
    }
    ~TtyFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    TtyFile(const TtyFile&) = delete;
    TtyFile& operator=(const TtyFile&) = delete;

    int fd() const noexcept { return fd_; }

private:
    int fd_ = -1;
};

// Switches the local echo off (line editing stays on) for its lifetime. When the
// attributes cannot be read or changed the typing simply stays visible.
class HiddenTyping {
public:
    explicit HiddenTyping(int fd) : fd_(fd) {
        termios attrs{};
        if (::tcgetattr(fd, &attrs) != 0) return;
        saved_attributes = attrs;
        hidden_tty.store(fd);
        install_handlers();
        termios quiet = attrs;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        if (set_attributes(fd, quiet) != 0) {
            hidden_tty.store(-1);
            remove_handlers();
            return;
        }
        active_ = true;
    }

    ~HiddenTyping() {
        if (!active_) return;
        set_attributes(fd_, saved_attributes);
        hidden_tty.store(-1);
        remove_handlers();
        // The Enter that ended the line was not echoed.
        std::cout << '\n' << std::flush;
        std::cout.clear();
    }

    HiddenTyping(const HiddenTyping&) = delete;
    HiddenTyping& operator=(const HiddenTyping&) = delete;

private:
    int fd_;
    bool active_ = false;
};

void write_question(std::string_view text) {
    std::cout << text << ' ' << std::flush;
    // A standard output that cannot be written must not keep the question from being read.
    std::cout.clear();
}

}  // namespace

std::optional<std::string> answer_from_bytes(std::string bytes) {
    if (bytes.empty() || !json_util::is_valid_utf8(bytes)) return std::nullopt;
    while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r')) bytes.pop_back();
    return bytes;
}

std::optional<std::string> read_line(bool hide) {
    const TtyFile tty;
    if (tty.fd() < 0) return std::nullopt;

    std::string bytes;
    bool failed = false;
    {
        std::optional<HiddenTyping> hidden;
        if (hide) hidden.emplace(tty.fd());
        char buffer[8192];
        for (;;) {
            const ssize_t n = ::read(tty.fd(), buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR) continue;
                failed = true;
                break;
            }
            if (n == 0) break;
            const auto* end = static_cast<const char*>(std::memchr(buffer, '\n', static_cast<std::size_t>(n)));
            if (end != nullptr) {
                bytes.append(buffer, static_cast<std::size_t>(end - buffer) + 1);
                break;
            }
            bytes.append(buffer, static_cast<std::size_t>(n));
        }
    }
    if (failed) return std::nullopt;
    return answer_from_bytes(std::move(bytes));
}

std::string_view trim_white(std::string_view text) noexcept { return text::trim_white_space(text); }

bool is_yes(std::string_view answer) {
    // Only Y, E and S lower-case to y, e and s (no other character's full lower-casing
    // gives them), so an ASCII comparison is Unicode's lower-casing here.
    const std::string_view word = trim_white(answer);
    const std::string folded = ascii::lowercase(word);
    return folded == "y" || folded == "yes";
}

void TerminalUi::say(std::string_view text) {
    // Flushed at once, so the lines keep their order with the output of the tools that
    // the verbs run on the same terminal.
    std::cout << text << '\n' << std::flush;
    std::cout.clear();
}

std::optional<std::string> TerminalUi::prompt(std::string_view text) {
    write_question(text);
    return read_line(false);
}

std::optional<std::string> TerminalUi::prompt_hidden(std::string_view text) {
    write_question(text);
    return read_line(true);
}

bool TerminalUi::ask(std::string_view question) {
    std::string line(question);
    line += " [y/N]";
    write_question(line);
    const auto answer = read_line(false);
    return answer.has_value() && is_yes(*answer);
}

}  // namespace corvane::cli
