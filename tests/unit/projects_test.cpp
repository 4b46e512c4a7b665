/*
 * Tests project-folder discovery. count_repos counts the immediate subfolders of a folder that
 * hold a .git entry. A Scan over a home folder is drained with next_candidate, which yields Folder
 * records for the existing candidate folders in a fixed list order. sort_by_repos then reorders
 * them by repository count. Folder's JSON member order is checked last.
 */
#include "projects.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;

// A .git directory is all a folder needs to count as a repository here.
void repo(const fs::path& folder) { fs::create_directories(folder / ".git"); }

// Pulls candidates until next_candidate returns empty, keeping the order in which they are
// produced.
std::vector<Folder> scan_all(const fs::path& home) {
    projects::Scan scan{home};
    std::vector<Folder> found;
    while (auto folder = projects::next_candidate(scan)) found.push_back(*folder);
    return found;
}

TEST(Projects, CountsRepositoriesOneLevelDeep) {
    TempDir dir;
    const fs::path folder = dir / "Projects";
    repo(folder / "app");
    repo(folder / ".hidden");
    fs::create_directories(folder / "api");
    // A .git file, as worktrees and submodules use, counts just like a .git folder.
    std::ofstream(folder / "api/.git") << "gitdir: ../../.bare/api\n";  // a worktree or submodule
    repo(folder / "plain/nested");                                       // two levels down: not counted
    repo(dir / "outside");
    fs::create_directory_symlink(dir / "outside", folder / "linked");  // links are followed
    fs::create_directory_symlink(dir / "missing", folder / "dangling");
    std::ofstream(folder / "README") << "not a folder";
    repo(folder);  // the folder's own .git is no repository inside it
    // The count of 4 is app, .hidden, api and linked; nested is too deep, dangling, README and the
    // folder's own .git do not count.
    EXPECT_EQ(projects::count_repos(folder), 4u);

    // A missing folder and a plain file both give 0 rather than failing.
    EXPECT_EQ(projects::count_repos(dir / "no-such-folder"), 0u);
    EXPECT_EQ(projects::count_repos(folder / "README"), 0u);
}

TEST(Projects, SuggestsExistingFoldersMostRepositoriesFirst) {
    TempDir dir;
    const fs::path home = dir / "home";
    repo(home / "Projects/one");
    for (auto name : {"a", "b", "c"}) repo(home / "Code" / name);
    fs::create_directories(home / "Sites");
    fs::create_directories(home / "src");
    std::ofstream(home / "workspace") << "a file";
    fs::create_directories(dir / "elsewhere");
    repo(dir / "elsewhere/x");
    repo(dir / "elsewhere/y");
    fs::create_directory_symlink(dir / "elsewhere", home / "Developer");
    // The dangling link and the workspace file are never suggested, while the Developer link is
    // followed and counts 2.
    fs::create_directory_symlink(dir / "missing", home / "PhpstormProjects");

    auto found = scan_all(home);
    const std::vector<Folder> in_list_order = {
        {(home / "Projects").string(), 1, false}, {(home / "Code").string(), 3, false},
        {(home / "Sites").string(), 0, false},    {(home / "Developer").string(), 2, false},
        {(home / "src").string(), 0, false},
    };
    EXPECT_EQ(found, in_list_order);

    // Sites and src both have 0 and keep their list order, so ties here stay as scanned.
    projects::sort_by_repos(found);
    const std::vector<Folder> sorted = {
        {(home / "Code").string(), 3, false},     {(home / "Developer").string(), 2, false},
        {(home / "Projects").string(), 1, false}, {(home / "Sites").string(), 0, false},
        {(home / "src").string(), 0, false},
    };
    EXPECT_EQ(found, sorted);
}

TEST(Projects, AnEmptyHomeLooksInTheWorkingFolder) {
    TempDir dir;
    repo(dir / "src/tool");
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    // With an empty home, candidates are relative names, so the path reported is plain "src".
    const auto found = scan_all(fs::path{});
    // The working folder is restored before any ASSERT can return early and leave later tests in
    // the temp folder.
    fs::current_path(before);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].path, "src");
    EXPECT_EQ(found[0].repos, 1u);
}

TEST(Projects, ScanEndsAndStaysEnded) {
    TempDir dir;
    fs::create_directories(dir / "workspace");
    projects::Scan scan{dir.path()};
    ASSERT_TRUE(projects::next_candidate(scan).has_value());
    // Once exhausted, the scan keeps returning empty on every further call.
    EXPECT_FALSE(projects::next_candidate(scan).has_value());
    EXPECT_FALSE(projects::next_candidate(scan).has_value());
}

TEST(Projects, RecordMembersInOrder) {
    const Folder folder{"/home/u/Code", 3, false};
    // dump keeps the members in the order path, repos, protected.
    EXPECT_EQ(to_json(folder).dump(), R"({"path":"/home/u/Code","repos":3,"protected":false})");
}

}  // namespace
}  // namespace corvane
