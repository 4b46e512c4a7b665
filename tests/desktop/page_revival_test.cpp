// When the window's page loses its process: loaded again, unless it keeps ending right after
// loading; then given up until the person brings the window back.
#include "page_revival.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace corvane::desktop::page_revival {
namespace {

using namespace std::chrono_literals;

// One thing that happens to the page, `after` the one before it: a load, an end of its
// process (and what the window does then), or the person bringing the window back (and
// whether that loads the page).
struct Step {
    enum Kind { load, end, open } kind;
    Clock::duration after;
    Next next = Next::load_again;
    bool loads = false;
};

Step load(Clock::duration after = 0s) { return {Step::load, after}; }
Step end(Clock::duration after, Next next) { return {Step::end, after, next}; }
Step open(bool loads) { return {Step::open, 0s, Next::load_again, loads}; }

// Plays the steps the way the window does: every "load again" and every opening that
// loads is a load at that moment.
void play(const std::vector<Step>& steps) {
    Revival revival;
    Clock::time_point now{};
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i + 1));
        const Step& step = steps[i];
        now += step.after;
        switch (step.kind) {
            case Step::load: revival.loaded(now); break;
            case Step::end: {
                const Next next = revival.ended(now);
                EXPECT_EQ(next, step.next);
                if (next == Next::load_again) revival.loaded(now);
                break;
            }
            case Step::open: {
                const bool loads = revival.retry();
                EXPECT_EQ(loads, step.loads);
                if (loads) revival.loaded(now);
                break;
            }
        }
    }
}

TEST(PageRevival, ThePageIsLoadedAgainUntilItKeepsEndingRightAfterLoading) {
    const auto late = kSoonAfterLoading + 1s;
    const auto soon = kSoonAfterLoading - 1s;
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"a page that ends long after every load is always loaded again",
         {load(), end(late, Next::load_again), end(late, Next::load_again), end(late, Next::load_again),
          end(late, Next::load_again), end(late, Next::load_again)}},
        {"the third end in a row right after loading stops the reloading",
         {load(), end(1s, Next::load_again), end(0s, Next::load_again), end(soon, Next::stop)}},
        {"an end long after loading starts the count again",
         {load(), end(1s, Next::load_again), end(1s, Next::load_again), end(late, Next::load_again),
          end(1s, Next::load_again), end(1s, Next::load_again), end(1s, Next::stop)}},
        {"an end right after the program started counts as one",
         {load(), end(0s, Next::load_again), end(0s, Next::load_again), end(0s, Next::stop)}},
        {"bringing the window back while the page works loads nothing",
         {load(), open(false), end(1s, Next::load_again), open(false)}},
        {"bringing the window back after giving up tries again from a clean slate",
         {load(), end(1s, Next::load_again), end(1s, Next::load_again), end(1s, Next::stop), open(true),
          end(1s, Next::load_again), end(1s, Next::load_again), end(1s, Next::stop), open(true), open(false)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        play(c.steps);
    }
}

TEST(PageRevival, TheProgramSaysWhatHappenedToThePage) {
    struct Case {
        Why why;
        Next next;
        std::string line;
    };
    const Case cases[] = {
        {Why::ended, Next::load_again,
         "The setup window's page stopped (its process ended unexpectedly); loading it again."},
        {Why::out_of_memory, Next::load_again,
         "The setup window's page stopped (its process ran out of memory); loading it again."},
        {Why::ended, Next::stop,
         "The setup window's page stopped 3 times in a row right after loading (its process ended unexpectedly the "
         "last time); it stays blank until the window is opened again."},
    };
    for (const auto& c : cases) EXPECT_EQ(ended_line(c.why, c.next), c.line);
    EXPECT_EQ(stopped_message(Why::out_of_memory),
              "Its page ended 3 times in a row right after loading (the last time, its process ran out of memory). "
              "Choose Open setup in the tray to try again. If it keeps stopping, quit Corvane and start it again.");
}

}  // namespace
}  // namespace corvane::desktop::page_revival
