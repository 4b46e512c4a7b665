/*
 * Counts page ends that come within kSoonAfterLoading of their load, gives up after kEndsInARow in
 * a row, and words the log line and the message box for each end.
 */
#include "page_revival.hpp"

namespace corvane::desktop::page_revival {
namespace {

std::string cause(Why why) {
    switch (why) {
        case Why::out_of_memory: return "its process ran out of memory";
        case Why::ended: break;
    }
    return "its process ended unexpectedly";
}

}  // namespace

void Revival::loaded(Clock::time_point now) {
    last_load_ = now;
    stopped_ = false;
}

Next Revival::ended(Clock::time_point now) {
    // With no load recorded, an end never counts as soon. Example: loads at 0 s, 10 s and 20 s,
    // each ended 5 s later, give counts 1, 2 and 3, and the third returns stop; an end 90 s after
    // its load resets the count to 0.
    const bool soon = last_load_ && now - *last_load_ < kSoonAfterLoading;
    soon_ends_ = soon ? soon_ends_ + 1 : 0;
    if (soon_ends_ >= kEndsInARow) {
        stopped_ = true;
        return Next::stop;
    }
    return Next::load_again;
}

bool Revival::retry() {
    if (!stopped_) return false;
    // Zeroing the count gives the next loads three fresh tries; loaded alone clears stopped_ but
    // keeps the count.
    stopped_ = false;
    soon_ends_ = 0;
    return true;
}

std::string ended_line(Why why, Next next) {
    if (next == Next::load_again) return "The setup window's page stopped (" + cause(why) + "); loading it again.";
    return "The setup window's page stopped " + std::to_string(kEndsInARow) + " times in a row right after loading (" +
           cause(why) + " the last time); it stays blank until the window is opened again.";
}

std::string stopped_message(Why why) {
    return "Its page ended " + std::to_string(kEndsInARow) + " times in a row right after loading (the last time, " +
           cause(why) +
           "). Choose Open setup in the tray to try again. If it keeps stopping, quit Corvane and start it again.";
}

}  // namespace corvane::desktop::page_revival
