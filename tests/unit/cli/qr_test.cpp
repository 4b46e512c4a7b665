#include "cli/qr.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

namespace corvane::cli {
namespace {

using testkit::TempDir;

// The drawing read back into modules: true for light. Each text line holds two module
// rows, the last line one.
using Grid = std::vector<std::vector<bool>>;

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return lines;
        start = end + 1;
    }
}

// The characters of one line; fails the test on anything but the four drawing glyphs.
std::vector<std::string> glyphs(const std::string& line) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < line.size();) {
        const std::size_t length = line[i] == ' ' ? 1 : 3;
        out.push_back(line.substr(i, length));
        i += length;
    }
    for (const auto& g : out) {
        EXPECT_TRUE(g == " " || g == "█" || g == "▀" || g == "▄") << "unexpected glyph in: " << line;
    }
    return out;
}

Grid read_drawing(const std::string& text) {
    const auto lines = split_lines(text);
    Grid grid;
    for (std::size_t n = 0; n < lines.size(); ++n) {
        std::vector<bool> upper;
        std::vector<bool> lower;
        for (const auto& g : glyphs(lines[n])) {
            upper.push_back(g == "█" || g == "▀");
            lower.push_back(g == "█" || g == "▄");
        }
        grid.push_back(upper);
        if (n + 1 < lines.size()) grid.push_back(lower);
    }
    return grid;
}

// A greyscale image of the drawing, four pixels a module, light modules white.
void write_pgm(const Grid& grid, const std::filesystem::path& file) {
    constexpr int kScale = 4;
    const int height = static_cast<int>(grid.size()) * kScale;
    const int width = static_cast<int>(grid.front().size()) * kScale;
    std::ofstream out(file, std::ios::binary);
    out << "P5\n" << width << ' ' << height << "\n255\n";
    for (int y = 0; y < height; ++y) {
        const auto& row = grid[static_cast<std::size_t>(y / kScale)];
        for (int x = 0; x < width; ++x) {
            const auto column = static_cast<std::size_t>(x / kScale);
            out.put(static_cast<char>(column < row.size() && row[column] ? 255 : 0));
        }
    }
}

std::string scan(const std::string& drawing) {
    TempDir dir;
    write_pgm(read_drawing(drawing), dir / "code.pgm");
    const auto result = testkit::run({"zbarimg", "--quiet", "--raw", (dir / "code.pgm").string()});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    std::string text = result.out;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// The error-correction level from the format information beside the top-left finder:
// 0 is M, 1 L, 2 H, 3 Q.
int ecc_level(const Grid& grid) {
    const auto dark = [&](int x, int y) {
        return !grid[static_cast<std::size_t>(y + 4)][static_cast<std::size_t>(x + 4)];
    };
    int bits = 0;
    for (int i = 0; i <= 5; ++i) bits |= dark(8, i) << i;
    bits |= dark(8, 7) << 6;
    bits |= dark(8, 8) << 7;
    bits |= dark(7, 8) << 8;
    for (int i = 9; i < 15; ++i) bits |= dark(14 - i, 8) << i;
    return ((bits ^ 0x5412) >> 13) & 3;
}

TEST(QrText, ScansBackToTheLink) {
    const std::string links[] = {
        "https://corvane.example/pair#ana-laptop.corvane.example/AB12CD34",
        "https://example.com/pair#h/",
        "0123456789",
        "HTTPS://EXAMPLE.COM/PAIR#HOST/CODE1234",
        "https://example.com/pair#" + std::string(300, 'x') + ".example.net/ZXCVBNMQ",
    };
    for (const auto& link : links) {
        const auto drawing = qr_text(link);
        ASSERT_TRUE(drawing.has_value()) << link;
        EXPECT_EQ(scan(*drawing), link);
    }
}

TEST(QrText, UsesLevelMInTheSmallestVersion) {
    // Byte-mode capacities at level M: 14 bytes fit version 1, 42 fit version 3. At level
    // L the longer texts would still fit the smaller version.
    const struct {
        std::size_t bytes;
        int version;
    } cases[] = {{1, 1}, {14, 1}, {15, 2}, {26, 2}, {27, 3}, {42, 3}, {43, 4}, {2331, 40}};
    for (const auto& c : cases) {
        const auto drawing = qr_text(std::string(c.bytes, 'q'));
        ASSERT_TRUE(drawing.has_value()) << c.bytes;
        const Grid grid = read_drawing(*drawing);
        const int side = 17 + 4 * c.version + 8;
        EXPECT_EQ(static_cast<int>(grid.size()), side) << c.bytes << " bytes";
        EXPECT_EQ(ecc_level(grid), 0) << c.bytes << " bytes: level M";
    }
}

TEST(QrText, DrawsLightModulesWithAQuietZone) {
    const auto drawing = qr_text("https://example.com/pair#host.example.net/ABCD1234");
    ASSERT_TRUE(drawing.has_value());
    ASSERT_FALSE(drawing->ends_with("\n"));
    const auto lines = split_lines(*drawing);
    const std::size_t side = glyphs(lines.front()).size();
    ASSERT_EQ(side % 2, 1u);
    EXPECT_EQ(lines.size(), (side + 1) / 2);
    for (const auto& line : lines) EXPECT_EQ(glyphs(line).size(), side);

    // Two light quiet-zone rows, then the last single row, light too.
    for (const auto& g : glyphs(lines.front())) EXPECT_EQ(g, "█");
    for (const auto& g : glyphs(lines.back())) EXPECT_EQ(g, "▀");
    // Line 2 holds rows 4 and 5: the finder pattern's dark ring covers both at column 4,
    // and the quiet zone beside it is light.
    const auto third = glyphs(lines[2]);
    EXPECT_EQ(third[3], "█");
    EXPECT_EQ(third[4], " ");
}

TEST(QrText, RefusesTextNoVersionHolds) {
    EXPECT_FALSE(qr_text(std::string(2332, 'q')).has_value());
    EXPECT_TRUE(qr_text(std::string(2331, 'q')).has_value());
}

}  // namespace
}  // namespace corvane::cli
