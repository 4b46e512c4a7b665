// The application's icon: the window's 32 × 32 default and the icon files the build writes
// for the install, all one drawing in the setup page's colours.
#include "picture/app_icon.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace corvane::desktop::picture {
namespace {

namespace fs = std::filesystem;

// One pixel of a PNG file as ImageMagick reads it: "srgba(r,g,b,a)".
std::string pixel(const fs::path& png, int x, int y) {
    return testkit::run({"convert", png.string(), "-format",
                         "%[pixel:p{" + std::to_string(x) + "," + std::to_string(y) + "}]", "info:"})
        .out;
}

// The build's own folder, where the icon files were written (tests run from ctest).
fs::path build_dir() {
    const char* build = std::getenv("CORVANE_BUILD_DIR");
    return build != nullptr ? fs::path(build) : fs::path("build/dev");
}

TEST(AppIcon, TheWindowsDefaultIsThirtyTwoPixelsSquareOfRgba) {
    const Image icon = app_icon(kWindowIconSize);
    EXPECT_EQ(icon.width, 32);
    EXPECT_EQ(icon.height, 32);
    EXPECT_EQ(icon.rgba.size(), 4096u);
    const auto at = [&icon](int x, int y) { return icon.rgba.substr(static_cast<std::size_t>((y * 32 + x) * 4), 4); };
    EXPECT_EQ(at(0, 0), std::string(4, '\0')) << "transparent outside the disc";
    EXPECT_EQ(at(16, 5), std::string("\x0a\x75\x70\xff", 4)) << "the page's accent above the letter";
    EXPECT_EQ(at(9, 16), std::string("\xf3\xf6\xf5\xff", 4)) << "the letter's stroke";
}

// Each file as an image reader sees it, at the pixels where the drawing puts the disc, the
// letter and its opening (the tray's 44-pixel design, scaled).
TEST(AppIcon, TheBuiltIconFilesAreTheSameDrawingAtEachSize) {
    struct File {
        const char* name;
        int size;
    };
    const File files[] = {{"32x32.png", 32}, {"128x128.png", 128}, {"128x128@2x.png", 256}, {"256x256.png", 256}};
    const fs::path artefacts = build_dir() / "artefacts";
    fs::create_directories(artefacts);
    for (const auto& [name, size] : files) {
        const fs::path file = build_dir() / "icons" / name;
        ASSERT_TRUE(fs::exists(file)) << file;
        EXPECT_EQ(testkit::read(file), png(app_icon(size))) << name << " is not the window's drawing";
        fs::copy_file(file, artefacts / (std::string("app-icon-") + name), fs::copy_options::overwrite_existing);

        const auto at = [size](double design) { return static_cast<int>(design * size / 44.0); };
        EXPECT_EQ(testkit::run({"identify", "-format", "%w %h %[channels]", file.string()}).out,
                  std::to_string(size) + " " + std::to_string(size) + " srgba")
            << name;
        EXPECT_EQ(pixel(file, 0, 0), "srgba(0,0,0,0)") << name;
        EXPECT_EQ(pixel(file, size / 2, at(7)), "srgba(10,117,112,1)") << name << ": the disc";
        EXPECT_EQ(pixel(file, at(13), size / 2), "srgba(243,246,245,1)") << name << ": the letter";
        EXPECT_EQ(pixel(file, at(31), size / 2), "srgba(10,117,112,1)") << name << ": the letter's opening";
    }
}

}  // namespace
}  // namespace corvane::desktop::picture
