/*
 * Polls the gate once a second and tells the page about each pairing request it hasn't announced,
 * raising the main window first. Announced carries the remembered ids from one pass to the next.
 */
#include "background/pairing_watch.hpp"

#include "app_state.hpp"
#include "tray/facts.hpp"

#include <chrono>
#include <thread>

namespace corvane::desktop::pairing_watch {

std::vector<Pending> Announced::fresh(const std::vector<Pending>& pending) {
    std::unordered_set<std::string> waiting;
    for (const auto& request : pending) waiting.insert(request.id);
    // Forgets ids the gate no longer lists. With {a, b} remembered and {b, c} pending, a is
    // dropped and only c is answered.
    std::erase_if(ids_, [&waiting](const std::string& id) { return !waiting.contains(id); });

    std::vector<Pending> out;
    for (const auto& request : pending) {
        // insert reports false for an id already announced, so it is skipped.
        if (ids_.insert(request.id).second) out.push_back(request);
    }
    return out;
}

void pass(Handle& handle, Announced& announced) {
    const State state = state_copy(handle);
    const auto status = tray::gate_status(tray::control_client(handle, state));
    if (!status) return;
    for (const auto& request : announced.fresh(status->pending)) {
        handle.shell.show_main_window();
        handle.shell.emit("pairing-request", control_api::pending_record(request));
    }
}

void watch(Handle& handle) {
    Announced announced;
    for (;;) {
        pass(handle, announced);
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

}  // namespace corvane::desktop::pairing_watch
