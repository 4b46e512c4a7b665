// What the tray shows: the snapshot's headline rules, the phones' activity texts, the two
// menus and the four pictures.
#include "testkit.hpp"
#include "tray/icons.hpp"
#include "tray/menu.hpp"
#include "tray/status.hpp"

#include <gtest/gtest.h>

namespace corvane::desktop::tray {
namespace {

// The fixed current time handed to status_lines and activity_text; phone activity below is given
// as seconds before or after it.
constexpr std::uint64_t kNow = 1'800'000'000;

// A computer id, hostname and gate port, enough for status_lines to treat the computer as set up.
State set_up_state() {
    State state;
    state.computer_id = "c-1";
    state.hostname = "blue-fox.corvane.example";
    state.gate_port = 3110;
    return state;
}

GateStatus status_with(bool paused, bool signed_out) {
    GateStatus status;
    status.paused = paused;
    status.signed_out = signed_out;
    // One phone, last active 30 seconds before kNow.
    status.phones.push_back({"00000000000000a1", "Pixel", 1, kNow - 30});
    return status;
}

// Each case sets one condition on an otherwise healthy computer, to show which rule wins over
// which.
struct HeadlineCase {
    const char* what;
    bool computer_id;
    std::optional<GateStatus> status;
    UnitsUp units;
    bool parts_ready;
    const char* headline;
    TrayLevel level;
};

TEST(TrayStatusLines, TheFirstMatchingHeadlineRuleWins) {
    // UnitsUp is ordered engine, gate, connector, matching the service lines checked in the next
    // test.
    const UnitsUp all{true, true, true};
    const HeadlineCase cases[] = {
        {"no computer id, even with a gate that answers", false, status_with(false, false), all, true, "Not set up yet",
         TrayLevel::not_set_up},
        {"no gate status", true, std::nullopt, all, true, "● Not reachable", TrayLevel::unreachable},
        {"the gate's unit is down",
         true,
         status_with(false, false),
         {true, false, true},
         true,
         "● Not reachable",
         TrayLevel::unreachable},
        {"connector down beats paused",
         true,
         status_with(true, false),
         {true, true, false},
         true,
         "● Not reachable",
         TrayLevel::unreachable},
        {"paused beats signed out", true, status_with(true, true), all, true, "● Paused · phones can't connect",
         TrayLevel::attention},
        {"signed out", true, status_with(false, true), all, true, "● Signed out · open Corvane", TrayLevel::attention},
        {"the engine is down",
         true,
         status_with(false, false),
         {false, true, true},
         true,
         "● Needs attention · Run all checks",
         TrayLevel::attention},
        {"the parts are not ready", true, status_with(false, false), all, false, "● Needs attention · Run all checks",
         TrayLevel::attention},
        {"everything works", true, status_with(false, false), all, true, "● Reachable from your phone",
         TrayLevel::reachable},
    };
    for (const HeadlineCase& c : cases) {
        State state = set_up_state();
        // Only the id is dropped; hostname and port remain, so the headline turns on the computer
        // id alone.
        if (!c.computer_id) state.computer_id.reset();
        const StatusLines lines = status_lines(c.status, state, kNow, c.parts_ready, c.units);
        EXPECT_EQ(lines.headline, c.headline) << c.what;
        EXPECT_EQ(lines.level, c.level) << c.what;
    }
}

TEST(TrayStatusLines, CarriesTheUnitsPhonesAddressAndFlags) {
    GateStatus status = status_with(true, false);
    status.keep_awake = false;
    // The middle unit, the gate, is down and appears as "Helper"; the phone's label joins its name
    // and activity text, and 30 seconds reads as just now.
    const StatusLines lines = status_lines(status, set_up_state(), kNow, true, UnitsUp{true, false, true});
    const std::vector<ServiceLine> services{
        {"engine", "Engine", true}, {"gate", "Helper", false}, {"connector", "Connector", true}};
    EXPECT_EQ(lines.services, services);
    ASSERT_EQ(lines.phones.size(), 1u);
    EXPECT_EQ(lines.phones[0].id, "00000000000000a1");
    EXPECT_EQ(lines.phones[0].label, "Pixel · active just now");
    EXPECT_EQ(lines.host, "blue-fox.corvane.example");
    EXPECT_TRUE(lines.paused);
    EXPECT_FALSE(lines.keep_awake);

    // Without a status: no phones, not paused, keep-awake on.
    const StatusLines blind = status_lines(std::nullopt, set_up_state(), kNow, true, UnitsUp{});
    EXPECT_TRUE(blind.phones.empty());
    EXPECT_FALSE(blind.paused);
    EXPECT_TRUE(blind.keep_awake);
}

TEST(TrayStatusLines, TheActivityTextAtItsBoundaries) {
    // Each unit is floored: 3599 s reads 59 min and 172799 s reads 1 day. A time after kNow counts
    // as just now, not as a huge age.
    const std::pair<std::optional<std::uint64_t>, const char*> cases[] = {
        {kNow - 59, "active just now"},      {kNow - 60, "active 1 min ago"},      {kNow - 3599, "active 59 min ago"},
        {kNow - 3600, "active 1 h ago"},     {kNow - 86399, "active 23 h ago"},    {kNow - 86400, "active 1 day ago"},
        {kNow - 172799, "active 1 day ago"}, {kNow - 172800, "active 2 days ago"}, {kNow + 500, "active just now"},
        {std::nullopt, "not used yet"},
    };
    for (const auto& [seen, text] : cases) {
        // The message gives the age in seconds, or "never".
        EXPECT_EQ(activity_text(seen, kNow), text) << (seen ? std::to_string(kNow - *seen) : "never");
    }
}

TEST(TrayStatusLines, APhoneNameIsShownAsTextWithControlsEscaped) {
    const std::pair<const char*, const char*> names[] = {
        {"A_B", "A_B"},
        {"Ana's \xF0\x9F\x93\xB1", "Ana's \xF0\x9F\x93\xB1"},
        {"red\x1b[31m", "red\\x1b[31m"},
        {"two\nlines", "two\\x0alines"},
        {"\xE2\x80\xAE"
         "evil",
         "\\u202eevil"},
        {"bad\xFF", "bad\\xff"},
    };
    for (const auto& [name, shown] : names) {
        GateStatus status;
        status.phones.push_back({"00000000000000a1", name, 1, std::nullopt});
        const StatusLines lines = status_lines(status, set_up_state(), kNow, true, UnitsUp{true, true, true});
        EXPECT_EQ(lines.phones.at(0).label, std::string(shown) + " · not used yet");
    }
}

// The tooltip prefixes "Corvane: " and strips every leading mark, repeated ones included.
TEST(TrayStatusLines, TheTooltipDropsEveryLeadingMark) {
    EXPECT_EQ(tooltip("● Needs attention · Run all checks"), "Corvane: Needs attention · Run all checks");
    EXPECT_EQ(tooltip("● Reachable from your phone"), "Corvane: Reachable from your phone");
    EXPECT_EQ(tooltip("Not set up yet"), "Corvane: Not set up yet");
    EXPECT_EQ(tooltip("● ● twice"), "Corvane: twice");
}

// ---- the menu ----

// "kind id text [off] [on]" for each row, children indented.
std::vector<std::string> rows(const Menu& menu, const std::string& indent = "") {
    // Children are indented two more spaces by recursion; "[off]" follows "[on]" when both apply.
    std::vector<std::string> out;
    for (const auto& item : menu) {
        std::string row = indent;
        switch (item.kind) {
            case ItemKind::separator: row += "---"; break;
            case ItemKind::item: row += "item " + item.id + " " + item.text; break;
            case ItemKind::check: row += "check " + item.id + " " + item.text + (item.checked ? " [on]" : ""); break;
            case ItemKind::submenu: row += "submenu " + item.text; break;
        }
        if (!item.enabled) row += " [off]";
        out.push_back(row);
        for (auto& child : rows(item.children, indent + "  ")) out.push_back(child);
    }
    return out;
}

// A computer not set up gets no unit, phone or toggle rows and no checks entry, even though the
// gate status lists a phone.
TEST(TrayMenu, ANotSetUpComputerHasTheShortMenu) {
    GateStatus status = status_with(false, false);
    const StatusLines lines = status_lines(status, State{}, kNow, true, UnitsUp{true, true, true});
    const std::vector<std::string> expected{
        "item headline Not set up yet [off]",
        "item host No address yet [off]",
        "item open Open setup",
        "item diagnostics Send diagnostics…",
        "item updates Check for updates",
        "---",
        "item quit Quit Corvane",
    };
    EXPECT_EQ(rows(build_menu(lines)), expected);
}

TEST(TrayMenu, ASetUpComputerWithoutPhones) {
    // The gate unit is down, so the headline is unreachable although a status was given.
    const StatusLines lines = status_lines(GateStatus{}, set_up_state(), kNow, true, UnitsUp{true, false, true});
    const std::vector<std::string> expected{
        "item headline ● Not reachable [off]",
        "item host blue-fox.corvane.example [off]",
        "---",
        "item restart:engine Engine · running — Restart",
        "item restart:gate Helper · stopped — Restart",
        "item restart:connector Connector · running — Restart",
        "---",
        "item no-phones No phone connected [off]",
        "---",
        "check pause Pause remote access",
        "check awake Keep awake on power [on]",
        "---",
        "item checks Run all checks",
        "item open Open setup",
        "item diagnostics Send diagnostics…",
        "item updates Check for updates",
        "---",
        "item quit Quit Corvane",
    };
    EXPECT_EQ(rows(build_menu(lines)), expected);
}

TEST(TrayMenu, EachPhoneIsASubmenuThatRemovesIt) {
    GateStatus status;
    status.paused = true;
    status.keep_awake = false;
    status.phones.push_back({"00000000000000a1", "A_B", 1, kNow - 120});
    status.phones.push_back({"00000000000000b2", "tab\there", 1, std::nullopt});
    const StatusLines lines = status_lines(status, set_up_state(), kNow, true, UnitsUp{true, true, true});
    const auto all = rows(build_menu(lines));
    // Rows 0 to 6 are headline, host, a separator, three restart rows and a separator, so the
    // phones start at row 7.
    const std::vector<std::string> middle(all.begin() + 7, all.begin() + 14);
    const std::vector<std::string> expected{
        "submenu A_B · active 2 min ago",
        "  item phone:00000000000000a1 Remove this phone",
        "submenu tab\\x09here · not used yet",
        "  item phone:00000000000000b2 Remove this phone",
        "---",
        "check pause Pause remote access [on]",
        "check awake Keep awake on power",
    };
    EXPECT_EQ(middle, expected);
    EXPECT_EQ(all.front(), "item headline ● Paused · phones can't connect [off]");
}

TEST(TrayMenu, AnAddressFromTheServiceIsShownAsText) {
    State state = set_up_state();
    // The hostname comes from the set-up record and is escaped like a phone name.
    state.hostname = "x\x1b]0;y";
    const StatusLines lines = status_lines(std::nullopt, state, kNow, true, UnitsUp{});
    EXPECT_EQ(build_menu(lines).at(1).text, "x\\x1b]0;y");
}

// ---- the pictures ----

// One pixel of a PNG file as ImageMagick reads it: "srgba(r,g,b,a)".
std::string pixel(const std::filesystem::path& png, int x, int y) {
    // ImageMagick's convert prints the pixel at x,y in its srgba notation to standard output.
    const auto result = testkit::run({"convert", png.string(), "-format",
                                      "%[pixel:p{" + std::to_string(x) + "," + std::to_string(y) + "}]", "info:"});
    return result.out;
}

// Every level's PNG is 44 by 44 with alpha and shares one shape, a transparent corner and a dark
// letter stroke, and differs only in the disc's colour. The right-hand point shows the disc
// colour, so the letter is open on that side.
TEST(TrayIcons, FourDiscsThatAnImageReaderReads) {
    testkit::TempDir dir;
    const std::pair<TrayLevel, const char*> discs[] = {
        {TrayLevel::reachable, "srgba(61,192,181,1)"},
        {TrayLevel::attention, "srgba(245,165,36,1)"},
        {TrayLevel::unreachable, "srgba(229,72,77,1)"},
        {TrayLevel::not_set_up, "srgba(138,150,147,1)"},
    };
    for (const auto& [level, colour] : discs) {
        const auto file = dir / ("level" + std::to_string(static_cast<int>(level)) + ".png");
        testkit::write(file, icon_png(level));
        // Optional: when the variable is set, each picture is also copied next to the build,
        // overwriting copies from earlier runs.
        if (const char* build = std::getenv("CORVANE_BUILD_DIR")) {
            // Kept with the build's artefacts, to be looked at.
            std::filesystem::create_directories(std::filesystem::path(build) / "artefacts");
            std::filesystem::copy_file(
                file, std::filesystem::path(build) / "artefacts" / ("tray-" + file.filename().string()),
                std::filesystem::copy_options::overwrite_existing);
        }
        // identify checks the size and channel layout before any pixel is read.
        const auto size = testkit::run({"identify", "-format", "%w %h %[channels]", file.string()});
        EXPECT_EQ(size.out, "44 44 srgba") << colour;
        EXPECT_EQ(pixel(file, 0, 0), "srgba(0,0,0,0)") << "transparent outside the disc";
        EXPECT_EQ(pixel(file, 22, 7), colour) << "the disc, above the letter";
        EXPECT_EQ(pixel(file, 22, 22), colour) << "the disc, inside the letter's bowl";
        EXPECT_EQ(pixel(file, 13, 22), "srgba(13,21,20,1)") << "the letter's stroke";
        EXPECT_EQ(pixel(file, 31, 22), colour) << "the letter's opening";
    }
}

}  // namespace
}  // namespace corvane::desktop::tray
