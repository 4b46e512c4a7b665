// A failure that repeats reaches the log once, when it begins; a success ends it, so the
// next failure is written again. Sources are counted apart.
#include "outage.hpp"

#include "stderr_capture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace corvane {
namespace {

struct Attempt {
    const char* source;
    bool ok;
    bool written;  // whether this attempt writes a line
};

TEST(Outages, OnlyTheFirstFailureOfEachOutageIsWritten) {
    struct Case {
        const char* what;
        std::vector<Attempt> attempts;
    };
    const Case cases[] = {
        {"a failure that repeats",
         {{"poll", false, true}, {"poll", false, false}, {"poll", false, false}, {"poll", false, false}}},
        {"a success in between begins a new outage",
         {{"poll", false, true}, {"poll", true, false}, {"poll", false, true}, {"poll", false, false}}},
        {"successes alone write nothing", {{"poll", true, false}, {"poll", true, false}}},
        {"each source has outages of its own",
         {{"poll", false, true},
          {"save", false, true},
          {"poll", false, false},
          {"save", true, false},
          {"poll", false, false},
          {"save", false, true}}},
        {"a source's name is compared whole",
         {{"tray pause", false, true}, {"tray", false, true}, {"tray pause!", false, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Outages outages;
        for (std::size_t i = 0; i < c.attempts.size(); ++i) {
            const Attempt& a = c.attempts[i];
            SCOPED_TRACE(i);
            const Status outcome = a.ok ? Status{} : Status(fail("Disk full."));
            testkit::StderrCapture captured;
            outages.note(a.source, outcome);
            EXPECT_EQ(captured.text(), a.written ? std::string(a.source) + ": Disk full.\n" : "");
        }
    }
}

// Page commands fail on threads of their own, at the same moment: one line all the same.
TEST(Outages, FailuresAtTheSameMomentStillWriteOneLine) {
    Outages outages;
    testkit::StderrCapture captured;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&outages] {
            for (int n = 0; n < 50; ++n) outages.note("gate_status", Status(fail("The gate isn't running.")));
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(captured.text(), "gate_status: The gate isn't running.\n");
}

}  // namespace
}  // namespace corvane
