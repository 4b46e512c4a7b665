#include "tasks.hpp"

#include "stderr_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace corvane::desktop {
namespace {

using namespace std::chrono_literals;

// What standard error holds once it has `lines` lines, or after a generous limit.
std::string after_lines(const testkit::StderrCapture& captured, long lines) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::string text = captured.text();
    while (std::count(text.begin(), text.end(), '\n') < lines && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
        text = captured.text();
    }
    return text;
}

TEST(BackgroundTasks, AnExceptionEndsOnlyItsTaskAndIsToldOnStandardError) {
    struct Case {
        const char* what;
        void (*task)();
        std::string line;
    };
    const Case cases[] = {
        {"a standard exception", [] { throw std::runtime_error("the gate's answer didn't read"); },
         "A background task stopped: the gate's answer didn't read\n"},
        {"anything else", [] { throw 7; }, "A background task stopped: an exception of no standard type\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testkit::StderrCapture captured;
        tasks::spawn(c.task);
        EXPECT_EQ(after_lines(captured, 1), c.line);
    }
}

TEST(BackgroundTasks, ATaskThatEndsNormallyWritesNothing) {
    testkit::StderrCapture captured;
    // Shared: the task's thread may still be inside set_value when the wait returns.
    const auto ran = std::make_shared<std::promise<void>>();
    auto done = ran->get_future();
    tasks::spawn([ran] { ran->set_value(); });
    done.wait();
    // A task that throws afterwards marks where the output ends: the only line is its own.
    tasks::spawn([] { throw std::runtime_error("marker"); });
    EXPECT_EQ(after_lines(captured, 1), "A background task stopped: marker\n");
}

}  // namespace
}  // namespace corvane::desktop
