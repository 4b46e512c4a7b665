/*
 * Checks how the paths module picks its folders from the environment and how it vets them. Each
 * folder case sets or unsets the four variables the module reads, then compares the data folder
 * and the two config folders it returns. One case forks and drops to an unknown user id so that no
 * home folder exists at all. The later tests cover turning a program path into the command-line
 * path, the private fallback folder under /tmp, and a writability check that must leave nothing
 * behind.
 */
#include "paths.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace corvane {
namespace {

using testkit::EnvOverride;
using testkit::TempDir;

// nullopt means the variable is unset; an engaged but empty string sets it to the empty value,
// which the cases treat differently from unset.
struct Env {
    std::optional<std::string> data_dir;
    std::optional<std::string> xdg_data;
    std::optional<std::string> xdg_config;
    std::optional<std::string> home;
};

// Every one of the four variables is either set or unset here, so no value from an earlier case or
// from the runner's own environment reaches the code under test.
void apply(EnvOverride& env, const Env& e) {
    auto put = [&](const char* name, const std::optional<std::string>& value) {
        if (value) env.set(name, *value);
        else env.unset(name);
    };
    put("CORVANE_DATA_DIR", e.data_dir);
    put("XDG_DATA_HOME", e.xdg_data);
    put("XDG_CONFIG_HOME", e.xdg_config);
    put("HOME", e.home);
}

// Expected results for one environment; unit_dir and autostart_dir are the first and second
// folders that config_dirs returns.
struct FolderCase {
    const char* name;
    Env env;
    std::string data_dir;
    std::string unit_dir;
    std::string autostart_dir;
};

TEST(Paths, FoldersFollowTheEnvironment) {
    // Precedence as the cases trace it: an explicit data folder wins even when empty; otherwise an
    // absolute XDG_DATA_HOME gets corvane appended; relative or empty XDG values count as unset,
    // so with HOME=/home/u the data folder becomes /home/u/.local/share/corvane.
    const FolderCase cases[] = {
        {"explicit data folder is taken unchanged",
         {"/srv/x", "/d", "/c", "/home/u"},
         "/srv/x",
         "/c/systemd/user",
         "/c/autostart"},
        {"empty explicit data folder is the empty path",
         {"", "/d", std::nullopt, "/home/u"},
         "",
         "/home/u/.config/systemd/user",
         "/home/u/.config/autostart"},
        {"absolute XDG folders",
         {std::nullopt, "/d", "/c", "/home/u"},
         "/d/corvane",
         "/c/systemd/user",
         "/c/autostart"},
        {"relative XDG folders are ignored",
         {std::nullopt, "relative/dir", "rel", "/home/u"},
         "/home/u/.local/share/corvane",
         "/home/u/.config/systemd/user",
         "/home/u/.config/autostart"},
        {"empty XDG folders are ignored",
         {std::nullopt, "", "", "/home/u"},
         "/home/u/.local/share/corvane",
         "/home/u/.config/systemd/user",
         "/home/u/.config/autostart"},
        {"home only",
         {std::nullopt, std::nullopt, std::nullopt, "/home/u"},
         "/home/u/.local/share/corvane",
         "/home/u/.config/systemd/user",
         "/home/u/.config/autostart"},
    };
    for (const auto& c : cases) {
        // Names the failing case in the report, since all cases share one test.
        SCOPED_TRACE(c.name);
        EnvOverride env;
        apply(env, c.env);
        EXPECT_EQ(paths::data_dir().native(), c.data_dir);
        const auto [units, autostart] = paths::config_dirs();
        EXPECT_EQ(units.native(), c.unit_dir);
        EXPECT_EQ(autostart.native(), c.autostart_dir);
    }
}

TEST(Paths, EmptyHomeFallsBackToTheUserDatabase) {
    EnvOverride env;
    // HOME set but empty must be treated like no HOME and answered from the user database, so the
    // expectation is built on whatever home_dir reports rather than on a fixed path.
    apply(env, {std::nullopt, std::nullopt, std::nullopt, ""});
    // The user database always has an entry for the user running the tests.
    const auto home = paths::home_dir();
    ASSERT_TRUE(home.has_value());
    EXPECT_EQ(paths::data_dir(), *home / ".local/share/corvane");
}

TEST(Paths, NoHomeAtAllUsesTmpAndRelativeConfig) {
    // Only a process whose user id has no database entry has no home folder: run one.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to change to an unknown user id";
    // Dropping to another user id can't be undone, so the checks run in a forked child and the
    // parent only reads its exit status.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::unsetenv("CORVANE_DATA_DIR");
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("XDG_CONFIG_HOME");
        ::setenv("HOME", "", 1);
        // The group is changed first because a process that has already left root may no longer
        // change its group; exit code 10 marks that the drop itself failed.
        if (::setgid(54321) != 0 || ::setuid(54321) != 0) _exit(10);
        // Each check exits with its own code, 11 to 14, so the status names the one that failed;
        // _exit keeps the child from running the test framework's exit handlers.
        if (paths::home_dir().has_value()) _exit(11);
        if (paths::data_dir() != "/tmp/corvane") _exit(12);
        // With no home at all, the config folders are expected as relative paths.
        if (paths::config_dirs().first != ".config/systemd/user") _exit(13);
        if (paths::config_dirs().second != ".config/autostart") _exit(14);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child ended by a signal fails here instead of having a meaningless exit code read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Paths, CliPathReplacesTheLastComponent) {
    // The final name is replaced with corvane; a trailing slash is dropped first, so bin is
    // replaced, while / and a trailing .. have no name to replace and get corvane appended.
    const std::pair<const char*, const char*> cases[] = {
        {"/opt/app/corvane-desktop", "/opt/app/corvane"},
        {"/opt/app/..", "/opt/app/../corvane"},
        {"/", "/corvane"},
        {"corvane-desktop", "corvane"},
        {"/opt/app/bin/", "/opt/app/corvane"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(paths::cli_path(in).native(), out) << in;
}

TEST(Paths, FallbackFolderIsPrivateAndMustBeOurs) {
    // The check only applies to /tmp/corvane; other folders pass untouched.
    TempDir dir;
    // A folder other than the fallback passes without being created.
    EXPECT_TRUE(paths::check_data_dir(dir / "anything").has_value());
    EXPECT_FALSE(std::filesystem::exists(dir / "anything"));

    const auto fallback = paths::fallback_data_dir();
    // An existing fallback may belong to something else on the machine, so the test skips rather
    // than touch it.
    if (std::filesystem::exists(fallback)) GTEST_SKIP() << fallback << " is in use on this machine";
    // The check is expected to create the fallback folder with owner-only permissions.
    ASSERT_TRUE(paths::check_data_dir(fallback).has_value());
    struct stat st {};
    // lstat reads the entry itself, never a link's target; masking with 0777 keeps only the
    // permission bits.
    ASSERT_EQ(::lstat(fallback.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Another user's folder is refused with a sentence that says why.
    if (::geteuid() == 0) {
        // Only root can hand the folder to another user id.
        ASSERT_EQ(::chown(fallback.c_str(), 54321, 54321), 0);
        auto refused = paths::check_data_dir(fallback);
        ASSERT_FALSE(refused.has_value());
        EXPECT_NE(refused.error().text().find("belongs to another user"), std::string::npos);
    }
    // The folder must be gone before a link can be made under the same name.
    std::filesystem::remove_all(fallback);

    // A link planted in its place is not followed.
    ASSERT_EQ(::symlink(dir.path().c_str(), fallback.c_str()), 0);
    EXPECT_FALSE(paths::check_data_dir(fallback).has_value());
    std::filesystem::remove(fallback);
}

// Asked at every start of the window and before signing in: a folder that a removal
// deleted must not come back from a check, and one that could not be made or written is
// named before anything is done.
TEST(Paths, TheWritableCheckMakesNoFolder) {
    TempDir dir;
    // Two levels deep, so a check that made parent folders would leave share behind.
    const fs::path missing = dir.path() / "share" / "corvane";
    EXPECT_TRUE(paths::writable_data_dir(missing).has_value());
    EXPECT_FALSE(fs::exists(dir.path() / "share"));

    testkit::write(dir.path() / "file", "not a folder");
    const auto not_a_folder = paths::writable_data_dir(dir.path() / "file");
    ASSERT_FALSE(not_a_folder.has_value());
    // The refusal names the path that is in the way.
    EXPECT_NE(not_a_folder.error().text().find((dir.path() / "file").string()), std::string::npos);

    // Under a read-only mount both the missing folder and the existing one are refused, with the
    // folder named in the sentence.
    testkit::on_read_only_mount(dir.path(), [&] {
        for (const fs::path& folder : {missing, dir.path()}) {
            const auto refused = paths::writable_data_dir(folder);
            ASSERT_FALSE(refused.has_value()) << folder;
            EXPECT_NE(refused.error().text().find("Corvane can't write in its folder " + folder.string()),
                      std::string::npos)
                << refused.error().text();
        }
    });
    // The refusals under the mount must not have created anything either.
    EXPECT_FALSE(fs::exists(dir.path() / "share"));
}

}  // namespace
}  // namespace corvane
