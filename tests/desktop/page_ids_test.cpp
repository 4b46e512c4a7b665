// The page must name the ids the native side defines exactly, in the native order, or it
// would wait for a step or a stage that is never reported. Its step table is its own copy;
// the address stages (and the sentence for a failure without one) it gets from the build,
// which writes them from the native definitions.
#include "error.hpp"
#include "ids.hpp"
#include "page_store.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace corvane::desktop {
namespace {

namespace fs = std::filesystem;

std::string page_file(const std::string& relative) {
    const auto file = testkit::source_dir() / "web/src" / relative;
    std::string text = testkit::read(file);
    EXPECT_FALSE(text.empty()) << file;
    return text;
}

// The text between `start` and the first `end` after it.
std::string block(const std::string& text, const std::string& start, const std::string& end) {
    const auto from = text.find(start);
    if (from == std::string::npos) return {};
    const auto to = text.find(end, from);
    return text.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// Every first capture of `pattern` in `text`, in order.
std::vector<std::string> captures(const std::string& text, const std::string& pattern) {
    std::vector<std::string> found;
    const std::regex re(pattern);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
        found.push_back((*it)[1].str());
    }
    return found;
}

template <std::size_t N>
std::vector<std::string> strings(const std::array<std::string_view, N>& ids) {
    return {ids.begin(), ids.end()};
}

TEST(PageIds, TheStepTableNamesTheNativeStepsInTheirOrder) {
    const auto table = block(page_file("logic/steps.js"), "export const STEPS", "]");
    EXPECT_EQ(captures(table, R"(\{\s*id:\s*'([^']*)')"), strings(ids::kSteps));
}

// Every script of the page the program embeds, one after the other.
std::string embedded_scripts() {
    std::string scripts;
    for (const auto& file : page_store::files()) {
        if (!file.path.ends_with(".js")) continue;
        const auto text = page_store::unpack(file.packed);
        EXPECT_TRUE(text) << file.path;
        if (text) scripts += *text;
    }
    return scripts;
}

// The page the program embeds, not its sources: the stage texts reach it only through the
// module the build writes, so this holds only while that chain holds.
TEST(PageIds, TheEmbeddedPageListsTheAddressStagesAsTheNativeSideReportsThem) {
    const std::string scripts = embedded_scripts();
    ASSERT_FALSE(scripts.empty()) << "the embedded page has no script";
    // The texts in their order, side by side: one list, apart only by quotes and commas.
    constexpr std::size_t kSeparator = 8;
    std::size_t at = std::string::npos;
    for (const std::string_view stage : ids::kAddressStages) {
        const std::size_t from = at == std::string::npos ? 0 : at;
        const std::size_t found = scripts.find(stage, from);
        ASSERT_NE(found, std::string::npos) << '"' << stage << "\" is not in the page after the stage before it";
        if (at != std::string::npos) {
            EXPECT_LE(found - at, kSeparator)
                << '"' << stage
                << "\" is not next in the page's list: " << scripts.substr(at, std::min<std::size_t>(found - at, 200));
        }
        at = found + stage.size();
    }
}

// The sentence for a failure that brought none reaches the page the same way; its sources
// keep no copy that could say something else.
TEST(PageIds, TheEmbeddedPageShowsTheNativeFallbackSentence) {
    EXPECT_NE(embedded_scripts().find(kFallbackSentence), std::string::npos);
    for (const auto& entry : fs::recursive_directory_iterator(testkit::source_dir() / "web/src")) {
        if (!entry.is_regular_file()) continue;
        EXPECT_EQ(testkit::read(entry.path()).find(kFallbackSentence), std::string::npos) << entry.path();
    }
}

TEST(PageIds, EveryStepTheScreensNameIsANativeStep) {
    const auto known = strings(ids::kSteps);
    // One screen per step.
    auto screens = captures(block(page_file("components/screens.js"), "export const SCREENS", "}"),
                            R"(\n\s*'?([a-z-]+)'?:\s*\w+,)");
    EXPECT_EQ(screens, known);
    // The steps the screens and the rail look up in steps_done.
    std::size_t looked_up = 0;
    for (const auto& entry : fs::recursive_directory_iterator(testkit::source_dir() / "web/src")) {
        const auto ext = entry.path().extension();
        if (ext != ".js" && ext != ".vue") continue;
        const auto text = testkit::read(entry.path());
        for (const auto& step : captures(text, R"((?:hasStep|stepDone)\([^,()]+,\s*'([^']*)'\))")) {
            ++looked_up;
            EXPECT_NE(std::ranges::find(known, step), known.end()) << step << " in " << entry.path();
        }
    }
    EXPECT_GT(looked_up, 0u) << "the pattern no longer finds the page's look-ups";
}

}  // namespace
}  // namespace corvane::desktop
