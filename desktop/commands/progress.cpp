/*
 * Turns core progress reports into window events: each callback keeps the handle by reference and
 * emits a JSON payload through the shell, so the handle must outlive the callback.
 */
#include "commands/progress.hpp"

namespace corvane::desktop::commands {

nlohmann::ordered_json install_progress_payload(const parts::InstallProgress& step) {
    nlohmann::ordered_json payload;
    payload["part"] = step.part;
    payload["message"] = step.message;
    return payload;
}

parts::Progress install_progress(Handle& handle) {
    return [&handle](const parts::InstallProgress& step) {
        handle.shell.emit("install-progress", install_progress_payload(step));
    };
}

address_setup::Progress address_progress(Handle& handle) {
    return [&handle](std::string_view stage) { handle.shell.emit("address-progress", nlohmann::ordered_json(stage)); };
}

}  // namespace corvane::desktop::commands
