#include "process.hpp"

#include "json_util.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

extern char** environ;

namespace corvane::process {
namespace {

class Pipe {
public:
    Pipe() {
        if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
    }
    ~Pipe() {
        close_read();
        close_write();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    bool ok() const noexcept { return fds_[0] >= 0; }
    int read_end() const noexcept { return fds_[0]; }
    int write_end() const noexcept { return fds_[1]; }
    void close_read() noexcept {
        if (fds_[0] >= 0) ::close(fds_[0]);
        fds_[0] = -1;
    }
    void close_write() noexcept {
        if (fds_[1] >= 0) ::close(fds_[1]);
        fds_[1] = -1;
    }

private:
    int fds_[2] = {-1, -1};
};

class SpawnActions {
public:
    SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() noexcept { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
public:
    SpawnAttributes() { ::posix_spawnattr_init(&attributes_); }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() noexcept { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

std::vector<std::string> environment_for(const Options& options) {
    std::map<std::string, std::string> env;
    if (!options.clear_env) env = current_environment();
    for (const auto& name : options.unset_env) env.erase(name);
    for (const auto& [name, value] : options.set_env) env[name] = value;
    std::vector<std::string> table;
    table.reserve(env.size());
    for (const auto& [name, value] : env) table.push_back(name + "=" + value);
    return table;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

void kill_group(pid_t pid) noexcept {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

using Clock = std::chrono::steady_clock;

// The three pipes between the parent and the child; each side keeps only its own ends.
struct Pipes {
    Pipe in, out, err;

    bool ok() const noexcept { return in.ok() && out.ok() && err.ok(); }
    bool open() const noexcept { return in.write_end() >= 0 || out.read_end() >= 0 || err.read_end() >= 0; }
    void close_all() noexcept {
        in.close_write();
        out.close_read();
        err.close_read();
    }
};

// Where the child's standard streams go: the pipes, or /dev/null. Descriptors the parent
// opened without close-on-exec (other threads' too) stay out.
void route_streams(SpawnActions& actions, const Pipes& pipes, const Options& options) {
    if (options.input) ::posix_spawn_file_actions_adddup2(actions.get(), pipes.in.read_end(), 0);
    else ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    if (options.capture_stdout) ::posix_spawn_file_actions_adddup2(actions.get(), pipes.out.write_end(), 1);
    else ::posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
    if (options.capture_stderr) ::posix_spawn_file_actions_adddup2(actions.get(), pipes.err.write_end(), 2);
    else ::posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
    if (options.cwd) ::posix_spawn_file_actions_addchdir_np(actions.get(), options.cwd->c_str());
}

// A process group of its own (so a time limit can end the child with everything it
// started), default handling for the signals a terminal or a supervisor sends, none blocked.
void detach_signals(SpawnAttributes& attributes) {
    ::posix_spawnattr_setpgroup(attributes.get(), 0);
    sigset_t defaults;
    ::sigemptyset(&defaults);
    ::sigaddset(&defaults, SIGPIPE);
    ::sigaddset(&defaults, SIGINT);
    ::sigaddset(&defaults, SIGTERM);
    ::posix_spawnattr_setsigdefault(attributes.get(), &defaults);
    sigset_t none;
    ::sigemptyset(&none);
    ::posix_spawnattr_setsigmask(attributes.get(), &none);
    ::posix_spawnattr_setflags(attributes.get(),
                               POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

// Starts the child and closes the child's ends of the pipes in the parent.
Result<pid_t> spawn(const std::vector<std::string>& argv, const Options& options, Pipes& pipes) {
    SpawnActions actions;
    route_streams(actions, pipes, options);
    SpawnAttributes attributes;
    detach_signals(attributes);
    std::vector<std::string> args = argv;
    std::vector<std::string> env = environment_for(options);
    auto arg_ptrs = pointers(args);
    auto env_ptrs = pointers(env);
    pid_t pid = -1;
    const int spawned =
        ::posix_spawnp(&pid, arg_ptrs[0], actions.get(), attributes.get(), arg_ptrs.data(), env_ptrs.data());
    if (spawned != 0) return fail(os_error_text(spawned));
    pipes.in.close_read();
    pipes.out.close_write();
    pipes.err.close_write();
    return pid;
}

// How long one poll may wait: up to the deadline but at most a second, forever without a
// limit; nothing once the deadline has passed.
std::optional<int> poll_wait(const std::optional<Clock::time_point>& deadline) {
    if (!deadline) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    return static_cast<int>(std::min<long long>(left, 1000));
}

// Writes what the child's input takes now; closes it once all is written or the child
// stopped reading.
void feed(Pipe& in, std::string_view input, std::size_t& written) {
    const ssize_t n = ::write(in.write_end(), input.data() + written, input.size() - written);
    if (n > 0) written += static_cast<std::size_t>(n);
    if ((n < 0 && errno != EAGAIN && errno != EINTR) || written >= input.size()) in.close_write();
}

// Reads one chunk of an output stream, keeping what fits under the limit; closes the
// stream at its end.
void drain(Pipe& stream, std::string& sink, std::size_t limit) {
    char buffer[16384];
    const ssize_t n = ::read(stream.read_end(), buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
        stream.close_read();
        return;
    }
    const std::size_t room = limit > sink.size() ? limit - sink.size() : 0;
    sink.append(buffer, std::min(room, static_cast<std::size_t>(n)));
}

// How often a child that may be stopped is asked about, in milliseconds.
constexpr int kStopLook = 200;

// Feeds the input and collects both outputs at once, so that a child blocked on a full
// pipe never stalls the other stream, until every stream is closed or the deadline passes.
void pump(Pipes& pipes, const Options& options, const std::optional<Clock::time_point>& deadline, Output& result) {
    const std::string_view input = options.input ? std::string_view(*options.input) : std::string_view();
    std::size_t written = 0;
    if (input.empty()) pipes.in.close_write();
    else ::fcntl(pipes.in.write_end(), F_SETFL, O_NONBLOCK);
    if (!options.capture_stdout) pipes.out.close_read();
    if (!options.capture_stderr) pipes.err.close_read();

    while (pipes.open()) {
        pollfd fds[3];
        nfds_t count = 0;
        if (pipes.out.read_end() >= 0) fds[count++] = {pipes.out.read_end(), POLLIN, 0};
        if (pipes.err.read_end() >= 0) fds[count++] = {pipes.err.read_end(), POLLIN, 0};
        if (pipes.in.write_end() >= 0) fds[count++] = {pipes.in.write_end(), POLLOUT, 0};
        std::optional<int> wait_ms = poll_wait(deadline);
        if (!wait_ms) {
            result.timed_out = true;
            return;
        }
        if (options.stop) {
            if (options.stop()) {
                result.stopped = true;
                return;
            }
            wait_ms = *wait_ms < 0 ? kStopLook : std::min(*wait_ms, kStopLook);
        }
        const int ready = ::poll(fds, count, *wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == pipes.in.write_end()) feed(pipes.in, input, written);
            else if (fds[i].fd == pipes.out.read_end()) drain(pipes.out, result.out, options.output_limit);
            else drain(pipes.err, result.err, options.output_limit);
        }
    }
}

// Waits for the child without blocking past the deadline (its streams may close while it
// lingers); nothing when the deadline came first.
std::optional<int> wait_until(pid_t pid, Clock::time_point deadline) {
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) return status;
        if (Clock::now() >= deadline) return std::nullopt;
        ::usleep(2000);
    }
}

int wait_for_exit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) != pid && errno == EINTR) {}
    return status;
}

// Collects the child's end, still honouring the time limit, and records how it ended.
void reap(pid_t pid, const std::optional<Clock::time_point>& deadline, Output& result) {
    std::optional<int> status;
    if (deadline && !result.timed_out) {
        status = wait_until(pid, *deadline);
        if (!status) {
            result.timed_out = true;
            kill_group(pid);
        }
    }
    if (!status) status = wait_for_exit(pid);
    if (WIFEXITED(*status)) result.exit_code = WEXITSTATUS(*status);
    if (WIFSIGNALED(*status)) result.signal = WTERMSIG(*status);
    if (result.timed_out || result.stopped) result.exit_code = -1;
}

}  // namespace

std::map<std::string, std::string> current_environment() {
    std::map<std::string, std::string> env;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const auto eq = text.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        env.insert_or_assign(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
    }
    return env;
}

Result<Output> run(const std::vector<std::string>& argv, const Options& options) {
    if (argv.empty() || argv.front().empty()) return fail("No program to run.");
    Pipes pipes;
    if (!pipes.ok()) return fail(os_error_text(errno));
    const auto pid = TRY(spawn(argv, options, pipes));
    std::optional<Clock::time_point> deadline;
    if (options.timeout) deadline = Clock::now() + *options.timeout;
    Output result;
    pump(pipes, options, deadline, result);
    if (result.timed_out || result.stopped) kill_group(pid);
    // Closed before the wait: a child still writing gets a broken pipe instead of blocking.
    pipes.close_all();
    reap(pid, deadline, result);
    return result;
}

Error exec(const std::filesystem::path& program, const std::vector<std::string>& argv,
           const std::vector<std::string>& env) {
    std::vector<std::string> args = argv;
    std::vector<std::string> table = env;
    auto arg_ptrs = pointers(args);
    auto env_ptrs = pointers(table);
    ::close_range(3, ~0U, 0);
    ::execve(program.c_str(), arg_ptrs.data(), env_ptrs.data());
    return Error(os_error_text(errno));
}

std::string_view trim(std::string_view text) noexcept {
    const auto is_space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

std::string lossy_utf8(std::string_view bytes) {
    if (json_util::is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        // Take the longest valid sequence starting here (1 to 4 bytes), else one U+FFFD.
        std::size_t taken = 0;
        for (std::size_t len = 1; len <= 4 && i + len <= bytes.size(); ++len) {
            if (json_util::is_valid_utf8(bytes.substr(i, len))) {
                taken = len;
                break;
            }
        }
        if (taken == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(bytes.substr(i, taken));
            i += taken;
        }
    }
    return out;
}

}  // namespace corvane::process
