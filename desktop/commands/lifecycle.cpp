// Start over and uninstall: the removal itself is the shared core's; these commands keep
// the running program consistent with what is left.
#include "app_state.hpp"
#include "commands/bodies.hpp"
#include "commands/removal_message.hpp"
#include "tray/refresh.hpp"
#include "uninstall.hpp"

namespace corvane::desktop::commands {

Answer start_over(Handle& handle, const Args&) {
    App& app = handle.app;
    const State before = state_copy(handle);
    // Its lines are dropped: nothing the removal fails at keeps the person from starting again.
    (void)uninstall::remove_computer(app.account, app.services, app.secrets, before, app.data);
    app.secrets.remove("platform-token");
    TRY(update_state(handle, [](State& state) { state = State{}; }));
    tray::refresh(handle);
    return nullptr;
}

Answer uninstall(Handle& handle, const Args&) {
    App& app = handle.app;
    const State before = state_copy(handle);
    // From here on the window's commands must not write the folder back: a page poll's
    // save would otherwise recreate it with the old record while the removal runs and the
    // closing message waits.
    handle.uninstalled.store(true);
    handle.removal.begin();
    const auto removal = uninstall::uninstall_all(app.account, app.services, app.secrets, before, app.data);
    Shell& shell = handle.shell;
    // The session ended meanwhile (a logout): nobody is there to read the message.
    if (handle.removal.end()) {
        shell.exit(0);
    } else {
        (void)shell.message(std::string(kRemovedTitle), removal_message(removal.left), DialogKind::info,
                            [&shell] { shell.exit(0); });
    }
    ordered_json answer = ordered_json::array();
    for (const auto& line : removal.lines) answer.push_back(line);
    return answer;
}

}  // namespace corvane::desktop::commands
