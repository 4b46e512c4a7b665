// The masking of keys and tokens: each pattern's edges, the word class beyond ASCII, the
// stored secrets hidden by value, and that masking twice changes nothing more.
#include "diagnostics/mask.hpp"

#include "core_fakes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::desktop::diagnostics {
namespace {

struct MaskCase {
    const char* what;
    std::string text;
    std::string expected;
};

const std::string kTwenty = "ABCDEFGHIJKLMNOPQRST";  // 20 characters of patterns 2 and 5

const std::vector<MaskCase>& edge_cases() {
    static const std::vector<MaskCase> kCases = {
        {"text without keys is left byte for byte", "gate started on 127.0.0.1:3110 (pid 42) - ok\n",
         "gate started on 127.0.0.1:3110 (pid 42) - ok\n"},
        {"a compact web token becomes one mark, its neighbours untouched",
         "auth=eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln-_x; next", "auth=[hidden]; next"},
        {"a token with an empty third part is still taken, its second dot too", "t eyJhbGci.eyJzdWIi.", "t [hidden]"},
        {"eyJ with 19 characters of base64 stays", "eyJ" + kTwenty.substr(1), "eyJ" + kTwenty.substr(1)},
        {"eyJ with 20 characters of base64 goes", "eyJ" + kTwenty, "[hidden]"},
        {"base64 symbols count for pattern 2", "x eyJ+/=_-ABCDEFGHIJKLMNO y", "x [hidden] y"},
        {"the account prefix alone stays", "cvn_", "cvn_"},
        {"the account prefix before a space stays", "key cvn_ here", "key cvn_ here"},
        {"the account prefix and one letter go", "cvn_a", "[hidden]"},
        {"a phone key goes whole, hyphens and underscores included", "key=cvn_Ab-9_zQ&x=1", "key=[hidden]&x=1"},
        {"letters glued before the vendor prefix stay", "abcsk-ant-key123 end", "abc[hidden] end"},
        {"an ordinary word loses its tail from the vendor prefix on", "a task-based flow", "a ta[hidden] flow"},
        {"after the bar, 19 letters or digits stay", "12|" + kTwenty.substr(1), "12|" + kTwenty.substr(1)},
        {"after the bar, 20 go with the digits and the bar", "id 12|" + kTwenty + " end", "id [hidden] end"},
        {"digits glued to letters: the match starts at the digits", "ab12|" + kTwenty, "ab[hidden]"},
        {"upper-case EYJ begins nothing", "EYJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9",
         "EYJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9"},
        {"letters beyond ASCII after pattern 1 go with it", "eyJa.b.cé日本 x", "[hidden] x"},
        {"letters beyond ASCII after pattern 3 go with it", "cvn_abcé日本 x", "[hidden] x"},
        {"letters beyond ASCII after pattern 4 go with it", "sk-abcΩ x", "[hidden] x"},
        {"pattern 2 stops at the first character beyond ASCII", "eyJ" + kTwenty + "é", "[hidden]é"},
        {"pattern 5 stops at the first character beyond ASCII", "7|" + kTwenty + "é", "[hidden]é"},
        {"pattern 5 takes decimal digits of any script", "\u0663\u0664|" + kTwenty, "[hidden]"},
        {"the mark itself matches nothing", "[hidden] [hidden]", "[hidden] [hidden]"},
        {"the empty text stays empty", "", ""},
        {"invalid bytes become the replacement character",
         "a\xff"
         "b cvn_x",
         "a\uFFFDb [hidden]"},
    };
    return kCases;
}

TEST(Mask, HidesEachPatternAtItsEdges) {
    for (const auto& c : edge_cases()) EXPECT_EQ(mask(c.text), c.expected) << c.what;
}

TEST(Mask, MaskingTwiceChangesNothingMore) {
    for (const auto& c : edge_cases()) EXPECT_EQ(mask(mask(c.text)), mask(c.text)) << c.what;
}

struct WordCase {
    const char* what;
    std::string character;
    bool taken;
};

// The word class, probed as the character right after "cvn_a": taken characters join the
// hidden run, others end it.
TEST(Mask, WordClassIsUnicodeAlphabeticMarksDigitsConnectorsAndJoiners) {
    const WordCase cases[] = {
        {"a combining acute accent (a mark)", "\u0301", true},
        {"a Devanagari vowel sign (a spacing mark)", "\u093E", true},
        {"the zero-width joiner", "\u200D", true},
        {"the zero-width non-joiner", "\u200C", true},
        {"the undertie (connector punctuation)", "\u203F", true},
        {"the fullwidth low line (connector punctuation)", "\uFF3F", true},
        {"a circled letter (a symbol that is alphabetic)", "\u24B6", true},
        {"a double-struck capital (a letter-like symbol)", "\u2115", true},
        {"a Roman numeral (a letter number)", "\u216B", true},
        {"an Arabic-Indic digit", "\u0663", true},
        {"a Greek letter", "\u03A9", true},
        {"the ASCII hyphen", "-", true},
        {"a superscript digit", "\u00B2", false},
        {"the Unicode hyphen", "\u2010", false},
        {"a euro sign", "\u20AC", false},
        {"an emoji", "\U0001F600", false},
        {"a dot", ".", false},
    };
    for (const auto& c : cases) {
        const std::string text = "cvn_a" + c.character + "z!";
        EXPECT_EQ(mask(text), c.taken ? "[hidden]!" : "[hidden]" + c.character + "z!") << c.what;
    }
}

TEST(Mask, AMegabyteTokenLineBecomesOneMark) {
    const std::string line = "Authorization: cvn_" + std::string(1u << 20, 'k') + " done\n";
    EXPECT_EQ(mask(line), "Authorization: [hidden] done\n");
    const std::string jwt = "eyJ" + std::string(1u << 20, 'a') + "." + std::string(1000, 'b') + ".c";
    EXPECT_EQ(mask("<" + jwt + ">"), "<[hidden]>");
}

TEST(Mask, StoredSecretsAreHiddenByValueBeforeThePatterns) {
    fakes::MemorySecrets secrets;
    const std::string control = "4f1c2a9be0d87c6e5f4a3b2c1d0e9f8a7b6c5d4e3f2a1b0c9d8e7f6a5b4c3d2e";
    ASSERT_TRUE(secrets.set("control-key", control));
    ASSERT_TRUE(secrets.set("engine-password", "Plain words only"));
    ASSERT_TRUE(secrets.set("tunnel-token", "short"));  // too short to hide: it would hide words
    ASSERT_TRUE(secrets.set("platform-token", "cvn_accounttoken"));
    ASSERT_TRUE(secrets.set("unrelated", "never looked at"));
    const auto values = secret_values(secrets);
    EXPECT_EQ(values.size(), 3u);

    const std::string log = "key " + control + " pw=Plain words only; short; never looked at; cvn_accounttoken.";
    EXPECT_EQ(mask(log, values), "key [hidden] pw=[hidden]; short; never looked at; [hidden].");
    EXPECT_EQ(mask(mask(log, values), values), mask(log, values));
}

TEST(Mask, ALongerSecretThatHoldsAShorterOneIsHiddenWhole) {
    const std::vector<std::string> values = {"password", "password-and-more"};
    EXPECT_EQ(mask("x password-and-more y password z", values), "x [hidden] y [hidden] z");
}

}  // namespace
}  // namespace corvane::desktop::diagnostics
