/*
 * Tests the doctor summary, the list of failed checks setup can repair, and how the command link
 * in ~/.local/bin is recognised and made. The failed and passed helpers build Check rows through
 * make_check, so a failure always carries a fix text, and optional is set afterwards. The link
 * tests build a temporary home and data folder for each case, run make_command_link, then describe
 * what ended up at the link path with what_is_at.
 */
#include "cli/commands.hpp"
#include "cli/output.hpp"
#include "cli/prompts.hpp"
#include "cli/qr.hpp"
#include "cli/setup_steps.hpp"
#include "fsutil.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

namespace corvane::cli::commands {
namespace {

// make_check always returns optional false, so an optional failure is marked after it returns.
Check failed(std::string id, std::string label, std::string detail, bool optional = false) {
    Check c = checks::make_check(std::move(id), std::move(label), false, std::move(detail), "Fix");
    c.optional = optional;
    return c;
}

Check passed(std::string id, std::string label, std::string detail) {
    return checks::make_check(std::move(id), std::move(label), true, std::move(detail), std::nullopt);
}

// Passed rows get ✓, and failed rows ✗ plus a setup hint for some ids. Optional failures get –
// with no hint and don't make passed false.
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

// Only failed, non-optional rows with a repairable id are kept, in list order. connector is left
// out because it is optional; mac, projects, phones and account are left out because they are not
// repairable.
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

// A target matches when its components equal the data folder followed by bin/corvane. Doubled
// slashes, ./ and a trailing slash are ignored, but .. is not resolved, so that spelling fails. A
// relative or empty target never matches, and a trailing slash on the data folder makes no
// difference.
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

namespace fs = std::filesystem;

// What lies at a path, as a person would look: a link and where it leads, a file and what
// it holds, a folder, or nothing. The test's own folder reads as <tmp>.
std::string what_is_at(const fs::path& path, const fs::path& tmp) {
    std::error_code ec;
    // symlink_status does not follow the link, so a link is reported as a link even when its
    // target is missing.
    switch (fs::symlink_status(path, ec).type()) {
        case fs::file_type::symlink: {
            std::string target = fs::read_symlink(path).string();
            // Swapping the temporary prefix for <tmp> keeps the expected texts independent of
            // where the temporary folder is.
            if (target.starts_with(tmp.string())) target.replace(0, tmp.string().size(), "<tmp>");
            return "link to " + target;
        }
        // A file that can't be read shows as a question mark instead of failing the test.
        case fs::file_type::regular: return "file: " + fsutil::read_file(path).value_or("?");
        case fs::file_type::directory: return "folder";
        case fs::file_type::not_found: return "nothing";
        default: return "something else";
    }
}

// The folder and link are made only when nothing is at ~/.local/bin/corvane. An existing link,
// file or folder is left as it was, even a dangling link or a link to the data copy spelled with a
// doubled slash.
TEST(CommandLink, MadeWhereNothingIsAndNothingOfThePersonsReplaced) {
    // Each case: what lies in <tmp>/home before setup, and what ~/.local/bin/corvane is after
    // it made the link to the copy in <tmp>/data.
    const struct {
        std::string what;
        std::function<void(const fs::path& bin, const fs::path& data)> before;
        std::string after;
    } cases[] = {
        {"no ~/.local/bin yet: the folder and the link are made", [](const fs::path&, const fs::path&) {},
         "link to <tmp>/data/bin/corvane"},
        {"an empty ~/.local/bin: the link is made",
         [](const fs::path& bin, const fs::path&) { fs::create_directories(bin); }, "link to <tmp>/data/bin/corvane"},
        {"the link from an earlier setup stays as it was",
         [](const fs::path& bin, const fs::path& data) {
             fs::create_directories(bin);
             fs::create_symlink(data.string() + "//bin/corvane", bin / "corvane");
         },
         "link to <tmp>/data//bin/corvane"},
        {"the person's own program stays",
         [](const fs::path& bin, const fs::path&) {
             fs::create_directories(bin);
             std::ofstream(bin / "corvane") << "#!/bin/sh\n";
         },
         "file: #!/bin/sh\n"},
        {"the person's link to another corvane stays",
         [](const fs::path& bin, const fs::path&) {
             fs::create_directories(bin);
             fs::create_symlink("/usr/local/bin/corvane", bin / "corvane");
         },
         "link to /usr/local/bin/corvane"},
        {"a link of the person's that leads nowhere stays",
         [](const fs::path& bin, const fs::path&) {
             fs::create_directories(bin);
             fs::create_symlink(bin / "gone", bin / "corvane");
         },
         "link to <tmp>/home/.local/bin/gone"},
        {"a folder of that name stays",
         [](const fs::path& bin, const fs::path&) { fs::create_directories(bin / "corvane"); }, "folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testkit::TempDir dir;
        const fs::path bin = dir / "home/.local/bin";
        // The arrangement runs before make_command_link, with the same bin and data paths the test
        // later inspects.
        c.before(bin, dir / "data");
        make_command_link(dir / "home", dir / "data");
        EXPECT_EQ(what_is_at(bin / "corvane", dir.path()), c.after);
    }
}

// No link is made for an empty home or a relative data path. The working folder is moved into the
// temporary folder so that anything made relative to it would show up in the last check.
TEST(CommandLink, NoneWithoutAHomeFolderOrAFullPathToTheCopy) {
    testkit::TempDir dir;
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    // Read from ~/.local/bin, a relative target would name a file beside the link.
    make_command_link(dir / "home", "data");
    make_command_link("", dir / "data");
    // The working folder is restored before the checks, so a failing expectation leaves later
    // tests unaffected.
    fs::current_path(before);
    EXPECT_EQ(what_is_at(dir / "home/.local/bin/corvane", dir.path()), "nothing");
    EXPECT_EQ(what_is_at(dir / ".local", dir.path()), "nothing") << "nothing in the working folder either";
}

}  // namespace
}  // namespace corvane::cli::commands
