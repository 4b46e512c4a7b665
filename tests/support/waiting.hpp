// Waiting for a condition rather than for a length of time: on a busy machine a test waits
// longer, it never fails sooner. The limits are generous on purpose; they only end a test
// that would otherwise hang, and say what it was waiting for.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

namespace corvane::testkit {

// Whether `holds` comes true within `limit`. It looks again at once at first and then less
// often (up to every 50 ms), so that a quick condition is seen quickly and a slow one that
// runs a program or a request to find out is not asked too often.
template <class Condition>
bool comes_true(Condition&& holds, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto pause = std::chrono::milliseconds(1);
    while (!holds()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    return true;
}

// Fails the test, as an ASSERT does, when `check` has not come true within `limit`. A caller
// that must stop at such a failure wraps the call in ASSERT_NO_FATAL_FAILURE.
template <class Check>
void wait_until(Check&& check, const std::string& what, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    ASSERT_TRUE(comes_true(check, limit)) << "gave up waiting for " << what;
}

}  // namespace corvane::testkit
