// gate.json as every program reads it: the record's text both ways, and the one question
// the others ask of it.
#include "gate_settings.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace corvane::gate_settings {
namespace {

using testkit::TempDir;
using testkit::write;

// Settings{} is the default record: serialized below, it holds paused false, signed_out false and
// keep_awake true, and the aggregate's member order is paused, signed_out, keep_awake.
constexpr Settings kDefaults{};

struct LoadCase {
    const char* what;
    std::optional<std::string> content;  // none: no file at all
    Settings expected;
};

// Any refused content yields kDefaults entire, never a mix of read and default members. That
// covers a wrong type, a repeated known member, trailing text and a broken document. An array is
// read by position in member order, with missing places defaulted, so [true] gives {true, false,
// true}. Four places are refused. A repeated unknown member is tolerated, but a repeated known one
// is not, even with equal values.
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
        // A fresh folder per case keeps one case's gate.json from reaching the next.
        TempDir dir;
        const auto file = dir / "gate.json";
        // With no content nothing is written, so load meets a missing file.
        if (c.content) write(file, *c.content);
        EXPECT_EQ(Settings::load(file), c.expected) << c.what;
    }
}

TEST(GateSettings, FileIsFiveLinesWithoutAFinalLineBreak) {
    EXPECT_EQ(serialize(kDefaults), "{\n  \"paused\": false,\n  \"signed_out\": false,\n  \"keep_awake\": true\n}");
    EXPECT_EQ(serialize({true, true, false}),
              "{\n  \"paused\": true,\n  \"signed_out\": true,\n  \"keep_awake\": false\n}");
    // The three low bits of 0 to 7 cover all eight combinations: bit 0 is paused, bit 1
    // signed_out, bit 2 keep_awake. So 5 gives {true, false, true}, and each combination must
    // survive serialize then parse unchanged.
    for (int bits = 0; bits < 8; ++bits) {
        const Settings s{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0};
        EXPECT_EQ(parse(serialize(s)), s) << bits;
    }
}

// signed_out takes a folder and answers from its gate.json alone; a missing or damaged file reads
// as the defaults, so false.
TEST(GateSettings, SignedOutIsAskedOfTheDataFoldersGateJson) {
    struct Case {
        const char* what;
        std::optional<std::string> content;  // none: no gate.json at all
        bool signed_out;
    };
    const Case cases[] = {
        {"signed out", R"({"paused": false, "signed_out": true, "keep_awake": true})", true},
        {"signed in", R"({"signed_out": false})", false},
        {"the other switches alone", R"({"paused": true, "keep_awake": false})", false},
        {"no gate.json", std::nullopt, false},
        {"a damaged gate.json", R"({"signed_out": tru)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir data;
        if (c.content) write(data / "gate.json", *c.content);
        // Another record that says signed out is not the gate's.
        write(data / "state.json", R"({"signed_out": true})");
        EXPECT_EQ(signed_out(data.path()), c.signed_out);
    }
}

}  // namespace
}  // namespace corvane::gate_settings
