// The agent step: whether the coding agent is installed and has a key, installing it, the
// user's own key, and the one-word test that completes the step.
#include "agent.hpp"

#include "app_state.hpp"
#include "commands/bodies.hpp"
#include "ids.hpp"
#include "paths.hpp"
#include "process.hpp"
#include "text.hpp"

namespace corvane::desktop::commands {
namespace {

constexpr std::string_view kKeySecret = "agent-api-key";

std::optional<std::filesystem::path> find_agent() {
    return agent::locate(paths::home_dir().value_or(std::filesystem::path{}));
}

}  // namespace

std::atomic<std::chrono::milliseconds> agent_answer_limit{agent::kAnswerLimit};

Answer agent_status(Handle& handle, const Args&) {
    const auto found = find_agent();
    ordered_json status;
    status["installed"] = found.has_value();
    status["path"] = found ? ordered_json(process::lossy_utf8(found->native())) : ordered_json(nullptr);
    status["has_key"] = handle.app.secrets.get(kKeySecret).has_value();
    return status;
}

Answer agent_install(Handle&, const Args&) {
    TRY(agent::install());
    return nullptr;
}

Answer agent_save_key(Handle& handle, const Args& args) {
    const std::string key(text::trim_white_space(args.string("key")));
    if (key.empty()) {
        handle.app.secrets.remove(kKeySecret);
        return nullptr;
    }
    TRY(handle.app.secrets.set(kKeySecret, key));
    return nullptr;
}

Answer agent_test(Handle& handle, const Args&) {
    const auto program = find_agent();
    if (!program) return fail("Install the coding agent first.");
    const auto key = handle.app.secrets.get(kKeySecret);
    // The desktop takes "ok" in any case; the terminal's setup keeps to "OK" as written.
    TRY(agent::test_within(*program, key, agent_answer_limit.load(), agent::OkRule::any_case));
    TRY(record_step(handle, ids::step::kAgent));
    return nullptr;
}

}  // namespace corvane::desktop::commands
