// The progress record as the commands change and save it, and the gate client it names.
#include "app_state.hpp"
#include "desktop_kit.hpp"
#include "setup_record.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace corvane::desktop {
namespace {

using testing::TestDesktop;

TEST(StateCommands, RecordingAStepTwiceKeepsOneAndSavesAgain) {
    TestDesktop desktop;
    ASSERT_TRUE(record_step(desktop.handle, "sign-in"));
    ASSERT_TRUE(record_step(desktop.handle, "check"));
    std::filesystem::remove(desktop.app.data / "state.json");
    const auto state = record_step(desktop.handle, "sign-in");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->steps_done, (std::vector<std::string>{"sign-in", "check"}));
    EXPECT_EQ(State::load(desktop.app.data / "state.json").steps_done, state->steps_done);
}

TEST(StateCommands, AFailedSaveIsReportedAndTheChangeStaysInMemory) {
    TestDesktop desktop;
    std::filesystem::create_directories(desktop.app.data);
    std::ofstream(desktop.app.data / "state.json.tmp");  // a folder where the temporary file goes
    std::filesystem::remove(desktop.app.data / "state.json.tmp");
    std::filesystem::create_directories(desktop.app.data / "state.json.tmp");
    const auto state = record_step(desktop.handle, "check");
    ASSERT_FALSE(state);
    EXPECT_FALSE(state.error().text().empty());
    EXPECT_EQ(state_copy(desktop.handle).steps_done, std::vector<std::string>{"check"});
}

TEST(StateCommands, NothingIsWrittenOnceEverythingWasRemoved) {
    TestDesktop desktop;
    desktop.handle.uninstalled = true;
    EXPECT_FALSE(record_step(desktop.handle, "check"));
    EXPECT_FALSE(std::filesystem::exists(desktop.app.data / "state.json"));
}

// Corvane removed by another program (`corvane remove` in a terminal, here the desktop
// program's own `uninstall` argument, which runs the same removal) while this one runs
// with its record in memory: the page's next poll saves nothing, a secret makes no folder,
// and the status loop's next pass shows a computer that isn't set up. The first setup step
// makes the folder again.
TEST(StateCommands, AFolderRemovedByAnotherProgramIsNotWrittenBack) {
    TestDesktop desktop;
    const auto data = desktop.app.data;
    ASSERT_TRUE(update_state(desktop.handle, [](State& state) {
        state.email = "ada@example.com";
        state.device_id = "d-1";
        state.add_step("sign-in");
    }));
    const auto removed = corvane::testkit::run({std::getenv("CORVANE_DESKTOP_BIN"), "uninstall"},
                                               {.env = {{"CORVANE_DATA_DIR", data.string()},
                                                        {"XDG_CONFIG_HOME", (desktop.dir / "config").string()},
                                                        {"CORVANE_LABEL_PREFIX", "test.desktop.removed"},
                                                        {"CORVANE_API", "http://127.0.0.1:9/api"}},
                                                .unset_env = {},
                                                .input = std::nullopt,
                                                .cwd = std::nullopt});
    ASSERT_NE(removed.out.find("Deleted Corvane's folder"), std::string::npos) << removed.out << removed.err;

    const auto saved = record_step(desktop.handle, "awake");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text(), "Corvane was removed from this computer.");
    EXPECT_FALSE(desktop.secrets.set("agent-api-key", "k"));
    EXPECT_FALSE(std::filesystem::exists(data));

    EXPECT_TRUE(follow_data_folder(desktop.app));
    EXPECT_EQ(state_copy(desktop.handle), State{});
    EXPECT_FALSE(follow_data_folder(desktop.app));

    ASSERT_TRUE(make_data_folder(desktop.handle));
    ASSERT_TRUE(record_step(desktop.handle, "sign-in"));
    EXPECT_EQ(State::load(data / "state.json").steps_done, std::vector<std::string>{"sign-in"});
}

TEST(GateClientCommand, NoAddressYetMeansNoClient) {
    TestDesktop desktop;
    const auto client = gate_client(desktop.handle);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().text(), "Get this computer's address first.");
    ASSERT_TRUE(update_state(desktop.handle, [](State& s) { s.gate_port = 3110; }));
    EXPECT_FALSE(gate_client(desktop.handle)) << "a port without a control key is no client";
    ASSERT_TRUE(desktop.secrets.set("control-key", "k"));
    const auto ready = gate_client(desktop.handle);
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->base, "http://127.0.0.1:3110/__corvane/control");
}

}  // namespace
}  // namespace corvane::desktop
