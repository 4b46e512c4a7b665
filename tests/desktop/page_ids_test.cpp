// The page keeps its own copies of the ids the native side defines (the setup steps and
// the address stages): each copy must name exactly the native ids, in the native order,
// or the page would wait for a step or a stage that is never reported.
#include "ids.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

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

TEST(PageIds, TheTablesOfIdsMatchTheNativeOnes) {
    const struct {
        const char* what;
        std::string file;
        std::string start;
        std::vector<std::string> native;
    } cases[] = {
        {"the steps, in the order of the walk", "logic/steps.js", "export const STEPS", strings(ids::kSteps)},
        {"the address stages, in the order they run", "logic/texts.js", "export const ADDRESS_STAGES",
         strings(ids::kAddressStages)},
    };
    for (const auto& c : cases) {
        const auto table = block(page_file(c.file), c.start, "]");
        EXPECT_EQ(captures(table, R"(\{\s*id:\s*'([^']*)')"), c.native) << c.what;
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
