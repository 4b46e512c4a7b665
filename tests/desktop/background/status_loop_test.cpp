// The status loop's pass: when the parts are checked, what their flag holds for the
// refresh that follows, and what a check that breaks off leaves behind.
#include "background/status_loop.hpp"

#include "stderr_capture.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane::desktop::background {
namespace {

TEST(DesktopStatusLoop, ChecksThePartsAtStartAndEveryTwelfthPassBeforeTheRefresh) {
    std::atomic<bool> ready{true};
    std::vector<std::string> log;
    const auto check = [&log] {
        log.push_back("check");
        return true;
    };
    const auto refresh = [&log] { log.push_back("refresh"); };
    std::vector<std::uint64_t> checked;
    for (std::uint64_t pass = 0; pass <= 25; ++pass) {
        log.clear();
        desktop_pass(pass, ready, check, refresh);
        if (log.size() == 2) {
            EXPECT_EQ(log.front(), "check") << pass;
            checked.push_back(pass);
        }
        EXPECT_EQ(log.back(), "refresh") << pass;
    }
    EXPECT_EQ(checked, (std::vector<std::uint64_t>{0, 12, 24}));
}

TEST(DesktopStatusLoop, TheCheckDecidesPartsReadyAndACheckThatThrowsCountsAsReady) {
    std::atomic<bool> ready{true};
    bool seen_by_refresh = true;
    const auto refresh = [&seen_by_refresh, &ready] { seen_by_refresh = ready.load(); };
    desktop_pass(
        0, ready, [] { return false; }, refresh);
    EXPECT_FALSE(seen_by_refresh) << "the first refresh already uses the check";
    desktop_pass(
        1, ready, [] { return true; }, refresh);
    EXPECT_FALSE(seen_by_refresh) << "no check on pass 1";
    desktop_pass(
        12, ready, []() -> bool { throw std::runtime_error("lost"); }, refresh);
    EXPECT_TRUE(seen_by_refresh);
}

TEST(DesktopStatusLoop, ACheckThatThrowsIsToldOnStandardErrorAndOneThatAnswersIsNot) {
    std::atomic<bool> ready{true};
    testkit::StderrCapture captured;
    desktop_pass(
        0, ready, [] { return true; }, [] {});
    EXPECT_EQ(captured.text(), "");
    desktop_pass(
        12, ready, []() -> bool { throw std::runtime_error("lost"); }, [] {});
    EXPECT_EQ(captured.text(), "The parts check stopped: lost\n");
}

TEST(DesktopStatusLoop, AnEmptyDataFolderHasNoReadyParts) {
    testkit::TempDir dir;
    EXPECT_FALSE(parts_ready(dir.path()));
}

}  // namespace
}  // namespace corvane::desktop::background
