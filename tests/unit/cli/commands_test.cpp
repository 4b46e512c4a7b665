#include "cli/commands.hpp"
#include "cli/output.hpp"
#include "cli/prompts.hpp"
#include "cli/qr.hpp"
#include "cli/setup_steps.hpp"
#include <gtest/gtest.h>

namespace corvane::cli::commands {
namespace {

Check failed(std::string id, std::string label, std::string detail, bool optional = false) {
    Check c = checks::make_check(std::move(id), std::move(label), false, std::move(detail), "Fix");
    c.optional = optional;
    return c;
}

Check passed(std::string id, std::string label, std::string detail) {
    return checks::make_check(std::move(id), std::move(label), true, std::move(detail), std::nullopt);
}

TEST(DoctorRows, LinesAndWhetherAllPassed) {
    const std::vector<Check> healthy = {passed("engine", "Engine", "Running"), passed("phones", "Phones", "Pixel")};
    const auto good = check_lines(healthy);
    EXPECT_EQ(good.lines, (std::vector<std::string>{"✓ Engine · Running", "✓ Phones · Pixel"}));
    EXPECT_TRUE(good.passed);

    const std::vector<Check> rows = {
        passed("mac", "This computer", "Can run Corvane"),
        failed("projects", "Projects folder", "No folder chosen, or it was moved"),
        failed("awake", "Keep awake on power", "Off", true),
    };
    const auto bad = check_lines(rows);
    EXPECT_EQ(bad.lines, (std::vector<std::string>{
                             "✓ This computer · Can run Corvane",
                             "✗ Projects folder · No folder chosen, or it was moved — run corvane setup",
                             "– Keep awake on power · Off",
                         }));
    EXPECT_FALSE(bad.passed);

    // An optional failure alone still passes.
    EXPECT_TRUE(check_lines({passed("mac", "This computer", "ok"), failed("awake", "Keep awake on power", "Off", true)})
                    .passed);
}

TEST(DoctorRows, FixableIdsInListOrder) {
    const std::vector<Check> rows = {
        failed("mac", "This computer", "Old glibc"),
        failed("parts", "Corvane's parts", "Not the tested version: node"),
        passed("agent", "Coding agent", "Installed"),
        failed("projects", "Projects folder", "No folder chosen, or it was moved"),
        failed("engine", "Engine", "Stopped"),
        passed("gate", "Helper", "Running"),
        failed("connector", "Connector", "Stopped", true),
        failed("address", "Your address", "No address yet"),
        failed("phones", "Phones", "No phone connected yet"),
        failed("awake", "Keep awake on power", "Off"),
        failed("account", "Corvane account", "Signed out"),
    };
    EXPECT_EQ(fixable_ids(rows), (std::vector<std::string>{"parts", "engine", "address", "awake"}));
    EXPECT_TRUE(fixable_ids({passed("engine", "Engine", "Running")}).empty());
}

TEST(CommandLink, MatchesTheDataCopyComponentByComponent) {
    const struct {
        std::filesystem::path target;
        bool matches;
    } cases[] = {
        {"/home/ana/.local/share/corvane/bin/corvane", true},
        {"/home/ana/.local/share/corvane//bin/corvane", true},
        {"/home/ana/./.local/share/corvane/bin/corvane", true},
        {"/home/ana/.local/share/corvane/bin/corvane/", true},
        {"/home/ana/.local/share/corvane/bin/../bin/corvane", false},
        {"/usr/local/bin/corvane", false},
        {".local/share/corvane/bin/corvane", false},
        {"/home/ana/.local/share/corvane/bin/corvane-old", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(links_to_data_copy(c.target, "/home/ana/.local/share/corvane"), c.matches) << c.target;
    }
    EXPECT_TRUE(links_to_data_copy("/data/bin/corvane", "/data/"));
}

}  // namespace
}  // namespace corvane::cli::commands
