// Whole-file replacement of the records: a write that fails leaves the previous file and
// nothing of its own beside it.
#include "fsutil.hpp"
#include "small_file_system.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testkit::on_small_file_system;
using testkit::TempDir;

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

}  // namespace
}  // namespace corvane
