// The progress callbacks that turn the core's reports into page events, and the address
// step that uses one of them.
#include "address_setup.hpp"
#include "commands/progress.hpp"
#include "desktop_peers.hpp"
#include "paths.hpp"

#include <gtest/gtest.h>

namespace corvane::desktop {
namespace {

namespace fs = std::filesystem;
using testing::FakeDesktop;

TEST(Progress, EachReportBecomesOneEventInTheOrderItCame) {
    FakeDesktop desktop;
    const auto install = commands::install_progress(desktop.handle);
    const auto address = commands::address_progress(desktop.handle);
    install({"node", "Node ready"});
    address("Creating your address");
    install({"engine", "Couldn't \"quote\" \xe2\x9c\x93"});
    const auto events = desktop.shell.events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].name, "install-progress");
    EXPECT_EQ(events[0].payload.dump(), R"({"part":"node","message":"Node ready"})");
    EXPECT_EQ(events[1].name, "address-progress");
    EXPECT_EQ(events[1].payload.dump(), R"("Creating your address")");
    EXPECT_EQ(events[2].payload.dump(), "{\"part\":\"engine\",\"message\":\"Couldn't \\\"quote\\\" \xe2\x9c\x93\"}");
}

TEST(Progress, TheAddressStepAnswersTheCoresSentence) {
    FakeDesktop desktop;
    // The corvane program is shipped beside the desktop program; beside this test there is none.
    const auto self = address_setup::own_program();
    ASSERT_TRUE(self);
    ASSERT_FALSE(fs::exists(paths::cli_path(*self)));
    const auto answer = desktop.call("address_get");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), "Couldn't set up the corvane command: " + os_error_text(ENOENT));
    EXPECT_TRUE(desktop.shell.events().empty());
    EXPECT_TRUE(desktop.journal.entries().empty());
}

}  // namespace
}  // namespace corvane::desktop
