// Shared helpers of the C++ test suites.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::testkit {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const noexcept { return path_; }
    fs::path operator/(const fs::path& child) const { return path_ / child; }

private:
    fs::path path_;
};

// Sets or unsets environment variables and puts the previous values back when it ends.
class EnvOverride {
public:
    EnvOverride() = default;
    ~EnvOverride();
    EnvOverride(const EnvOverride&) = delete;
    EnvOverride& operator=(const EnvOverride&) = delete;

    EnvOverride& set(const std::string& name, const std::string& value);
    EnvOverride& unset(const std::string& name);

private:
    void remember(const std::string& name);
    std::map<std::string, std::optional<std::string>> saved_;
};

struct RunResult {
    int exit_code = -1;   // -1 when the process was ended by a signal
    int signal = 0;
    std::string out;
    std::string err;
};

struct RunOptions {
    std::map<std::string, std::string> env;  // added to (or replacing in) this process's environment
    std::vector<std::string> unset_env;
    std::optional<std::string> input;        // standard input; /dev/null when absent
    std::optional<fs::path> cwd;
    std::chrono::milliseconds timeout{60000};
};

// Runs a program to its end (killed with its process group past the time limit).
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

// A background process that is killed (with its process group) and reaped when the
// object ends, so that no test leaves anything running.
class Child {
public:
    Child(const std::vector<std::string>& argv, const RunOptions& options = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const noexcept { return pid_; }
    // Sends a signal to the process alone.
    void signal(int sig) const;
    // Waits for the end; answers the wait status, or nothing past the limit.
    std::optional<int> wait(std::chrono::milliseconds limit);
    void kill();

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// Writes a whole file, creating its folder, with the mode given (else the usual one);
// reads one back ("" when it cannot be read, or "<unreadable>" from `read_strictly`, for a
// suite where a missing file must not pass for an empty one).
void write(const fs::path& file, std::string_view text, std::optional<fs::perms> mode = std::nullopt);
std::string read(const fs::path& file);
std::string read_strictly(const fs::path& file);

// Runs `work` on a thread of its own in a mount namespace of its own: what it mounts is
// seen by that thread alone and goes with it.
void in_mount_namespace(const std::function<void()>& work);

// `work` in a mount namespace of its own where `folder` is a file system of 16 KiB.
void on_small_file_system(const fs::path& folder, const std::function<void()>& work);

// `work` in a mount namespace of its own where `path` (a folder or a file) is read-only: one
// that can't be written, for root too.
void on_read_only_mount(const fs::path& path, const std::function<void()>& work);

// `work` in a mount namespace of its own where the folder `from` is also seen at `to` (a
// bind mount: the same file system, the same files).
void bind_mounted(const fs::path& from, const fs::path& to, const std::function<void()>& work);

// Lowers how many descriptors the process may have open (its soft limit, as `ulimit -n`
// sets it) and puts the limit back when it ends.
class DescriptorLimit {
public:
    explicit DescriptorLimit(rlim_t limit);
    ~DescriptorLimit();
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;

private:
    rlimit saved_{};
};

// The built corvane program (from the test's environment).
fs::path corvane_bin();
fs::path source_dir();

}  // namespace corvane::testkit
