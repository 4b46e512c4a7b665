// The progress record as the commands change and save it, and the gate client it names.
#include "app_state.hpp"
#include "desktop_kit.hpp"
#include "setup_record.hpp"

#include <gtest/gtest.h>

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
    EXPECT_FALSE(std::filesystem::exists(desktop.app.data));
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
