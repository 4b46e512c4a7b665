/*
 * Tests the error helpers: the TRY macro, which hands on a Result's value or returns its failure
 * from the enclosing function, and the two reporters that write a failure or a caught exception as
 * one line on standard error. Two small producers, one giving an owned string and one a Status
 * with a kind, feed steps(), whose list of steps run shows where TRY stopped. Each reporter case
 * captures standard error on its own and compares the whole text.
 */
#include "error.hpp"
#include "stderr_capture.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane {
namespace {

// The value is move-only, so TRY must move it out of the temporary Result rather than copy it.
Result<std::unique_ptr<std::string>> made(bool ok) {
    if (!ok) return fail("Couldn't make it.");
    return std::make_unique<std::string>("made");
}

Status checked(bool ok) {
    // The non-default kind lets the test see that the failure comes back with its kind intact.
    if (!ok) return fail(Error("Not checked.", ErrorKind::signed_out));
    return {};
}

// Every step records itself, so a test sees where a failure stopped the run.
Result<std::string> steps(bool make, bool check, std::vector<std::string>& ran) {
    // On failure TRY returns from steps here, so nothing is recorded, as the second case expects.
    const std::unique_ptr<std::string> value = TRY(made(make));
    ran.push_back(*value);
    TRY(checked(check));
    ran.push_back("checked");
    return *value;
}

TEST(Try, PassesTheValueOnOrReturnsTheFirstFailureAsItIs) {
    struct Case {
        const char* what;
        bool make;
        bool check;
        Result<std::string> answer;
        std::vector<std::string> ran;
    };
    const Case cases[] = {
        {"both succeed", true, true, std::string("made"), {"made", "checked"}},
        {"the first fails", false, true, fail("Couldn't make it."), {}},
        {"the second fails, its kind kept", true, false, fail(Error("Not checked.", ErrorKind::signed_out)), {"made"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> ran;
        EXPECT_EQ(steps(c.make, c.check, ran), c.answer);
        EXPECT_EQ(ran, c.ran);
    }
}

TEST(Try, LeavesANamedResultWhole) {
    const Result<std::string> held = std::string("kept");
    // TRY on a named, const Result: the check on held afterwards shows the value was copied, not
    // moved away.
    const auto copy = [&]() -> Result<std::string> { return TRY(held); };
    EXPECT_EQ(copy(), std::string("kept"));
    EXPECT_EQ(held, std::string("kept"));
}

TEST(ReportSwallowed, WritesOneLineThatSaysWhatWasThrown) {
    struct Case {
        const char* what;
        std::exception_ptr thrown;
        std::string line;
    };
    // The int case covers a thrown value that is not a std::exception, which has no message to
    // print.
    const Case cases[] = {
        {"a standard exception", std::make_exception_ptr(std::runtime_error("disk on fire")),
         "Work stopped: disk on fire\n"},
        {"anything else", std::make_exception_ptr(42), "Work stopped: an exception of no standard type\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The capture is made per iteration, so each case sees only its own output.
        testkit::StderrCapture captured;
        report_swallowed("Work stopped", c.thrown);
        EXPECT_EQ(captured.text(), c.line);
    }
}

TEST(ReportFailure, WritesTheSentenceAndWhatLiesUnderItOnOneLine) {
    struct Case {
        const char* what;
        Error error;
        std::string_view where;
        std::string line;
    };
    // The where-text, sentence and detail are joined by ": ", and empty parts are skipped. In the
    // control-character case each of \r, \n and \t becomes one space, so "first\r\nsecond\tthird"
    // reads "first  second third". With neither sentence nor detail, a fixed fallback phrase is
    // written.
    const Case cases[] = {
        {"a sentence alone", Error("Get this computer's address first."), {}, "Get this computer's address first.\n"},
        {"a sentence and its detail",
         Error("Can't reach Corvane. Check your internet connection.", ErrorKind::unreachable,
               "the certificate of api.example can't be trusted: self-signed certificate"),
         {},
         "Can't reach Corvane. Check your internet connection.: the certificate of api.example can't be trusted: "
         "self-signed certificate\n"},
        {"where it happened", Error("Disk full.", ErrorKind::failed, "ENOSPC"), "Couldn't save the settings",
         "Couldn't save the settings: Disk full.: ENOSPC\n"},
        {"a detail over several lines stays one line", Error("Refused.", ErrorKind::failed, "first\r\nsecond\tthird"),
         "Work", "Work: Refused.: first  second third\n"},
        {"a detail without a sentence", Error("", ErrorKind::failed, "connection reset"), "Work",
         "Work: connection reset\n"},
        {"neither", Error(""), "Work", "Work: a failure without a sentence\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testkit::StderrCapture captured;
        report_failure(c.error, c.where);
        EXPECT_EQ(captured.text(), c.line);
    }
}

}  // namespace
}  // namespace corvane
