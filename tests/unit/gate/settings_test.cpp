#include "fsutil.hpp"
#include "gate/settings.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvane::gate {
namespace {

using testkit::TempDir;
namespace fs = std::filesystem;

using testkit::write;
using testkit::read_strictly;

constexpr Settings kDefaults{};

struct LoadCase {
    const char* what;
    std::optional<std::string> content;  // none: no file at all
    Settings expected;
};

TEST(GateSettings, LoadReadsWhatIsThereAndFallsBackToDefaultsAsAWhole) {
    const std::vector<LoadCase> cases = {
        {"no file", std::nullopt, kDefaults},
        {"one member", R"({"paused": true})", {true, false, true}},
        {"all three", R"({"paused":true,"signed_out":true,"keep_awake":false})", {true, true, false}},
        {"members in another order", R"({"keep_awake":false,"paused":true})", {true, false, false}},
        {"unknown member ignored", R"({"paused": true, "extra": [1, 2]})", {true, false, true}},
        {"unknown member given twice", R"({"x":1,"x":2,"signed_out":true})", {false, true, true}},
        {"white space around", " \n\t{\"paused\":true}\r\n ", {true, false, true}},
        {"empty object", "{}", kDefaults},
        {"array of one", "[true]", {true, false, true}},
        {"array of three", "[false, true, false]", {false, true, false}},
        {"empty array", "[]", kDefaults},
        {"array of four", "[true, false, false, true]", kDefaults},
        {"array with a text", R"([true, "no"])", kDefaults},
        {"text for a known member", R"({"paused": "yes", "keep_awake": false})", kDefaults},
        {"number for a known member", R"({"signed_out": 1})", kDefaults},
        {"null for a known member", R"({"paused": null})", kDefaults},
        {"known member twice", R"({"paused": true, "paused": true})", kDefaults},
        {"known member twice, second differs", R"({"keep_awake": false, "keep_awake": true})", kDefaults},
        {"something after the object", R"({"paused": true} x)", kDefaults},
        {"two objects", R"({"paused": true}{})", kDefaults},
        {"empty file", "", kDefaults},
        {"only white space", "  \n", kDefaults},
        {"truncated", "{\n  \"paused\": true,\n  \"signed_out\": fa", kDefaults},
        {"a bare boolean", "true", kDefaults},
        {"not JSON", "paused=true", kDefaults},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto file = dir / "gate.json";
        if (c.content) write(file, *c.content);
        EXPECT_EQ(Settings::load(file), c.expected) << c.what;
    }
}

TEST(GateSettings, FileIsFiveLinesWithoutAFinalLineBreak) {
    EXPECT_EQ(write_settings(kDefaults),
              "{\n  \"paused\": false,\n  \"signed_out\": false,\n  \"keep_awake\": true\n}");
    EXPECT_EQ(write_settings({true, true, false}),
              "{\n  \"paused\": true,\n  \"signed_out\": true,\n  \"keep_awake\": false\n}");
    for (int bits = 0; bits < 8; ++bits) {
        const Settings s{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0};
        EXPECT_EQ(parse_settings(write_settings(s)), s) << bits;
    }
}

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
    EXPECT_EQ(read_strictly(file), write_settings({true, false, true}));

    store.set_signed_out(true);
    store.set_keep_awake(false);
    store.set_paused(false);
    EXPECT_EQ(read_strictly(file), write_settings({false, true, false}));
    EXPECT_FALSE(store.paused());
    EXPECT_EQ(Settings::load(file), store.settings());
}

TEST(GateSettings, UpdateSignedOutWritesOnlyAChange) {
    TempDir dir;
    const auto file = dir / "gate.json";
    SettingsStore store(file);
    store.update_signed_out(false);  // already false
    EXPECT_FALSE(fsutil::exists(file));
    store.update_signed_out(true);
    EXPECT_EQ(read_strictly(file), write_settings({false, true, true}));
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
    EXPECT_EQ(Settings::load(file), (Settings{false, false, false}));
}

TEST(GateSettings, StartsFromTheFileAndKeepsItsOwnValuesAfterwards) {
    TempDir dir;
    const auto file = dir / "gate.json";
    write(file, R"({"paused": true, "keep_awake": false})");
    SettingsStore store(file);
    EXPECT_TRUE(store.paused());
    EXPECT_EQ(store.settings(), (Settings{true, false, false}));
    write(file, R"({"paused": false})");  // a change by hand while the gate runs is not seen
    EXPECT_TRUE(store.settings().paused);
    store.set_signed_out(true);
    EXPECT_EQ(Settings::load(file), (Settings{true, true, false}));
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
    EXPECT_EQ(Settings::load(file), store.settings());
    EXPECT_EQ(store.paused(), store.settings().paused);
}

}  // namespace
}  // namespace corvane::gate
