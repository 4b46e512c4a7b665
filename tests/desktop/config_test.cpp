// The desktop program's fixed configuration: the version is the project's, and the update
// feed is the built-in service's whatever CORVANE_API says.
#include "config.hpp"

#include "cli/program.hpp"
#include "platform.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

namespace corvane::desktop {
namespace {

TEST(Config, TheFeedIsFixedWhenTheProgramIsBuilt) {
    testkit::EnvOverride env;
    const std::string before = config::update_feed();
    env.set("CORVANE_API", "http://127.0.0.1:4000/api");
    EXPECT_EQ(config::update_feed(), before) << "the feed does not follow CORVANE_API";
    EXPECT_EQ(platform::client_from_env().base(), "http://127.0.0.1:4000/api") << "the account client does";
    EXPECT_NE(before.find("/updates/{{target}}/{{arch}}/{{current_version}}"), std::string::npos) << before;
}

TEST(Config, BothProgramsReportOneVersion) {
    EXPECT_EQ(config::version(), cli::version());
    EXPECT_FALSE(config::update_pubkey().empty());
}

}  // namespace
}  // namespace corvane::desktop
