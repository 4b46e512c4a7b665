// Whole-file replacement of the records: a write that fails leaves the previous file and
// nothing of its own beside it, and a link at the temporary name is never followed. The
// deletion of a tree: what is mounted inside it stays whole.
#include "fsutil.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;

using testkit::on_small_file_system;
using testkit::read;
using testkit::write;

mode_t mode_of(const fs::path& file) {
    struct stat st {};
    return ::lstat(file.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

mode_t creation_mask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

TEST(FsUtil, AWriteThatFillsTheDiskRemovesItsTemporaryFile) {
    TempDir dir;
    on_small_file_system(dir.path(), [&] {
        const auto file = dir / "state.json";
        ASSERT_TRUE(fsutil::write_atomic(file, "old").has_value());
        const auto written = fsutil::write_atomic(file, std::string(64 * 1024, 'x'));
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error().text(), os_error_text(ENOSPC));
        EXPECT_FALSE(fsutil::exists(dir / "state.json.tmp"));
        EXPECT_EQ(fsutil::read_file(file).value_or(""), "old");
    });
}

struct FailedWriteCase {
    const char* what;
    const char* occupied;  // a folder (with something in it) where a file was to go
    const char* left;      // what stays of it after the failed write
};

TEST(FsUtil, AFailedWriteLeavesOnlyWhatWasThereBefore) {
    const std::vector<FailedWriteCase> cases = {
        // The temporary file was written and could not be renamed over the record: it goes.
        {"the record is a folder", "phones.json/kept", "phones.json/kept"},
        // The temporary file could not even be made: the folder in its place is not ours.
        {"the temporary file's place is a folder", "phones.json.tmp/kept", "phones.json.tmp/kept"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        fs::create_directories(dir / c.occupied);
        const auto written = fsutil::write_atomic(dir / "phones.json", "[]");
        ASSERT_FALSE(written.has_value()) << c.what;
        EXPECT_EQ(written.error().text(), os_error_text(EISDIR)) << c.what;
        EXPECT_TRUE(fs::is_directory(dir / c.left)) << c.what;
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename());
        EXPECT_EQ(names, std::vector<std::string>{fs::path(c.occupied).begin()->string()}) << c.what;
    }
}

struct PlantedLinkCase {
    const char* what;
    const char* target;     // the file written, in the data folder
    const char* temporary;  // its temporary name beside it, where the link is planted
    fsutil::WriteOptions options;
    bool dangling;  // the link leads nowhere (else to a file outside the data folder)
};

// Whoever can plant a link at the temporary name (or left one there) must not get a file
// elsewhere overwritten, created or made executable, nor the target turned into that link.
TEST(FsUtil, ALinkAtTheTemporaryNameIsReplacedNotFollowed) {
    const fsutil::WriteOptions secret{.mode = 0600, .exact_mode = true};
    const fsutil::WriteOptions program{.mode = 0755, .exact_mode = true, .temp_name = ".corvane.new"};
    const std::vector<PlantedLinkCase> cases = {
        {"a record, a link to a file outside", "state.json", "state.json.tmp", {}, false},
        {"a record, a link to nowhere", "state.json", "state.json.tmp", {}, true},
        {"the secrets, a link to a file outside", "secrets.json", "secrets.json.tmp", secret, false},
        {"the secrets, a link to nowhere", "secrets.json", "secrets.json.tmp", secret, true},
        {"the program, a link to a file outside", "bin/corvane", "bin/.corvane.new", program, false},
        {"the program, a link to nowhere", "bin/corvane", "bin/.corvane.new", program, true},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path outside = dir / "elsewhere/victim";
        if (c.dangling) {
            fs::create_directories(outside.parent_path());
        } else {
            write(outside, "precious", fs::perms::owner_read | fs::perms::owner_write);
        }
        const fs::path target = dir / "data" / c.target;
        fs::create_directories(target.parent_path());
        fs::create_symlink(outside, dir / "data" / c.temporary);

        const auto written = fsutil::write_atomic(target, "new content", c.options);
        ASSERT_TRUE(written.has_value()) << c.what << ": " << written.error().text();

        if (c.dangling) {
            EXPECT_FALSE(fsutil::exists(outside)) << c.what;
        } else {
            EXPECT_EQ(read(outside), "precious") << c.what;
            EXPECT_EQ(mode_of(outside), 0600u) << c.what;
        }
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target))) << c.what;
        EXPECT_EQ(read(target), "new content") << c.what;
        const mode_t expected = c.options.exact_mode ? c.options.mode : c.options.mode & ~creation_mask();
        EXPECT_EQ(mode_of(target), expected) << c.what;
        EXPECT_FALSE(fsutil::exists(dir / "data" / c.temporary)) << c.what;
    }
}

struct MountInsideCase {
    const char* what;
    // Runs the work while `outside` (a folder with a file) is seen at `inside`.
    void (*mount)(const fs::path& outside, const fs::path& inside, const std::function<void()>& work);
};

// What is mounted inside a tree holds files that live outside it (a projects folder
// bind-mounted into the data folder): the deletion goes round it, deletes the rest, and
// answers that it could not delete everything.
TEST(RemoveTree, WhatIsMountedInsideStaysWhole) {
    const std::vector<MountInsideCase> cases = {
        {"a folder of the same file system, bind-mounted", testkit::bind_mounted},
        {"another file system",
         [](const fs::path& outside, const fs::path& inside, const std::function<void()>& work) {
             on_small_file_system(inside, [&] {
                 write(inside / "notes/plan.txt", read(outside / "notes/plan.txt"));
                 work();
             });
         }},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path outside = dir / "projects";
        write(outside / "notes/plan.txt", "keep");
        const fs::path tree = dir / "data";
        write(tree / "state.json", "{}");
        write(tree / "engine/lib/index.js", "x");
        const fs::path inside = tree / "engine/projects";
        fs::create_directories(inside);
        c.mount(outside, inside, [&] {
            const auto removed = fsutil::remove_tree(tree);
            ASSERT_FALSE(removed.has_value()) << c.what;
            EXPECT_EQ(removed.error().text(), os_error_text(EXDEV)) << c.what;
            EXPECT_EQ(read(inside / "notes/plan.txt"), "keep") << c.what;
            EXPECT_FALSE(fsutil::exists(tree / "state.json")) << c.what;
            EXPECT_FALSE(fsutil::exists(tree / "engine/lib")) << c.what;
        });
        EXPECT_EQ(read(outside / "notes/plan.txt"), "keep") << c.what;
    }
}

}  // namespace
}  // namespace corvane
