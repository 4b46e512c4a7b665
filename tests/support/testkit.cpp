/*
 * Implements the suites' shared helpers: mount namespaces on a thread of their own, a lowered
 * descriptor limit, temporary folders, environment overrides and the running of programs. run and
 * Child both start their process through spawn, which builds the child's environment from this
 * process's one and the options, puts the child in a process group of its own and execs it. run
 * then feeds standard input and collects output and error through pipes with poll until both
 * outputs close or the time limit passes. Child instead leaves the process running until wait or
 * kill, and kill_group ends the whole group.
 */
#include "testkit.hpp"

#include "fsutil.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <poll.h>
#include <sched.h>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// The process environment, copied into each child's environment.
extern char** environ;

namespace corvane::testkit {

// The new namespace belongs to a fresh thread, so the calling thread keeps the machine's mounts.
// Making / recursively private keeps the mounts made inside from propagating out. An ASSERT inside
// the lambda returns from the lambda only, so a failed step skips `work` and the join still
// happens.
void in_mount_namespace(const std::function<void()>& work) {
    std::thread thread([&] {
        ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << "a mount namespace of its own: " << std::strerror(errno);
        ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
        work();
    });
    thread.join();
}

// A tmpfs mounted with size=16k, so writes under `folder` fail with ENOSPC once it is full.
void on_small_file_system(const fs::path& folder, const std::function<void()>& work) {
    in_mount_namespace([&] {
        ASSERT_EQ(::mount("corvane-test", folder.c_str(), "tmpfs", 0, "size=16k"), 0) << std::strerror(errno);
        work();
    });
}

// The path is first bind-mounted onto itself, then that bind is remounted read-only. The read-only
// flag does not take effect in the first bind call, so two calls are needed.
void on_read_only_mount(const fs::path& path, const std::function<void()>& work) {
    in_mount_namespace([&] {
        ASSERT_EQ(::mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
        ASSERT_EQ(::mount(nullptr, path.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0)
            << std::strerror(errno);
        work();
    });
}

void bind_mounted(const fs::path& from, const fs::path& to, const std::function<void()>& work) {
    in_mount_namespace([&] {
        ASSERT_EQ(::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
        work();
    });
}

// Only the soft limit changes; the hard limit is kept, which lets the saved soft limit be put
// back. Throws when the limit cannot be read or set, for example when it is above the hard limit.
DescriptorLimit::DescriptorLimit(rlim_t limit) {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) throw std::runtime_error("getrlimit failed");
    rlimit lowered = saved_;
    lowered.rlim_cur = limit;
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) throw std::runtime_error("setrlimit failed");
}

// A failure to restore is ignored, since a destructor must not throw.
DescriptorLimit::~DescriptorLimit() { (void)::setrlimit(RLIMIT_NOFILE, &saved_); }

// mkdtemp replaces XXXXXX in place, so after the call the pattern is the path of the created
// folder. An empty TMPDIR counts as unset.
TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/corvane-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests make folders read-only on purpose; give the owner access back first.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Links are skipped so that folders outside the temporary folder keep their modes. Access
        // is added when a folder is yielded, before increment descends into it, so the contents of
        // a locked folder are reached too.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    // The top folder is not itself an entry of the iteration.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    // Errors go into ec and are dropped, since a destructor must not throw.
    fs::remove_all(path_, ec);
}

// Puts back each remembered variable as it was before the first change: the value if it had one,
// unset otherwise.
EnvOverride::~EnvOverride() {
    for (const auto& [name, value] : saved_) {
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
}

// Only the first change of a name records the old value, so setting a name twice still restores
// the value it had before both. nullopt marks a variable that was absent.
void EnvOverride::remember(const std::string& name) {
    if (saved_.contains(name)) return;
    const char* value = std::getenv(name.c_str());
    saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
}

EnvOverride& EnvOverride::set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
    return *this;
}

EnvOverride& EnvOverride::unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
    return *this;
}

namespace {

// Unset names are removed before the options' variables are applied, so a name in both lists ends
// up set. The map keeps the names unique and sorted. An entry without '=' is dropped.
std::vector<std::string> child_environment(const RunOptions& options) {
    std::map<std::string, std::string> env;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        const auto eq = text.find('=');
        if (eq == std::string_view::npos) continue;
        env.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
    }
    for (const auto& name : options.unset_env) env.erase(name);
    for (const auto& [name, value] : options.env) env[name] = value;
    std::vector<std::string> out;
    out.reserve(env.size());
    for (const auto& [name, value] : env) out.push_back(name + "=" + value);
    return out;
}

// Index 0 is a pipe's read end and index 1 its write end; -1 means not made.
struct Pipes {
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
};

// The argv and envp arrays are built before fork, so the child only uses memory it already has.
// setpgid is called in both the parent and the child, so the group exists whichever of them runs
// first and kill_group can reach it at once.
pid_t spawn(const std::vector<std::string>& argv, const RunOptions& options, Pipes* pipes) {
    std::vector<std::string> env_strings = child_environment(options);
    std::vector<char*> env_ptrs;
    for (auto& entry : env_strings) env_ptrs.push_back(entry.data());
    env_ptrs.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> arg_ptrs;
    for (auto& arg : args) arg_ptrs.push_back(arg.data());
    arg_ptrs.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::setpgid(0, 0);
        // The pipe ends are O_CLOEXEC, but the copies dup2 makes at 0, 1 and 2 are not, so they
        // survive exec.
        if (pipes) {
            ::dup2(pipes->in[0], 0);
            ::dup2(pipes->out[1], 1);
            ::dup2(pipes->err[1], 2);
        } else {
            // Without pipes only standard input is redirected; output and error stay the test
            // process's own.
            const int null_fd = ::open("/dev/null", O_RDWR);
            ::dup2(null_fd, 0);
        }
        // Exit status 127 reports a failed chdir or a failed exec.
        if (options.cwd && ::chdir(options.cwd->c_str()) != 0) _exit(127);
        // Nothing but the standard three reaches the child.
        for (int fd = 3; fd < 1024; ++fd) ::close(fd);
        ::execvpe(arg_ptrs[0], arg_ptrs.data(), env_ptrs.data());
        _exit(127);
    }
    ::setpgid(pid, pid);
    return pid;
}

// Signals the group, then the process itself, which covers a child that has not yet made its
// group.
void kill_group(pid_t pid) {
    if (pid <= 0) return;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

}  // namespace

// Poll-driven: it returns once both outputs have reached end of file (or at the time limit), not
// merely when the child exits.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
    Pipes pipes;
    // O_CLOEXEC keeps these pipes out of any other program spawned at the same time.
    if (::pipe2(pipes.in, O_CLOEXEC) != 0 || ::pipe2(pipes.out, O_CLOEXEC) != 0 || ::pipe2(pipes.err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // The parent closes the child's ends right after spawning, so end of file on output and error
    // comes when the child and everything it started close their copies.
    const pid_t pid = spawn(argv, options, &pipes);
    ::close(pipes.in[0]);
    ::close(pipes.out[1]);
    ::close(pipes.err[1]);
    std::string input = options.input.value_or("");
    std::size_t written = 0;
    // With no input, stdin is closed at once so the child reads end of file. Otherwise the write
    // end is made non-blocking, so a large input cannot stall the loop that also drains the
    // child's output.
    if (input.empty()) {
        ::close(pipes.in[1]);
        pipes.in[1] = -1;
    } else {
        ::fcntl(pipes.in[1], F_SETFL, O_NONBLOCK);
    }

    RunResult result;
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    bool out_open = true;
    bool err_open = true;
    bool timed_out = false;
    while (out_open || err_open) {
        std::vector<pollfd> fds;
        if (out_open) fds.push_back({pipes.out[0], POLLIN, 0});
        if (err_open) fds.push_back({pipes.err[0], POLLIN, 0});
        if (pipes.in[1] >= 0) fds.push_back({pipes.in[1], POLLOUT, 0});
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Past the deadline the loop stops and the group is killed below.
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        // Each poll waits at most one second, so the deadline is checked again at least that
        // often.
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long>(left.count(), 1000)));
        // A poll error other than EINTR ends the collecting with what has been gathered so far.
        if (ready < 0 && errno != EINTR) break;
        for (const auto& p : fds) {
            if (p.revents == 0) continue;
            if (p.fd == pipes.in[1]) {
                // A partial write moves `written` on. An error other than EAGAIN, such as the
                // child having closed its stdin, gives up the rest of the input.
                const ssize_t n = ::write(p.fd, input.data() + written, input.size() - written);
                if (n > 0) written += static_cast<std::size_t>(n);
                if (n < 0 && errno != EAGAIN) written = input.size();
                if (written >= input.size()) {
                    ::close(pipes.in[1]);
                    pipes.in[1] = -1;
                }
                continue;
            }
            char buffer[8192];
            const ssize_t n = ::read(p.fd, buffer, sizeof buffer);
            // A return of 0 is end of file; it and any error other than EINTR mark that stream
            // closed.
            if (n <= 0) {
                if (n < 0 && errno == EINTR) continue;
                (p.fd == pipes.out[0] ? out_open : err_open) = false;
                continue;
            }
            (p.fd == pipes.out[0] ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
        }
    }
    // The group is killed before waitpid, so a timed-out child cannot keep the wait from ending.
    if (timed_out) kill_group(pid);
    if (pipes.in[1] >= 0) ::close(pipes.in[1]);
    ::close(pipes.out[0]);
    ::close(pipes.err[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    // exit_code keeps its -1 when a signal ended the process.
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    // The note goes into err, so a failing test's output shows that the process was killed.
    if (timed_out) result.err += "\n[testkit: killed after the time limit]";
    return result;
}

// No pipes: the child's output and error go to the test process's own.
Child::Child(const std::vector<std::string>& argv, const RunOptions& options) : pid_(spawn(argv, options, nullptr)) {}

Child::~Child() { kill(); }

// Nothing is sent once the child is reaped, because its pid may belong to another process by then.
void Child::signal(int sig) const {
    if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

// Polls with WNOHANG every 10 ms and answers the raw wait status, to be read with WIFEXITED and
// the like.
std::optional<int> Child::wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            reaped_ = true;
            return status;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A blocking wait follows the SIGKILL, so the child is reaped before kill returns.
void Child::kill() {
    if (pid_ <= 0 || reaped_) return;
    kill_group(pid_);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    reaped_ = true;
}

// ofstream truncates an existing file. The mode is set after writing, so a read-only mode does not
// stop the write itself.
void write(const fs::path& file, std::string_view text, std::optional<fs::perms> mode) {
    if (file.has_parent_path()) fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
    if (mode) fs::permissions(file, *mode);
}

// A file that cannot be opened yields "".
std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The marker text makes a missing file differ from an empty one.
std::string read_strictly(const fs::path& file) { return fsutil::read_file(file).value_or("<unreadable>"); }

// Throws when the variable is unset or empty.
fs::path corvane_bin() {
    const char* bin = std::getenv("CORVANE_BIN");
    if (bin == nullptr || *bin == '\0') throw std::runtime_error("CORVANE_BIN is not set: run the tests through ctest");
    return bin;
}

// Throws when the variable is unset or empty.
fs::path source_dir() {
    const char* dir = std::getenv("CORVANE_SOURCE_DIR");
    if (dir == nullptr || *dir == '\0')
        throw std::runtime_error("CORVANE_SOURCE_DIR is not set: run the tests through ctest");
    return dir;
}

}  // namespace corvane::testkit
