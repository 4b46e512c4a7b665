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
    Pipe in, out, err;
    if (!in.ok() || !out.ok() || !err.ok()) return fail(os_error_text(errno));

    SpawnActions actions;
    const bool feed_input = options.input.has_value();
    if (feed_input) {
        ::posix_spawn_file_actions_adddup2(actions.get(), in.read_end(), 0);
    } else {
        ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    }
    if (options.capture_stdout) ::posix_spawn_file_actions_adddup2(actions.get(), out.write_end(), 1);
    else ::posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
    if (options.capture_stderr) ::posix_spawn_file_actions_adddup2(actions.get(), err.write_end(), 2);
    else ::posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);
    // Descriptors the parent opened without close-on-exec (other threads' too) stay out.
    ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
    if (options.cwd) ::posix_spawn_file_actions_addchdir_np(actions.get(), options.cwd->c_str());

    SpawnAttributes attributes;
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
    ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> args = argv;
    std::vector<std::string> env = environment_for(options);
    auto arg_ptrs = pointers(args);
    auto env_ptrs = pointers(env);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, arg_ptrs[0], actions.get(), attributes.get(), arg_ptrs.data(), env_ptrs.data());
    if (spawned != 0) return fail(os_error_text(spawned));

    in.close_read();
    out.close_write();
    err.close_write();

    Output result;
    const std::string input = options.input.value_or("");
    std::size_t written = 0;
    if (!feed_input || input.empty()) in.close_write();
    else ::fcntl(in.write_end(), F_SETFL, O_NONBLOCK);
    if (!options.capture_stdout) out.close_read();
    if (!options.capture_stderr) err.close_read();

    using clock = std::chrono::steady_clock;
    const bool limited = options.timeout.has_value();
    const auto deadline = clock::now() + options.timeout.value_or(std::chrono::milliseconds(0));
    while (out.read_end() >= 0 || err.read_end() >= 0 || in.write_end() >= 0) {
        pollfd fds[3];
        nfds_t count = 0;
        if (out.read_end() >= 0) fds[count++] = {out.read_end(), POLLIN, 0};
        if (err.read_end() >= 0) fds[count++] = {err.read_end(), POLLIN, 0};
        if (in.write_end() >= 0) fds[count++] = {in.write_end(), POLLOUT, 0};
        int wait_ms = -1;
        if (limited) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
            if (left <= 0) {
                result.timed_out = true;
                break;
            }
            wait_ms = static_cast<int>(std::min<long long>(left, 1000));
        }
        const int ready = ::poll(fds, count, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == in.write_end()) {
                const ssize_t n = ::write(fds[i].fd, input.data() + written, input.size() - written);
                if (n > 0) written += static_cast<std::size_t>(n);
                if ((n < 0 && errno != EAGAIN && errno != EINTR) || written >= input.size()) in.close_write();
                continue;
            }
            const bool is_out = fds[i].fd == out.read_end();
            std::string& sink = is_out ? result.out : result.err;
            char buffer[16384];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) {
                (is_out ? out : err).close_read();
                continue;
            }
            const std::size_t room = options.output_limit > sink.size() ? options.output_limit - sink.size() : 0;
            sink.append(buffer, std::min(room, static_cast<std::size_t>(n)));
        }
    }
    if (result.timed_out) kill_group(pid);
    in.close_write();
    out.close_read();
    err.close_read();

    int status = 0;
    for (;;) {
        if (!result.timed_out && limited) {
            // The streams closed but the child may linger: keep honouring the limit.
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid) break;
            if (done < 0 && errno != EINTR) break;
            if (clock::now() >= deadline) {
                result.timed_out = true;
                kill_group(pid);
                continue;
            }
            ::usleep(2000);
            continue;
        }
        if (::waitpid(pid, &status, 0) == pid || errno != EINTR) break;
    }
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    if (result.timed_out) result.exit_code = -1;
    return result;
}

Error exec(const std::filesystem::path& program, const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    std::vector<std::string> args = argv;
    std::vector<std::string> table = env;
    auto arg_ptrs = pointers(args);
    auto env_ptrs = pointers(table);
    ::close_range(3, ~0U, 0);
    ::execve(program.c_str(), arg_ptrs.data(), env_ptrs.data());
    return Error(os_error_text(errno));
}

std::string_view trim(std::string_view text) noexcept {
    const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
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
