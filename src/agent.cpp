#include "agent.hpp"

#include "bytes.hpp"
#include "error.hpp"
#include "paths.hpp"
#include "process.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

namespace corvane {

namespace agent {
namespace {

constexpr std::string_view kNoAnswer = "The coding agent didn't answer correctly.";

bool has_status(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// A private folder for the downloaded script, removed with its content when it ends.
class ScratchDir {
public:
    static Result<ScratchDir> create() {
        std::error_code ec;
        fs::path base = fs::temp_directory_path(ec);
        if (ec || base.empty()) base = "/tmp";
        std::string pattern = (base / "corvane-agent-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) return fail(os_error_text(errno));
        return ScratchDir(fs::path(pattern));
    }
    ScratchDir(ScratchDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    ScratchDir& operator=(ScratchDir&&) = delete;
    ~ScratchDir() {
        if (path_.empty()) return;
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const noexcept { return path_; }

private:
    explicit ScratchDir(fs::path path) : path_(std::move(path)) {}
    fs::path path_;
};

// The first line that is not blank, trimmed; empty when there is none.
std::string first_line(std::string_view text) {
    while (!text.empty()) {
        const auto newline = text.find('\n');
        const std::string_view trimmed = process::trim(text.substr(0, newline));
        if (!trimmed.empty()) return std::string(trimmed);
        if (newline == std::string_view::npos) break;
        text.remove_prefix(newline + 1);
    }
    return {};
}

// The `result` text of a JSON object; empty for anything else.
std::string reply_of(const std::string& output) {
    const auto parsed = nlohmann::json::parse(process::trim(output), nullptr, false);
    if (!parsed.is_object()) return {};
    const auto result = parsed.find("result");
    if (result == parsed.end() || !result->is_string()) return {};
    return result->get<std::string>();
}

}  // namespace

bool says_ok(std::string_view reply, OkRule rule) {
    if (rule == OkRule::exact) return reply.find("OK") != std::string_view::npos;
    // By the full Unicode case mappings (UnicodeData and SpecialCasing, in every locale)
    // only "o" and "O" upper-case to a text holding "O", and only "k" and "K" to one
    // holding "K", each to that letter alone. So the upper-cased reply holds "OK" exactly
    // where the reply holds "o" or "O" right before "k" or "K"; and in UTF-8 those bytes
    // never occur inside another character, so the bytes are searched as they are. (The
    // Kelvin sign stays itself, and a full-width "ｏｋ" upper-cases to "ＯＫ": neither is "OK".)
    for (std::size_t i = 0; i + 1 < reply.size(); ++i) {
        if (ascii::upper(reply[i]) == 'O' && ascii::upper(reply[i + 1]) == 'K') return true;
    }
    return false;
}

Status judge_answer(int exit_code, std::string_view out, std::string_view err, OkRule rule) {
    const std::string reply = reply_of(process::lossy_utf8(out));
    if (exit_code == 0 && says_ok(reply, rule)) return {};
    const std::string said = process::lossy_utf8(err);
    std::string message = first_line(process::trim(said).empty() ? std::string_view(reply) : std::string_view(said));
    if (message.empty()) message = kNoAnswer;
    return fail(std::move(message));
}

Status test_within(const fs::path& program, const std::optional<std::string>& api_key, std::chrono::milliseconds limit,
                   OkRule rule) {
    process::Options options;
    if (api_key) options.set_env["ANTHROPIC_API_KEY"] = *api_key;
    // An agent that hangs may have started helpers of its own: the limit ends its whole
    // process group, so nothing it started keeps running after the answer is given up.
    options.timeout = limit;
    const auto ran = TRY(
        process::run({program.string(), "-p", "Reply with the single word OK", "--output-format", "json"}, options));
    if (ran.timed_out) return fail(timed_out());
    return judge_answer(ran.exit_code, ran.out, ran.err, rule);
}

Status test(const fs::path& program, const std::optional<std::string>& api_key) {
    return test_within(program, api_key, kAnswerLimit, OkRule::exact);
}

std::optional<fs::path> locate(const fs::path& home) {
    const std::vector<fs::path> places = {
        home / ".local/bin" / "claude",
        fs::path("/opt/homebrew/bin") / "claude",
        fs::path("/usr/local/bin") / "claude",
    };
    for (const auto& place : places) {
        if (has_status(place)) return place;
    }
    return std::nullopt;
}

Error timed_out() { return Error("The coding agent didn't answer within 90 seconds."); }

Error install_failed(std::string_view detail) {
    return Error("Couldn't install the coding agent: " + std::string(detail));
}

std::string last_error_line(std::string_view error_output) {
    const std::string text = process::lossy_utf8(error_output);
    std::string_view rest(text);
    while (!rest.empty()) {
        const auto newline = rest.rfind('\n');
        const std::string_view line = newline == std::string_view::npos ? rest : rest.substr(newline + 1);
        const std::string_view trimmed = process::trim(line);
        if (!trimmed.empty()) return std::string(trimmed);
        if (newline == std::string_view::npos) break;
        rest = rest.substr(0, newline);
    }
    return std::string(kNoAnswer);
}

Result<fs::path> install() {
    // The script is fetched whole before it runs: piped straight into a shell, a failed or
    // cut-off download would go unnoticed and half a script could run.
    auto scratch = ScratchDir::create();
    if (!scratch) return fail(install_failed(scratch.error().text()));
    const fs::path script = scratch->path() / "install.sh";

    auto download = process::run({"curl", "-fsSL", "-o", script.string(), std::string(kInstallScriptUrl)});
    if (!download) return fail(install_failed(download.error().text()));
    if (!download->success()) return fail(install_failed(last_error_line(download->err)));

    auto installer = process::run({"bash", script.string()});
    if (!installer) return fail(install_failed(installer.error().text()));
    if (!installer->success()) return fail(install_failed(last_error_line(installer->err)));

    const auto home = paths::home_dir();
    if (auto found = locate(home.value_or(fs::path{}))) return *found;
    return fail(install_failed("it finished but the agent wasn't found"));
}

}  // namespace agent
}  // namespace corvane
