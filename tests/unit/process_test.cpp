/*
 * Tests process::run, which starts a program from an argument vector and returns either a result
 * or an error carrying the errno text. The result holds the exit code, the captured stdout and
 * stderr, and a timed_out flag. The tests cover arguments passed without a shell, input larger
 * than a pipe, environment changes, a time limit that kills the whole process group, and which
 * descriptors the child gets. They also check the lossy_utf8 and trim text helpers.
 */
#include "process.hpp"
#include "testkit.hpp"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace corvane {
namespace {

using namespace std::chrono_literals;

TEST(Process, CapturesOutputAndExitStatus) {
    // Exit status 3 with both streams written shows stdout and stderr are kept apart, and that a
    // nonzero exit is a result rather than an error.
    auto out = process::run({"sh", "-c", "printf out; printf err >&2; exit 3"});
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->exit_code, 3);
    EXPECT_EQ(out->out, "out");
    EXPECT_EQ(out->err, "err");
    EXPECT_FALSE(out->success());
}

TEST(Process, ArgumentsAreNeverAShellLine) {
    // Each element reaches printf as one argument, so the space, $( ) and ; print literally; a
    // shell line would split, substitute or run a second command.
    auto out = process::run({"printf", "%s|", "a b", "$(echo no)", ";rm"});
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->out, "a b|$(echo no)|;rm|");
}

TEST(Process, AMissingProgramIsAnError) {
    // A program that cannot be found comes back as an error value holding the errno message, not
    // as a result with an exit code.
    auto out = process::run({"corvane-no-such-program"});
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().text(), "No such file or directory");
}

TEST(Process, FeedsInputAndEnvironment) {
    process::Options options;
    options.input = std::string(200000, 'x');  // more than a pipe holds
    options.set_env["CORVANE_PROBE"] = "yes";
    // With HOME removed, ${HOME-unset} falls back to its default; that proves removal rather than
    // an empty value.
    options.unset_env = {"HOME"};
    auto out = process::run({"sh", "-c", "wc -c; echo ${CORVANE_PROBE}; echo ${HOME-unset}"}, options);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->out, "200000\nyes\nunset\n");
}

TEST(Process, TimeLimitKillsTheWholeProcessGroup) {
    testkit::TempDir dir;
    const auto marker = dir / "grandchild";
    process::Options options;
    options.timeout = 300ms;
    const auto started = std::chrono::steady_clock::now();
    // The grandchild keeps the output pipe open; it must die with its parent's group.
    auto out = process::run({"sh", "-c", "(sleep 30; touch " + marker.string() + ") & sleep 30"}, options);
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(out->timed_out);
    // The bound is loose: it only proves run did not wait out the 30-second sleeps.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    // Gives the killed group time to disappear before pgrep looks.
    std::this_thread::sleep_for(200ms);
    // pgrep -f matches full command lines, including the forked subshell that still holds the
    // touch command, so empty output means nothing survived.
    auto left = process::run({"pgrep", "-f", "touch " + marker.string()});
    ASSERT_TRUE(left.has_value());
    EXPECT_EQ(left->out, "") << "a grandchild outlived the time limit";
}

TEST(Process, ChildrenSeeOnlyTheStandardDescriptors) {
    const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately not close-on-exec
    ASSERT_GE(leaked, 0);
    auto out = process::run({"sh", "-c", "ls /proc/self/fd | sort -n | tr '\\n' ' '"});
    ::close(leaked);
    ASSERT_TRUE(out.has_value());
    // 0, 1, 2, and the descriptor ls itself opens to read the folder.
    EXPECT_EQ(out->out.substr(0, 6), "0 1 2 ");
    // The leaked number must not appear between spaces anywhere in the list ls printed.
    EXPECT_EQ(out->out.find(" " + std::to_string(leaked) + " "), std::string::npos) << out->out;
}

TEST(Process, LossyUtf8ReplacesOnlyWhatIsBroken) {
    EXPECT_EQ(process::lossy_utf8("ok ü"), "ok ü");
    // Only the invalid 0xff byte becomes the replacement character's three bytes; the neighbours
    // and the valid multibyte ü above pass unchanged.
    EXPECT_EQ(process::lossy_utf8("a\xff"
                                  "b"),
              "a\xEF\xBF\xBD"
              "b");
    // Leading and trailing whitespace, the newline included, is removed while the inner space
    // stays.
    EXPECT_EQ(process::trim("  x y \n"), "x y");
}

}  // namespace
}  // namespace corvane
