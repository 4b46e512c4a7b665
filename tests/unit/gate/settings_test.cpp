#include "fsutil.hpp"
#include "gate/settings.hpp"
#include "stderr_capture.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvane::gate {
namespace {

using testkit::TempDir;
namespace fs = std::filesystem;

using testkit::read_strictly;
using testkit::write;

constexpr gate_settings::Settings kDefaults{};

TEST(GateSettings, EverySetterRewritesTheWholeFile) {
    TempDir dir;
    const auto file = dir / "gate.json";
    SettingsStore store(file);
    EXPECT_EQ(store.settings(), kDefaults);
    EXPECT_FALSE(fsutil::exists(file));  // reading makes no file

    store.set_paused(true);
    EXPECT_EQ(read_strictly(file), "{\n  \"paused\": true,\n  \"signed_out\": false,\n  \"keep_awake\": true\n}");
    EXPECT_TRUE(store.paused());
    EXPECT_FALSE(fsutil::exists(fsutil::temp_path_for(file)));

    // Setting a value it already has writes all the same (a hand edit is overwritten).
    write(file, "hand edit");
    store.set_keep_awake(true);
    EXPECT_EQ(read_strictly(file), gate_settings::serialize({true, false, true}));

    store.set_signed_out(true);
    store.set_keep_awake(false);
    store.set_paused(false);
    EXPECT_EQ(read_strictly(file), gate_settings::serialize({false, true, false}));
    EXPECT_FALSE(store.paused());
    EXPECT_EQ(gate_settings::Settings::load(file), store.settings());
}

TEST(GateSettings, UpdateSignedOutWritesOnlyAChange) {
    TempDir dir;
    const auto file = dir / "gate.json";
    SettingsStore store(file);
    store.update_signed_out(false);  // already false
    EXPECT_FALSE(fsutil::exists(file));
    store.update_signed_out(true);
    EXPECT_EQ(read_strictly(file), gate_settings::serialize({false, true, true}));
    write(file, "untouched");
    store.update_signed_out(true);
    EXPECT_EQ(read_strictly(file), "untouched");
}

TEST(GateSettings, ADamagedFileIsSetAsideBeforeASwitchIsSaved) {
    TempDir dir;
    const auto file = dir / "gate.json";
    write(file, R"({"paused": tru)");
    SettingsStore store(file);
    store.set_keep_awake(false);
    EXPECT_EQ(read_strictly(dir / "gate.json.damaged"), R"({"paused": tru)");
    EXPECT_EQ(gate_settings::Settings::load(file), (gate_settings::Settings{false, false, false}));
}

TEST(GateSettings, StartsFromTheFileAndKeepsItsOwnValuesAfterwards) {
    TempDir dir;
    const auto file = dir / "gate.json";
    write(file, R"({"paused": true, "keep_awake": false})");
    SettingsStore store(file);
    EXPECT_TRUE(store.paused());
    EXPECT_EQ(store.settings(), (gate_settings::Settings{true, false, false}));
    write(file, R"({"paused": false})");  // a change by hand while the gate runs is not seen
    EXPECT_TRUE(store.settings().paused);
    store.set_signed_out(true);
    EXPECT_EQ(gate_settings::Settings::load(file), (gate_settings::Settings{true, true, false}));
}

TEST(GateSettings, AFailedWriteKeepsTheNewValueInMemoryAndTheOldFile) {
    TempDir dir;
    // A folder in the way of the rename: the write fails whoever runs the test.
    const auto file = dir / "gate.json";
    fs::create_directories(file / "occupied");
    SettingsStore blocked(file, kDefaults);
    blocked.set_paused(true);
    EXPECT_TRUE(blocked.paused());
    EXPECT_TRUE(blocked.settings().paused);
    EXPECT_TRUE(fs::is_directory(file));

    // A data folder that is gone is not made again.
    const auto gone = dir / "removed" / "gate.json";
    SettingsStore orphan(gone, kDefaults);
    orphan.set_keep_awake(false);
    EXPECT_FALSE(orphan.settings().keep_awake);
    EXPECT_FALSE(fsutil::exists(dir / "removed"));
}

// A data folder that stays unwritable while the switches are clicked: the gate's log gets
// one line when saving begins to fail, none for the clicks after it, and one again for a
// failure after a save that worked.
TEST(GateSettings, SavesThatKeepFailingWriteOneLineEachTimeTheyBeginTo) {
    TempDir dir;
    const auto file = dir / "gate.json";
    SettingsStore store(file, kDefaults);
    const std::string line = "Couldn't save the helper's settings: " + os_error_text(EISDIR) + "\n";
    struct Step {
        const char* what;
        bool blocked;  // a folder in the way of the rename
        std::string written;
    };
    const Step steps[] = {
        {"the first failure", true, line}, {"the same failure again", true, ""}, {"and again", true, ""},
        {"a save that works", false, ""},  {"a failure after it", true, line},
    };
    bool paused = false;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        fs::remove_all(file);
        if (step.blocked) fs::create_directories(file / "occupied");
        testkit::StderrCapture captured;
        store.set_paused(paused = !paused);
        EXPECT_EQ(captured.text(), step.written);
        EXPECT_EQ(store.paused(), paused);
    }
}

TEST(GateSettings, ConcurrentSettersLeaveTheLastValuesOnDisk) {
    TempDir dir;
    const auto file = dir / "gate.json";
    SettingsStore store(file);
    std::vector<std::jthread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&store, t] {
            for (int i = 0; i < 40; ++i) {
                const bool value = (i + t) % 2 == 0;
                switch (t % 3) {
                    case 0: store.set_paused(value); break;
                    case 1: store.set_signed_out(value); break;
                    default: store.set_keep_awake(value); break;
                }
            }
        });
    }
    threads.clear();
    EXPECT_EQ(gate_settings::Settings::load(file), store.settings());
    EXPECT_EQ(store.paused(), store.settings().paused);
}

}  // namespace
}  // namespace corvane::gate
