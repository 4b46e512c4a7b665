#include "background/status_loop.hpp"

#include "app_state.hpp"
#include "error.hpp"
#include "parts.hpp"
#include "tray/refresh.hpp"

#include <chrono>
#include <exception>
#include <thread>

namespace corvane::desktop::background {

bool parts_ready(const std::filesystem::path& data_dir) {
    return parts::outdated(parts::installed_versions(data_dir), parts::manifest()).empty();
}

void desktop_pass(std::uint64_t pass, std::atomic<bool>& ready, const std::function<bool()>& check,
                  const std::function<void()>& refresh) {
    if (checks_parts(pass)) {
        bool answer = true;
        try {
            answer = check();
        } catch (...) {
            // A check that could not finish says nothing about the parts; the desktop's
            // output tells a developer why it didn't.
            report_swallowed("The parts check stopped", std::current_exception());
        }
        ready.store(answer);
    }
    refresh();
}

void desktop_loop(Handle& handle) {
    const std::filesystem::path data = handle.app.data;
    const auto check = [&data] { return parts_ready(data); };
    const auto refresh = [&handle] {
        // A data folder removed from elsewhere (`corvane remove`) takes the record with it:
        // the refresh shows what is there now.
        (void)follow_data_folder(handle.app);
        tray::refresh(handle);
    };
    for (std::uint64_t pass = 0;; ++pass) {
        desktop_pass(pass, handle.parts_ready, check, refresh);
        // Counted from the end of the refresh: a slow gate delays the next pass instead of
        // piling passes up.
        std::this_thread::sleep_for(std::chrono::seconds(5));
    }
}

}  // namespace corvane::desktop::background
