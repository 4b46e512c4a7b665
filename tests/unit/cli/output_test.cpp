/*
 * Tests the terminal text helpers: control escaping, the ✓, ✗ and – marks, phone activity ages,
 * the status summary, reading and showing pairing codes, doctor lines and the set of repairable
 * ids. Names and details from the helper or a phone pass through printable, so they can't clear
 * the screen, move the cursor or reverse text. Each case gives an input and the exact expected
 * string, so any wording change must be made here too.
 */
#include "cli/output.hpp"
#include <gtest/gtest.h>

namespace corvane::cli {
namespace {

TEST(Printable, ShowsControlsInsteadOfObeyingThem) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"Ana's Pixel", "Ana's Pixel"},
        {"Café ☕ 手机", "Café ☕ 手机"},
        {"\x1b[2J\x1b[31mred", "\\x1b[2J\\x1b[31mred"},
        {"a\nb\rc\td\x07", "a\\x0ab\\x0dc\\x09d\\x07"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"del\x7f", "del\\x7f"},
        {"\xc2\x9b"
         "31m",
         "\\u009b31m"},           // CSI as a C1 control
        {"\xe2\x80\xae"
         "lmth.exe",
         "\\u202elmth.exe"},  // right-to-left override
        {"iso\xe2\x81\xa6x\xe2\x81\xa9", "iso\\u2066x\\u2069"},
        {"\x9b"
         "31m",
         "\\x9b31m"},                  // a lone byte that is not UTF-8
        {"bad\xff\xfe", "bad\\xff\\xfe"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},         // an encoded surrogate
        {"\xe2\x82", "\\xe2\\x82"},                  // cut short
        {"back\\slash", "back\\slash"},
        {"", ""},
    };
    // Streaming the input shows which case failed.
    for (const auto& c : cases) EXPECT_EQ(printable(c.in), c.out) << c.in;
    // What printable answers is printable already.
    for (const auto& c : cases) EXPECT_EQ(printable(c.out), c.out);
}

TEST(Marks, PrefixTheLine) {
    EXPECT_EQ(marked(true, "Signed in as ana@example.com."), "✓ Signed in as ana@example.com.");
    EXPECT_EQ(marked(false, "That code isn't right."), "✗ That code isn't right.");
    EXPECT_EQ(check_row_line(true, "Linux", "glibc 2.36"), "✓ Linux · glibc 2.36");
    EXPECT_EQ(check_row_line(false, "Disk", "1 GB free, 3 GB needed"), "✗ Disk · 1 GB free, 3 GB needed");
}

// Ages round down within their unit. Under 60 s reads as just now, then whole minutes up to 59,
// whole hours up to 23, then days, always in the plural. A last-seen time ahead of now, such as
// now plus 500, reads as just now rather than as a negative age.
TEST(PhoneActivity, RoundsDownInItsUnit) {
    const std::int64_t now = 1'800'000'000;
    const struct {
        std::optional<std::int64_t> last_seen;
        std::int64_t now;
        std::string text;
    } cases[] = {
        {std::nullopt, now, "not seen yet"},
        {now, now, "active just now"},
        {now - 59, now, "active just now"},
        {now - 60, now, "active 1 min ago"},
        {now - 3599, now, "active 59 min ago"},
        {now - 3600, now, "active 1 h ago"},
        {now - 86399, now, "active 23 h ago"},
        {now - 86400, now, "active 1 days ago"},
        {now - 10 * 86400 - 5, now, "active 10 days ago"},
        {now + 500, now, "active just now"},  // ahead of this computer's clock
        {0, -1, "active just now"},           // a clock before 1970
    };
    for (const auto& c : cases) {
        // On failure, the message shows the age in seconds, with an unseen phone counted as 0.
        EXPECT_EQ(phone_activity(c.last_seen, c.now), c.text) << c.now - c.last_seen.value_or(0);
    }
}

// Without an address, the address line is the only line and ok is false, even with every service
// running.
TEST(StatusLines, NoAddressIsTheOnlyLine) {
    const auto status = status_lines(std::nullopt, {true, true, true}, GateReport{}, 0);
    EXPECT_EQ(status.lines, std::vector<std::string>{"Address · none yet — run corvane setup"});
    EXPECT_FALSE(status.ok);
}

// The three service flags map to engine, connector and helper in that order. An empty gate report
// with no phones still counts as ok and gives a hint to pair.
TEST(StatusLines, HealthyComputerWithoutPhones) {
    const auto status = status_lines("ana.example.net", {true, true, true}, GateReport{}, 0);
    const std::vector<std::string> expected = {
        "Address · ana.example.net",
        "Engine · running",
        "Connector · running",
        "Helper · running",
        "Phones · none yet — run corvane pair",
    };
    EXPECT_EQ(status.lines, expected);
    EXPECT_TRUE(status.ok);
}

// A missing gate report means the helper isn't answering: phones show as unknown and ok is false
// even with every service running. The later checks show that a stopped connector or helper also
// fails.
TEST(StatusLines, StoppedServicesAndSilentGateFail) {
    const auto status = status_lines("ana.example.net", {false, true, true}, std::nullopt, 0);
    const std::vector<std::string> expected = {
        "Address · ana.example.net",
        "Engine · stopped — run corvane doctor",
        "Connector · running",
        "Helper · running",
        "Phones · unknown, the helper isn't answering — run corvane doctor",
    };
    EXPECT_EQ(status.lines, expected);
    EXPECT_FALSE(status.ok);

    EXPECT_FALSE(status_lines("h", {true, true, true}, std::nullopt, 0).ok);
    EXPECT_FALSE(status_lines("h", {true, true, false}, GateReport{}, 0).ok);
    EXPECT_FALSE(status_lines("h", {true, false, true}, GateReport{}, 0).ok);
}

// Paused and signed-out each add a line. Phone names are escaped and listed after the account
// line. Signed-out makes ok false, while paused alone does not.
TEST(StatusLines, PausedSignedOutAndPhones) {
    const std::int64_t now = 1'800'000'000;
    GateReport gate;
    gate.paused = true;
    gate.signed_out = true;
    gate.phones = {{"Ana's Pixel", now - 120}, {"\x1b]0;owned\x07iPad", std::nullopt}};
    const auto status = status_lines("ana.example.net", {true, true, true}, gate, now);
    const std::vector<std::string> expected = {
        "Address · ana.example.net",
        "Engine · running",
        "Connector · running",
        "Helper · running",
        "Remote access · paused",
        "Account · signed out — run corvane setup",
        "Ana's Pixel · active 2 min ago",
        "\\x1b]0;owned\\x07iPad · not seen yet",
    };
    EXPECT_EQ(status.lines, expected);
    EXPECT_FALSE(status.ok);

    gate.signed_out = false;
    EXPECT_TRUE(status_lines("ana.example.net", {true, true, true}, gate, now).ok) << "paused is not a failure";
}

// code is taken only when it is a string. expires_at is taken only when it is a non-negative
// integer; one beyond the int64 range is clamped to the int64 maximum. Fractions, exponents,
// strings and negatives give 0, and a body that isn't an object gives an empty code and 0.
TEST(PairingCode, ReadsTheGatesAnswerLeniently) {
    const struct {
        std::string body;
        std::string code;
        std::int64_t expires_at;
    } cases[] = {
        {R"({"code":"AB12CD34","expires_at":1800000600})", "AB12CD34", 1800000600},
        {R"({"expires_at":1800000600})", "", 1800000600},
        {R"({"code":7,"expires_at":5})", "", 5},
        {R"({"code":"X","expires_at":1.5})", "X", 0},
        {R"({"code":"X","expires_at":1e3})", "X", 0},
        {R"({"code":"X","expires_at":-4})", "X", 0},
        {R"({"code":"X","expires_at":"600"})", "X", 0},
        {R"({"code":"X","expires_at":18446744073709551615})", "X", std::numeric_limits<std::int64_t>::max()},
        {R"({"code":"X"})", "X", 0},
        {"[]", "", 0},
        {"null", "", 0},
    };
    for (const auto& c : cases) {
        const auto read = read_pairing_code(nlohmann::json::parse(c.body));
        EXPECT_EQ(read.code, c.code) << c.body;
        EXPECT_EQ(read.expires_at, c.expires_at) << c.body;
    }
}

// The link is the base, then /pair#, the address, a slash and the code; without_trailing_slashes
// removes every trailing slash first. shown_code splits only an eight-character code 4 and 4,
// counting characters rather than bytes, and leaves any other length as it is.
TEST(PairingCode, LinkAndShownCode) {
    EXPECT_EQ(pairing_link(without_trailing_slashes("https://corvane.example//"), "ana.example.net", "AB12CD34"),
              "https://corvane.example/pair#ana.example.net/AB12CD34");
    EXPECT_EQ(pairing_link("https://corvane.example", "ana.example.net", ""),
              "https://corvane.example/pair#ana.example.net/");

    const struct {
        std::string code;
        std::string shown;
    } cases[] = {
        {"AB12CD34", "AB12-CD34"}, {"AB12CD3", "AB12CD3"}, {"AB12CD345", "AB12CD345"}, {"", ""},
        {"ÄÖÜßäöüé", "ÄÖÜß-äöüé"},
    };
    for (const auto& c : cases) EXPECT_EQ(shown_code(c.code), c.shown) << c.code;
}

// Minutes round up: 61 s give 2, while 60 s and 1 s each give 1. An expiry at or before now gives
// 0.
TEST(PairingCode, MinutesRoundUp) {
    const std::int64_t now = 1'800'000'000;
    const struct {
        std::int64_t expires_at;
        std::int64_t now;
        std::int64_t minutes;
    } cases[] = {
        {now + 600, now, 10}, {now + 61, now, 2}, {now + 60, now, 1}, {now + 1, now, 1},
        {now, now, 0},        {now - 5, now, 0},  {0, now, 0},        {120, -7, 2},
    };
    for (const auto& c : cases) EXPECT_EQ(minutes_left(c.expires_at, c.now), c.minutes) << c.expires_at - c.now;
}

// allow_question escapes the carriage return and escape sequence inside the name, so the forged
// text prints visibly on the same line instead of moving the cursor back over the real question.
TEST(PairingCode, Lines) {
    EXPECT_EQ(type_code_line("AB12-CD34"), "Or type the code AB12-CD34 in the app.");
    EXPECT_EQ(waiting_line(10), "Waiting for your phone. The code works for 10 minutes; press Ctrl+C to stop.");
    EXPECT_EQ(allow_question("Ana's Pixel"), "Allow \"Ana's Pixel\" to use this computer?");
    EXPECT_EQ(allowed_line("Ana's Pixel"), "Ana's Pixel can use this computer now.");
    // A name cannot fake the end of the question or the terminal's state.
    EXPECT_EQ(allow_question("x\" to use this computer? [y/N] y\r\x1b[K"),
              "Allow \"x\" to use this computer? [y/N] y\\x0d\\x1b[K\" to use this computer?");
}

// Only some ids gain a hint on failure: projects and account point to setup, phones points to
// pair, and engine gets none. An optional failure gets – and no hint, and every detail is escaped.
TEST(DoctorLine, MarksDetailsAndHints) {
    const struct {
        std::string id;
        std::string label;
        bool ok;
        std::string detail;
        bool optional;
        std::string line;
    } cases[] = {
        {"engine", "Engine", true, "Running", false, "✓ Engine · Running"},
        {"engine", "Engine", false, "Stopped", false, "✗ Engine · Stopped"},
        {"projects", "Projects folder", false, "No folder chosen, or it was moved", false,
         "✗ Projects folder · No folder chosen, or it was moved — run corvane setup"},
        {"account", "Corvane account", false, "Signed out", false,
         "✗ Corvane account · Signed out — run corvane setup"},
        {"phones", "Phones", false, "No phone connected yet", false,
         "✗ Phones · No phone connected yet — run corvane pair"},
        {"phones", "Phones", true, "Pixel, iPad", false, "✓ Phones · Pixel, iPad"},
        {"projects", "Projects folder", true, "/home/ana/code", false, "✓ Projects folder · /home/ana/code"},
        {"awake", "Keep awake on power", false, "Off", true, "– Keep awake on power · Off"},
        {"phones", "Phones", true, "Evil\x1b[2J", false, "✓ Phones · Evil\\x1b[2J"},
    };
    for (const auto& c : cases) EXPECT_EQ(doctor_line(c.id, c.label, c.ok, c.detail, c.optional), c.line);
    // The phones row joins the names as the gate gives them; the line makes them harmless.
    EXPECT_EQ(doctor_line("phones", "Phones", true, "Pixel, iPad\n", false), "✓ Phones · Pixel, iPad\\x0a");
    // restarted_text puts the name after Restarted the, unchanged.
    EXPECT_EQ(restarted_text("helper"), "Restarted the helper");
}

// A restarted helper that ended before it answered: the last thing its log gained says why.
TEST(DoctorLine, AHelperThatDidntStartSaysWhyFromItsLog) {
    // The last non-blank line of the log is trimmed, escaped and prefixed. An empty log gives a
    // text that names the log path instead.
    const struct {
        const char* what;
        std::string log;
        std::string text;
    } cases[] = {
        {"its port taken", "The gate stopped: Port 3110 is taken: Address already in use\n",
         "The helper didn't start: The gate stopped: Port 3110 is taken: Address already in use"},
        {"the last of several lines, blank ones aside",
         "starting\nThe gate stopped: There is no control key yet.\n\n  \n",
         "The helper didn't start: The gate stopped: There is no control key yet."},
        {"nothing written", "", "The helper didn't start, and its log (/data/logs/gate.log) doesn't say why."},
        {"what a terminal would obey is shown instead", "bad \x1b[2J\n", "The helper didn't start: bad \\x1b[2J"},
    };
    for (const auto& c : cases) EXPECT_EQ(helper_not_started(c.log, "/data/logs/gate.log"), c.text) << c.what;
}

// Ids are matched exactly and case-sensitively, so Engine and the empty id are not repairable.
TEST(DoctorLine, RepairableIds) {
    for (std::string_view id : {"engine", "gate", "connector", "address", "parts", "agent", "awake"}) {
        EXPECT_TRUE(is_repairable(id)) << id;
    }
    for (std::string_view id : {"mac", "projects", "phones", "account", "", "Engine"}) {
        EXPECT_FALSE(is_repairable(id)) << id;
    }
}

}  // namespace
}  // namespace corvane::cli
