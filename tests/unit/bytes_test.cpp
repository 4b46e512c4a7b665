/*
 * Tests the byte and ASCII helpers: byte sets, percent and form encoding and decoding, hexadecimal
 * text, random bytes, ASCII case and character classes, the owning descriptor wrapper Fd,
 * write_all, and HTTP reason phrases. all_bytes and members turn any set into a string of its
 * members in byte order, so each set can be compared in full against one expected string. The
 * descriptor tests open pipes and ask fcntl whether a number is still open after each move,
 * assignment or close.
 */
#include "bytes.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace corvane {
namespace {

using namespace std::string_literals;

// Every byte value once, in order.
std::string all_bytes() {
    // Covers 0 through 255. On platforms where char is signed, the bytes above 127 become negative
    // chars, and the set tests rely on contains treating them as 128 to 255.
    std::string out;
    for (int b = 0; b < 256; ++b) out += static_cast<char>(b);
    return out;
}

// Members come out in byte order, so expected strings are sorted by value. For kUrlUnreserved, "-"
// (0x2d) and "." (0x2e) come before the digits (0x30 and up), "_" (0x5f) falls between the upper-
// and lower-case letters, and "~" (0x7e) comes last.
std::string members(const bytes::ByteSet& set) {
    std::string out;
    for (const char c : all_bytes()) {
        if (set.contains(c)) out += c;
    }
    return out;
}

// Both ends are included, so (0x00, 0x7f) yields 128 bytes.
std::string ascii_range(int first, int last) {
    std::string out;
    for (int b = first; b <= last; ++b) out += static_cast<char>(b);
    return out;
}

const std::string kDigits = "0123456789";
const std::string kUpperLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
const std::string kLowerLetters = "abcdefghijklmnopqrstuvwxyz";

// ---- character sets and percent encoding ----

TEST(ByteSets, EachEncodingKeepsExactlyItsOwnCharacters) {
    struct Case {
        const char* name;
        bytes::ByteSet set;
        std::string kept;  // in byte order
    };
    // The s suffix keeps the NUL inside the literal. without(".") drops one member, and
    // range(0xfe, 0xff) includes both ends.
    const Case cases[] = {
        {"the empty set keeps nothing", bytes::ByteSet{}, ""},
        {"letters and digits", bytes::kAsciiLettersAndDigits, kDigits + kUpperLetters + kLowerLetters},
        {"addresses keep every ASCII byte", bytes::kAsciiBytes, ascii_range(0x00, 0x7f)},
        {"an address's unreserved characters", bytes::kUrlUnreserved,
         "-." + kDigits + kUpperLetters + "_" + kLowerLetters + "~"},
        {"a path segment of dots keeps no dot", bytes::kUrlUnreserved.without("."),
         "-" + kDigits + kUpperLetters + "_" + kLowerLetters + "~"},
        {"a form value's unreserved characters", bytes::kFormUnreserved,
         "*-." + kDigits + kUpperLetters + "_" + kLowerLetters},
        {"a set built from bytes beyond ASCII", bytes::ByteSet("\xff\x80\x00"s), "\x00\x80\xff"s},
        {"a range", bytes::ByteSet::range(0xfe, 0xff), "\xfe\xff"},
    };
    for (const auto& c : cases) EXPECT_EQ(members(c.set), c.kept) << c.name;
}

// percent_encode keeps set members and writes any other byte as "%" plus two upper-case hex
// digits. form_encode does the same, except that a space outside the set becomes "+".
TEST(PercentEncoding, KeepsTheSetAndEscapesEveryOtherByteInUpperCase) {
    const bytes::ByteSet sets[] = {bytes::ByteSet{}, bytes::kAsciiBytes, bytes::kUrlUnreserved, bytes::kFormUnreserved};
    for (const auto& set : sets) {
        for (const char c : all_bytes()) {
            const std::string one(1, c);
            const auto b = static_cast<unsigned char>(c);
            // The high nibble selects the first digit and the low nibble the second, so 0xC3 gives
            // "%C3".
            const std::string escaped = {'%', "0123456789ABCDEF"[b >> 4], "0123456789ABCDEF"[b & 15]};
            EXPECT_EQ(bytes::percent_encode(one, set), set.contains(c) ? one : escaped) << int(b);
            const std::string form = set.contains(c) ? one : c == ' ' ? "+" : escaped;
            EXPECT_EQ(bytes::form_encode(one, set), form) << int(b);
        }
    }
}

TEST(PercentEncoding, TextsComeOutPieceByPiece) {
    struct Case {
        std::string text;
        std::string percent;  // with kUrlUnreserved
        std::string form;     // with kFormUnreserved
    };
    // kUrlUnreserved keeps "~" but escapes "*", and kFormUnreserved does the opposite, hence
    // "~%2A" against "%7E*". "%" itself is escaped as %25, so decoding cannot mistake it for an
    // escape.
    const Case cases[] = {
        {"", "", ""},
        {"a b", "a%20b", "a+b"},
        {"~*", "~%2A", "%7E*"},
        {"caf\xc3\xa9", "caf%C3%A9", "caf%C3%A9"},
        {"100%", "100%25", "100%25"},
        {"a\0b"s, "a%00b", "a%00b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bytes::percent_encode(c.text, bytes::kUrlUnreserved), c.percent) << c.text;
        EXPECT_EQ(bytes::form_encode(c.text, bytes::kFormUnreserved), c.form) << c.text;
    }
}

// An escape is "%" followed by two hex digits of either case; anything else stays as written. In
// "%%41" the first "%" stays and "%41" becomes "A". In "%2541" only %25 is decoded, leaving "%41".
// The default treats "+" as literal.
TEST(PercentDecoding, EscapesBecomeBytesAndBrokenEscapesStay) {
    struct Case {
        const char* name;
        std::string text;
        std::string literal_plus;
        std::string plus_as_space;
    };
    const Case cases[] = {
        {"plain text", "plain", "plain", "plain"},
        {"either case of digits", "%41%6a%6A", "Ajj", "Ajj"},
        {"an escaped plus", "%2B%2b", "++", "++"},
        {"a plus", "a+b", "a+b", "a b"},
        {"a NUL", "a%00b", "a\0b"s, "a\0b"s},
        {"a byte beyond ASCII", "%FF", "\xff", "\xff"},
        {"a percent at the end", "100%", "100%", "100%"},
        {"one digit at the end", "%4", "%4", "%4"},
        {"two digits at the very end", "x%41", "xA", "xA"},
        {"not hexadecimal", "%zz%4g%g4", "%zz%4g%g4", "%zz%4g%g4"},
        {"a percent before an escape", "%%41", "%A", "%A"},
        {"a broken escape before a good one", "%4%41", "%4A", "%4A"},
        {"an escape is decoded once", "%2541", "%41", "%41"},
        {"empty", "", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bytes::percent_decode(c.text), c.literal_plus) << c.name;
        EXPECT_EQ(bytes::percent_decode(c.text, bytes::Plus::literal), c.literal_plus) << c.name;
        EXPECT_EQ(bytes::percent_decode(c.text, bytes::Plus::space), c.plus_as_space) << c.name;
    }
}

// The text mixes every byte with things that look like an escape and a plus. Encoding must escape
// "%" and "+" so that decoding gives back the text exactly, even with the empty set.
TEST(PercentDecoding, UndoesEncodingWithAnySet) {
    const std::string text = all_bytes() + "%41+%zz";
    const bytes::ByteSet sets[] = {bytes::ByteSet{}, bytes::kUrlUnreserved, bytes::kFormUnreserved};
    for (const auto& set : sets) {
        EXPECT_EQ(bytes::percent_decode(bytes::percent_encode(text, set)), text);
        EXPECT_EQ(bytes::percent_decode(bytes::form_encode(text, set), bytes::Plus::space), text);
    }
}

// ---- hexadecimal ----

TEST(Hex, TwoLowerCaseDigitsPerByte) {
    // Both overloads, string and unsigned-char span, must give the same lower-case text.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"\x00"s, "00"},
        {"\x0f\xf0\xff\x10\x9a", "0ff0ff109a"},
        {"Ab", "4162"},
    };
    for (const auto& [raw, hex] : cases) {
        EXPECT_EQ(bytes::to_hex(raw), hex);
        EXPECT_EQ(bytes::to_hex(std::span(reinterpret_cast<const unsigned char*>(raw.data()), raw.size())), hex);
    }
    std::string every;
    for (const char c : all_bytes()) every += bytes::to_hex(std::string(1, c));
    // Each two-digit pair is parsed back, so all 256 bytes are checked, not just the listed cases.
    for (int b = 0; b < 256; ++b) EXPECT_EQ(std::stoi(every.substr(2 * b, 2), nullptr, 16), b);
}

// hex_value returns the digit's value or -1. Each listed edge is the character just outside a
// range: "/" and ":" around the digits, "@" and "G" around A–F, "`" and "g" around a–f.
TEST(Hex, DigitValuesAtTheEdgesOfEachRange) {
    const std::vector<std::pair<char, int>> cases = {
        {'/', -1}, {'0', 0},  {'9', 9},  {':', -1}, {'@', -1}, {'A', 10},  {'F', 15},    {'G', -1},
        {'`', -1}, {'a', 10}, {'f', 15}, {'g', -1}, {' ', -1}, {'\0', -1}, {'\xff', -1}, {'\xb0', -1},
    };
    for (const auto& [c, value] : cases) EXPECT_EQ(bytes::hex_value(c), value) << int(static_cast<unsigned char>(c));
    for (const char c : all_bytes()) {
        const auto lower = bytes::kHexLower.find(c);
        const auto upper = bytes::kHexUpper.find(c);
        // The expected value is the character's position in kHexLower or, failing that, in
        // kHexUpper; digits appear in both at the same places.
        const int expected = lower != std::string_view::npos   ? int(lower)
                             : upper != std::string_view::npos ? int(upper)
                                                               : -1;
        EXPECT_EQ(bytes::hex_value(c), expected) << int(static_cast<unsigned char>(c));
    }
}

// ---- random ----

TEST(Random, FillsWholeBuffersWithFreshBytes) {
    // Larger than one draw of the system's source may give back at once.
    std::vector<unsigned char> first(1 << 20), second(1 << 20);
    bytes::random_fill(first);
    bytes::random_fill(second);
    // Two 1 MiB fills from the random source should never match.
    EXPECT_NE(first, second);
    // The last bytes are filled too: a fill that stopped early would leave zeros there.
    const std::vector<unsigned char> zeros(64, 0);
    // 64 random bytes all being zero has a chance of 2^-512.
    EXPECT_FALSE(std::equal(zeros.begin(), zeros.end(), first.end() - 64));
    bytes::random_fill(std::span<unsigned char>{});  // nothing to fill is fine
}

// Draws 32 of each kind. 64-bit values and 16-byte hex texts are expected to be all distinct.
TEST(Random, NumbersAndHexTextDiffer) {
    std::set<std::uint64_t> wide;
    std::set<std::uint32_t> narrow;
    std::set<std::string> texts;
    for (int i = 0; i < 32; ++i) {
        wide.insert(bytes::random_u64());
        narrow.insert(bytes::random_u32());
        texts.insert(bytes::random_hex(16));
    }
    EXPECT_EQ(wide.size(), 32u);
    EXPECT_GE(narrow.size(), 31u);  // two equal draws of 32 bits happen once in 10^7 runs
    EXPECT_EQ(texts.size(), 32u);
    for (const auto& text : texts) {
        // random_hex(16) gives 16 bytes at two digits each, so 32 lower-case characters.
        EXPECT_EQ(text.size(), 32u);
        EXPECT_EQ(text.find_first_not_of(bytes::kHexLower), std::string::npos) << text;
    }
    EXPECT_EQ(bytes::random_hex(0), "");
}

// ---- ASCII ----

TEST(Ascii, OnlyAsciiLettersChangeCase) {
    // Only A–Z and a–z change case, by 32; every other byte, including those above 127, stays as
    // it is.
    for (const char c : all_bytes()) {
        const auto b = static_cast<unsigned char>(c);
        const bool upper = b >= 'A' && b <= 'Z';
        const bool lower = b >= 'a' && b <= 'z';
        EXPECT_EQ(ascii::lower(c), upper ? static_cast<char>(b + 32) : c) << int(b);
        EXPECT_EQ(ascii::upper(c), lower ? static_cast<char>(b - 32) : c) << int(b);
        EXPECT_EQ(ascii::is_alpha(c), upper || lower) << int(b);
        EXPECT_EQ(ascii::is_digit(c), b >= '0' && b <= '9') << int(b);
    }
    EXPECT_EQ(ascii::lowercase("Content-TYPE \xC3\x84"), "content-type \xC3\x84");
    std::string out = "Kept: ";
    // append_lowercase adds to the end of out and leaves what is already there untouched.
    ascii::append_lowercase(out, "X-Corvane-KEY");
    EXPECT_EQ(out, "Kept: x-corvane-key");
}

TEST(Ascii, CaseInsensitiveEquality) {
    struct Case {
        std::string_view a, b;
        bool equal;
    };
    // Unequal lengths never match, even when one text is a prefix of the other.
    const Case cases[] = {
        {"Content-Length", "content-length", true},
        {"UPGRADE", "upgrade", true},
        {"", "", true},
        {"abc", "ab", false},
        {"ab", "abc", false},
        {"@[", "`{", false},           // neighbours of the letters differ by the same bit
        {"\xC4", "\xE4", false},       // bytes beyond ASCII compare exactly
        {"\xC4", "\xC4", true},
        {"keep-alive", "keep_alive", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ascii::iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(Ascii, BlanksAreSpacesAndTabsOnly) {
    // trim_blanks strips only spaces and tabs from both ends; newline, carriage return, vertical
    // tab and form feed stay.
    const std::vector<std::pair<std::string_view, std::string_view>> cases = {
        {" \t binary\t ", "binary"}, {"a b", "a b"},     {"", ""},    {" \t ", ""},
        {"\nx\r", "\nx\r"},          {"\vx\f", "\vx\f"}, {" x", "x"}, {"x\t", "x"},
    };
    for (const auto& [text, trimmed] : cases) EXPECT_EQ(ascii::trim_blanks(text), trimmed) << text;
}

TEST(Ascii, CharacterClassesOfHeadersAndKeys) {
    struct Case {
        const char* name;
        std::string text;
        bool visible_or_tab;
        bool field_value_ok;
    };
    // visible_or_tab refuses bytes beyond ASCII, while field_value_ok accepts them. Both refuse
    // control bytes other than tab.
    const Case cases[] = {
        {"visible text", "Bearer cvn_x~", true, true},
        {"a tab", "a\tb", true, true},
        {"a space", "a b", true, true},
        {"empty", "", true, true},
        {"a line feed", "a\nb", false, false},
        {"a carriage return", "a\rb", false, false},
        {"a NUL", "a\0b"s, false, false},
        {"the last control", "\x1f", false, false},
        {"DEL", "\x7f", false, false},
        {"a byte beyond ASCII", "caf\xc3\xa9", false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ascii::visible_or_tab(c.text), c.visible_or_tab) << c.name;
        EXPECT_EQ(ascii::field_value_ok(c.text), c.field_value_ok) << c.name;
    }
    for (const char c : all_bytes()) {
        const auto b = static_cast<unsigned char>(c);
        // is_control means below 0x20 or DEL; is_control_or_space adds the space, 0x20.
        EXPECT_EQ(ascii::is_control(c), b < 0x20 || b == 0x7f) << int(b);
        EXPECT_EQ(ascii::is_control_or_space(c), b <= 0x20 || b == 0x7f) << int(b);
    }
}

// ---- descriptors ----

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Moving leaves the source invalid, and the descriptor is closed once, when its last holder,
// third, leaves the block.
TEST(Fd, ClosesOnceWhateverHoldsItLast) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    // writer keeps the other end open until the test ends, so only the read end's fate is being
    // checked.
    const bytes::Fd writer(ends[1]);
    {
        bytes::Fd first(ends[0]);
        bytes::Fd second(std::move(first));
        EXPECT_FALSE(first.valid());
        EXPECT_EQ(second.get(), ends[0]);
        bytes::Fd third;
        EXPECT_FALSE(third.valid());
        third = std::move(second);
        EXPECT_FALSE(second.valid());
        EXPECT_TRUE(is_open(ends[0]));
    }
    EXPECT_FALSE(is_open(ends[0]));
    EXPECT_TRUE(is_open(ends[1]));
}

// Move-assigning over a held descriptor closes the old one first. reset closes and empties the
// wrapper.
TEST(Fd, AssigningOverAHeldDescriptorClosesIt) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    bytes::Fd held(ends[0]);
    held = bytes::Fd(ends[1]);
    EXPECT_FALSE(is_open(ends[0]));
    EXPECT_TRUE(is_open(ends[1]));
    held.reset();
    EXPECT_FALSE(held.valid());
    EXPECT_FALSE(is_open(ends[1]));
}

TEST(Fd, CloseSaysWhatTheSystemSaid) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::close(ends[1]);
    bytes::Fd open(ends[0]);
    // close reports success when it closes the descriptor, and again when the wrapper holds
    // nothing.
    EXPECT_TRUE(open.close());
    EXPECT_FALSE(open.valid());
    EXPECT_FALSE(is_open(ends[0]));
    EXPECT_TRUE(open.close()) << "nothing left to close";
    EXPECT_TRUE(bytes::Fd().close());

    // A number that names no descriptor: the system refuses it.
    int unused = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(unused, 0);
    ::close(unused);
    // The number was just closed, so close on it fails and the status carries the system's EBADF
    // text.
    const auto refused = bytes::Fd(unused).close();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), os_error_text(EBADF));
}

// 3 MiB is more than a pipe accepts in one write, so write_all must keep writing what is left. A
// reader thread drains the pipe at the same time; otherwise the writer would block for good.
TEST(WriteAll, WritesMoreThanAPipeTakesAtOnce) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    bytes::Fd reader(ends[0]);
    bytes::Fd writer(ends[1]);
    std::string sent(3 << 20, '\0');
    // The pattern shifts with each 4 KiB block, so chunks that were lost, repeated or reordered
    // would change the result.
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 4096);
    std::string received;
    std::thread drain([&] {
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(reader.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            received.append(buffer, static_cast<std::size_t>(n));
        }
    });
    const Status written = bytes::write_all(writer.get(), sent);
    // Closing the write end lets the reader see end of file and return, so this must come before
    // join.
    writer.reset();
    drain.join();
    ASSERT_TRUE(written) << written.error().text();
    EXPECT_TRUE(received == sent);
    // Writing nothing succeeds even on the pipe's read end, where any real write would fail.
    EXPECT_TRUE(bytes::write_all(reader.get(), ""));
}

TEST(WriteAll, ReportsTheSystemsError) {
    // Writing to a descriptor opened read-only fails, and write_all passes on the system's EBADF
    // text.
    bytes::Fd read_only(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(read_only.valid());
    const Status written = bytes::write_all(read_only.get(), "x");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text(), os_error_text(EBADF));
}

// ---- status codes ----

TEST(ReasonPhrase, StandardCodesAndTheRest) {
    // Registered codes get their phrase. 306, which is unused, and codes out of range such as 0,
    // 599 and 1000 get the placeholder text.
    const std::vector<std::pair<unsigned, std::string_view>> cases = {
        {100, "Continue"},
        {103, "Early Hints"},
        {200, "OK"},
        {226, "IM Used"},
        {308, "Permanent Redirect"},
        {418, "I'm a teapot"},
        {425, "Too Early"},
        {511, "Network Authentication Required"},
        {0, "<unknown status code>"},
        {306, "<unknown status code>"},
        {599, "<unknown status code>"},
        {1000, "<unknown status code>"},
    };
    for (const auto& [status, phrase] : cases) EXPECT_EQ(bytes::reason_phrase(status), phrase) << status;
}

}  // namespace
}  // namespace corvane
