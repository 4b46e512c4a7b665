// Whole-file replacement of the records: a write that fails leaves the previous file and
// nothing of its own beside it, a link at the temporary name is never followed, and two
// programs saving one record at once each save it whole. The deletion of a tree: a wide
// one goes whole, its links not followed, and what is mounted inside it stays whole.
#include "fsutil.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <bitset>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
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

// A record as one writer saves it: the first line names the writer and the save, and the
// body spans several pages, so that a read can catch a file half written.
std::string record_of(char writer, int save) {
    std::string text = std::string("writer ") + writer + " save " + std::to_string(save) + "\n";
    text.append(12 * 1024, writer);
    text += "\nend\n";
    return text;
}

struct Record {
    char writer = 0;
    int save = -1;
};

// The writer and save that a text's first line names ("writer A save 12").
std::optional<Record> header_of(std::string_view text) {
    constexpr std::string_view kWriter = "writer ", kSave = " save ";
    const auto line = text.find('\n');
    if (line == std::string_view::npos || !text.starts_with(kWriter) ||
        text.size() < kWriter.size() + kSave.size() + 1 || text.substr(kWriter.size() + 1, kSave.size()) != kSave) {
        return std::nullopt;
    }
    Record record{text[kWriter.size()]};
    const char* digits = text.data() + kWriter.size() + 1 + kSave.size();
    const auto [end, error] = std::from_chars(digits, text.data() + line, record.save);
    if (error != std::errc{} || end != text.data() + line) return std::nullopt;
    return record;
}

std::optional<Record> whole_record(const std::string& text) {
    const auto record = header_of(text);
    if (!record || text != record_of(record->writer, record->save)) return std::nullopt;
    return record;
}

// The beginning of a record and no more.
bool cut_short(const std::string& text) {
    if (text.find('\n') == std::string::npos) {
        static const std::regex kBeginning("w(r(i(t(e(r( ([AB]( (s(a(v(e( [0-9]*)?)?)?)?)?)?)?)?)?)?)?)?)?");
        return std::regex_match(text, kBeginning);
    }
    const auto record = header_of(text);
    return record && std::string_view(record_of(record->writer, record->save)).starts_with(text);
}

// What one writer did: every save answers success or failure, and right after a success
// the record holds that save, or a later one of the other writer, whole.
constexpr int kSaves = 200;

struct WriterTally {
    int saved = 0;
    int failed = 0;
    int lost = 0;                      // a success whose bytes were not in the record right after it
    std::bitset<kSaves> failed_saves;  // which saves answered failure
};

WriterTally write_records(const fs::path& file, char writer) {
    WriterTally tally;
    for (int save = 0; save < kSaves; ++save) {
        if (!fsutil::write_atomic(file, record_of(writer, save))) {
            ++tally.failed;
            tally.failed_saves.set(static_cast<std::size_t>(save));
            continue;
        }
        ++tally.saved;
        const auto found = whole_record(fsutil::read_file(file).value_or(""));
        if (!found || (found->writer == writer && found->save != save)) ++tally.lost;
    }
    return tally;
}

// What a reader saw of the record while both wrote.
struct ReaderTally {
    int whole = 0;
    int empty = 0;
    int cut = 0;    // the beginning of a record and no more
    int mixed = 0;  // anything else: parts of two saves in one file, or no file at all
    std::vector<Record> seen;

    void see(const Result<std::string>& text) {
        if (!text) {
            ++mixed;
        } else if (text->empty()) {
            ++empty;
        } else if (const auto record = whole_record(*text)) {
            ++whole;
            if (seen.empty() || seen.back().writer != record->writer || seen.back().save != record->save) {
                seen.push_back(*record);
            }
        } else if (cut_short(*text)) {
            ++cut;
        } else {
            ++mixed;
        }
    }
};

// Saves the reader found in the record although they answered failure.
int failed_but_seen(const std::array<WriterTally, 2>& writers, const ReaderTally& reader) {
    int count = 0;
    for (const auto& record : reader.seen) {
        const auto& tally = writers[static_cast<std::size_t>(record.writer - 'A')];
        if (record.save >= 0 && record.save < kSaves &&
            tally.failed_saves.test(static_cast<std::size_t>(record.save))) {
            ++count;
        }
    }
    return count;
}

std::string figures(const std::array<WriterTally, 2>& writers, const ReaderTally& reader) {
    std::ostringstream out;
    out << "saves done " << writers[0].saved + writers[1].saved << ", failed " << writers[0].failed + writers[1].failed
        << " (" << failed_but_seen(writers, reader) << " of them found in the record), lost after success "
        << writers[0].lost + writers[1].lost << "; the reader saw " << reader.whole << " whole, " << reader.empty
        << " empty, " << reader.cut << " short, " << reader.mixed << " mixed";
    return out.str();
}

struct TwoWritersCase {
    const char* what;
    // Starts both writers together, calls `read` over and over until both are done, and
    // answers their tallies.
    std::array<WriterTally, 2> (*run)(const fs::path& file, const std::function<void()>& read);
};

std::array<WriterTally, 2> in_two_processes(const fs::path& file, const std::function<void()>& read) {
    std::array<WriterTally, 2> tallies{};
    std::array<pid_t, 2> pids{};
    std::array<int, 2> results{};
    int start[2];
    if (::pipe(start) != 0) throw std::runtime_error("pipe");
    for (int w = 0; w < 2; ++w) {
        int result[2];
        if (::pipe(result) != 0) throw std::runtime_error("pipe");
        pids[w] = ::fork();
        if (pids[w] < 0) throw std::runtime_error("fork");
        if (pids[w] == 0) {
            ::close(start[1]);
            ::close(result[0]);
            char go = 0;
            (void)!::read(start[0], &go, 1);  // both begin together
            const WriterTally tally = write_records(file, static_cast<char>('A' + w));
            (void)!::write(result[1], &tally, sizeof tally);
            ::_exit(0);
        }
        ::close(result[1]);
        results[w] = result[0];
    }
    ::close(start[0]);
    ::close(start[1]);
    int running = 2;
    while (running > 0) {
        read();
        for (auto& pid : pids) {
            int status = 0;
            if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
                pid = 0;
                --running;
            }
        }
    }
    for (int w = 0; w < 2; ++w) {
        if (::read(results[w], &tallies[w], sizeof tallies[w]) != sizeof tallies[w]) tallies[w].failed = kSaves;
        ::close(results[w]);
    }
    return tallies;
}

std::array<WriterTally, 2> in_two_threads(const fs::path& file, const std::function<void()>& read) {
    std::array<WriterTally, 2> tallies{};
    std::atomic<int> running = 2;
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w) {
        threads.emplace_back([&, w] {
            tallies[w] = write_records(file, static_cast<char>('A' + w));
            --running;
        });
    }
    while (running > 0) read();
    for (auto& thread : threads) thread.join();
    return tallies;
}

// The window and a terminal's setup save one record, or install one program, at the same
// moment, under the record's one temporary name: a reader finds each save whole, a save
// that answers success is in the record, and none fails for the other.
TEST(FsUtil, TwoWritersOfOneRecordEachSaveItWhole) {
    const std::vector<TwoWritersCase> cases = {
        {"two programs", in_two_processes},
        {"two threads of one program", in_two_threads},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto file = dir / "state.json";
        ASSERT_TRUE(fsutil::write_atomic(file, record_of('A', kSaves)).has_value());
        ReaderTally reader;
        const auto writers = c.run(file, [&] { reader.see(fsutil::read_file(file)); });
        const std::string seen = figures(writers, reader);
        EXPECT_EQ(writers[0].saved + writers[1].saved, 2 * kSaves) << c.what << ": " << seen;
        EXPECT_EQ(writers[0].lost + writers[1].lost, 0) << c.what << ": " << seen;
        EXPECT_EQ(reader.empty + reader.cut + reader.mixed, 0) << c.what << ": " << seen;
        EXPECT_EQ(failed_but_seen(writers, reader), 0) << c.what << ": " << seen;
        EXPECT_GT(reader.whole, 0) << c.what << ": " << seen;
        EXPECT_FALSE(fsutil::exists(dir / "state.json.tmp")) << c.what;
    }
}

struct MountInsideCase {
    const char* what;
    // Runs the work while `outside` (a folder with a file) is seen at `inside`.
    void (*mount)(const fs::path& outside, const fs::path& inside, const std::function<void()>& work);
};

// A tree as wide as an installed engine: a hundred packages side by side, each with
// folders below it, so that the deletion shares them out among removers working side
// by side.
void write_wide_tree(const fs::path& tree) {
    for (int i = 0; i < 100; ++i) {
        const fs::path package = tree / "engine/node_modules" / ("package-" + std::to_string(i));
        write(package / "index.js", "x");
        write(package / "lib/deep/er/module.js", "x");
        fs::create_directories(package / "empty");
    }
}

// Links at every level, the top's and those deep in the shared folders, go themselves;
// what they point to stays.
TEST(RemoveTree, AWideTreeGoesWholeAndItsLinksAreNotFollowed) {
    TempDir dir;
    write(dir / "outside/precious.txt", "keep");
    const fs::path tree = dir / "data";
    write(tree / "state.json", "{}");
    write_wide_tree(tree);
    fs::create_directory_symlink(dir / "outside", tree / "outside-folder");
    for (const int i : {0, 42, 99}) {
        const fs::path package = tree / "engine/node_modules" / ("package-" + std::to_string(i));
        fs::create_directory_symlink(dir / "outside", package / "lib/deep/outside-folder");
        fs::create_symlink(dir / "outside/precious.txt", package / "precious-link");
    }
    ASSERT_TRUE(fsutil::remove_tree(tree).has_value());
    EXPECT_FALSE(fsutil::exists(tree));
    EXPECT_EQ(read(dir / "outside/precious.txt"), "keep");
}

// With few descriptors left to the process, the deletion starts fewer removers and opens
// fewer upper folders, down to one remover below the top: a deep chain and a wide tree go
// whole, whatever the limit leaves.
TEST(RemoveTree, ATreeGoesWholeWithFewDescriptorsLeft) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
    };
    const std::vector<Case> trees = {
        {"a chain a hundred folders deep",
         [](const fs::path& tree) {
             fs::path folder = tree;
             for (int depth = 0; depth < 100; ++depth) {
                 folder /= "level";
                 write(folder / "file", "x");
             }
         }},
        {"a wide tree", [](const fs::path& tree) { write_wide_tree(tree); }},
    };
    for (const auto& tree_case : trees) {
        for (const rlim_t limit : {rlim_t{16}, rlim_t{20}, rlim_t{28}}) {
            SCOPED_TRACE(std::string(tree_case.what) + " at " + std::to_string(limit) + " descriptors");
            TempDir dir;
            const fs::path tree = dir / "data";
            write(tree / "state.json", "{}");
            tree_case.make(tree);
            Status removed;
            {
                const testkit::DescriptorLimit few(limit);
                removed = fsutil::remove_tree(tree);
            }
            EXPECT_TRUE(removed.has_value()) << removed.error().text();
            EXPECT_FALSE(fsutil::exists(tree));
        }
    }
}

// What is mounted inside a tree holds files that live outside it (a projects folder
// bind-mounted into the data folder): the deletion goes round it, deletes the rest, and
// answers that it could not delete everything, near the top of the tree as deep in one
// that is shared out.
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
        for (const bool wide : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (wide ? ", deep in a wide tree" : ", near the top"));
            TempDir dir;
            const fs::path outside = dir / "projects";
            write(outside / "notes/plan.txt", "keep");
            const fs::path tree = dir / "data";
            write(tree / "state.json", "{}");
            write(tree / "engine/lib/index.js", "x");
            if (wide) write_wide_tree(tree);
            const fs::path inside =
                wide ? tree / "engine/node_modules/package-57/lib/deep/projects" : tree / "engine/projects";
            fs::create_directories(inside);
            c.mount(outside, inside, [&] {
                const auto removed = fsutil::remove_tree(tree);
                ASSERT_FALSE(removed.has_value());
                EXPECT_EQ(removed.error().text(), os_error_text(EXDEV));
                EXPECT_EQ(read(inside / "notes/plan.txt"), "keep");
                EXPECT_FALSE(fsutil::exists(tree / "state.json"));
                EXPECT_FALSE(fsutil::exists(tree / "engine/lib"));
                EXPECT_FALSE(fsutil::exists(tree / "engine/node_modules/package-56"));
            });
            EXPECT_EQ(read(outside / "notes/plan.txt"), "keep");
        }
    }
}

}  // namespace
}  // namespace corvane
