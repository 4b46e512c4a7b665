// When the process that runs the window's page ends (a crash, the out-of-memory killer, a
// signal meant for something else), the window is an empty frame that answers nothing:
// the page is loaded again, so the window, the tray's actions and the pairing card keep
// working. A page whose process ends right after every load would be loaded for ever: after
// a few such ends in a row the window stops trying and says so, until the person brings it
// back. Time is passed in; the shell keeps one Revival on its main thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::desktop::page_revival {

using Clock = std::chrono::steady_clock;

// An end this soon after the load before it counts as an end "right after loading".
inline constexpr Clock::duration kSoonAfterLoading = std::chrono::seconds(60);
// How many such ends in a row stop the reloading.
inline constexpr int kEndsInARow = 3;

// Why WebKit says the page's process ended.
enum class Why { ended, out_of_memory };

enum class Next { load_again, stop };

class Revival {
public:
    // The page was loaded at `now`: at start, after an end, or on the person's request.
    void loaded(Clock::time_point now);
    // Its process ended at `now`: load it again, or stop when it keeps ending right after
    // loading.
    Next ended(Clock::time_point now);
    // The person brought the window back: true when the page had been given up, and is due
    // to be loaded again from a clean slate.
    bool retry();

private:
    std::optional<Clock::time_point> last_load_;
    int soon_ends_ = 0;
    bool stopped_ = false;
};

// The program's line on standard error for each end.
std::string ended_line(Why why, Next next);

// The window's message box once the page is given up: its title and its text.
inline constexpr std::string_view kStoppedTitle = "The setup window stopped working";
std::string stopped_message(Why why);

}  // namespace corvane::desktop::page_revival
