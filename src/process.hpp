// Child processes: short tools run to their end with an argument list (never a shell
// line), and the service modes that replace the current process.
#pragma once

#include "error.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::process {

struct Options {
    // Variables added to (or replacing in) the inherited environment.
    std::map<std::string, std::string> set_env;
    // Inherited variables taken out.
    std::vector<std::string> unset_env;
    // Start from an empty environment instead of the inherited one (set_env still applies).
    bool clear_env = false;
    // Standard input; /dev/null when absent.
    std::optional<std::string> input;
    std::optional<std::filesystem::path> cwd;
    // Past this the child is killed with its whole process group (and reaped).
    std::optional<std::chrono::milliseconds> timeout;
    // Asked several times a second while the child runs: true kills it with its whole
    // process group (and reaps it), as the time limit does.
    std::function<bool()> stop;
    // Output beyond this many bytes per stream is read and dropped.
    std::size_t output_limit = 16u << 20;
    // When false the stream goes to /dev/null.
    bool capture_stdout = true;
    bool capture_stderr = true;
};

struct Output {
    int exit_code = -1;     // -1 when ended by a signal
    int signal = 0;         // the signal that ended it, or 0
    bool timed_out = false; // killed because the time limit passed
    bool stopped = false;   // killed because `stop` said so
    std::string out;
    std::string err;

    bool success() const noexcept { return exit_code == 0 && !timed_out && !stopped; }
};

// Runs `argv` (the program looked up on PATH when it has no slash) in a process group of
// its own, with no descriptor but the standard three, and waits for it. Fails only when
// the program cannot be started, with the operating system's error text.
Result<Output> run(const std::vector<std::string>& argv, const Options& options = {});

// Replaces the current process: closes every inherited descriptor but the standard three
// and executes `program` with `argv` and exactly `env` ("NAME=value" entries). Answers
// only when the program could not be executed, with the operating system's error text.
Error exec(const std::filesystem::path& program, const std::vector<std::string>& argv,
           const std::vector<std::string>& env);

// The current environment as a map (later entries win), for building a child's table.
std::map<std::string, std::string> current_environment();

// Text helpers for reading tools' output.
std::string_view trim(std::string_view text) noexcept;
// Decodes bytes as UTF-8, replacing invalid sequences with U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace corvane::process
