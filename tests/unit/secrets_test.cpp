/*
 * Exercises the secrets store, both the SecretsFile object and the free secrets:: functions,
 * against files in a temporary folder. It checks file mode and layout, tolerant reading, damaged
 * files set aside, and failure text. The same binary also serves as the writer that the
 * cross-process cases launch. A global initializer reads CORVANE_TEST_WRITER and, when it is set,
 * runs a write loop and exits before gtest starts. The concurrency cases then check that no write
 * from another thread or process is lost. They also check that a writer killed in the middle of a
 * save leaves only whole records on disk.
 */
#include "fsutil.hpp"
#include "secrets.hpp"
#include "setup_record.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>

namespace corvane {
namespace {

using testkit::TempDir;
namespace fs = std::filesystem;

// This program doubles as the writer that the cross-process tests start: with
// CORVANE_TEST_WRITER set it writes records in a loop and exits before any test runs.
//   secrets:<file>:<prefix>:<count>   sets <prefix>-0 .. <prefix>-<count-1>
//   churn:<folder>                     rewrites state.json and secrets.json forever
[[maybe_unused]] const bool kWriterRole = [] {
    // Without the variable the initializer yields false and the binary goes on to run its tests
    // normally.
    const char* role = std::getenv("CORVANE_TEST_WRITER");
    if (role == nullptr) return false;
    const std::string spec = role;
    if (spec.starts_with("secrets:")) {
        // The search for a starts after the eight characters of "secrets:", so a ends the file
        // field and b ends the prefix. For example, "secrets:/t/s.json:first:1000" gives file
        // "/t/s.json", prefix "first" and count 1000. A file path that holds a colon would be
        // split at that colon.
        const auto a = spec.find(':', 8);
        const auto b = spec.find(':', a + 1);
        const fs::path file = spec.substr(8, a - 8);
        const std::string prefix = spec.substr(a + 1, b - a - 1);
        const int count = std::stoi(spec.substr(b + 1));
        for (int i = 0; i < count; ++i) {
            // Exit status 3 reports a failed set, so the parent's check for exit status 0 fails.
            if (!secrets::set(file, prefix + "-" + std::to_string(i), "value-" + std::to_string(i))) _exit(3);
        }
        // _exit skips static destructors and atexit handlers, so the child ends here without ever
        // reaching gtest.
        _exit(0);
    }
    if (spec.starts_with("churn:")) {
        const fs::path folder = spec.substr(6);
        // This loop has no end; the kill-at-any-moment case stops it with SIGKILL at a random
        // moment.
        for (unsigned i = 0;; ++i) {
            State s;
            // The email length cycles through 1000..1499 characters, so successive saves differ in
            // size and a torn write would show up.
            s.email = std::string(1000 + i % 500, 'x');
            s.steps_done.assign(20, "step-" + std::to_string(i));
            (void)State::save(s, folder / "state.json");
            (void)secrets::set(folder / "secrets.json", "k" + std::to_string(i % 50), std::string(200, 'y'));
        }
    }
    // A value that matches neither form exits with status 2.
    _exit(2);
}();

// Resolves the running binary through /proc, so the cross-process cases can start this same
// program as their writer child.
fs::path self_exe() { return fs::read_symlink("/proc/self/exe"); }

using testkit::write;

// Keeps only the permission bits; a failed stat fails the expectation and leaves st zeroed.
mode_t mode_of(const fs::path& file) {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    return st.st_mode & 0777;
}

TEST(Secrets, SetCreatesAPrivateCompactSortedFile) {
    TempDir dir;
    // A save writes into a folder that is there: it never makes one (a removal deleted it).
    const auto file = dir / "data/secrets.json";
    SecretsFile store(file);
    EXPECT_FALSE(store.get("control-key").has_value());
    // While the data folder is missing, set fails rather than creating the folder.
    EXPECT_FALSE(store.set("tunnel-token", "t").has_value());
    EXPECT_FALSE(fs::exists(dir / "data"));

    fs::create_directory(dir / "data");
    // Names come out sorted whatever the set order, with no white space, and the file gets mode
    // 0600.
    ASSERT_TRUE(store.set("tunnel-token", "t").has_value());
    ASSERT_TRUE(store.set("control-key", "c").has_value());
    EXPECT_EQ(fsutil::read_file(file).value(), R"({"control-key":"c","tunnel-token":"t"})");
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(store.get("control-key"), "c");
}

TEST(Secrets, ValuesComeBackUnchanged) {
    TempDir dir;
    SecretsFile store(dir / "secrets.json");
    // A quote, a backslash, control characters and non-ASCII UTF-8 must all survive the trip
    // through JSON escaping unchanged.
    const std::string value = "quote\" backslash\\ nl\n tab\t nul-less \x01\x1f ünï";
    ASSERT_TRUE(store.set("agent-api-key", value).has_value());
    EXPECT_EQ(store.get("agent-api-key"), value);
}

TEST(Secrets, ReadingToleratesWhatTheReaderAllows) {
    TempDir dir;
    const auto file = dir / "secrets.json";
    // Leading white space and a trailing newline around the object are also accepted.
    write(file, " {\"a\":\"1\",\"a\":\"2\"}\n");  // the later of two equal names wins
    EXPECT_EQ(secrets::get(file, "a"), "2");
    // A non-string value, a top-level array, trailing text, a truncated object and null each load
    // as an empty map.
    for (const char* bad : {"{\"a\":1}", "[\"a\"]", "{\"a\":\"1\"} x", "{", "null"}) {
        write(file, bad);
        EXPECT_TRUE(secrets::load(file).empty()) << bad;
    }
}

TEST(Secrets, RemoveRewritesOnlyWhenTheNameWasThere) {
    TempDir dir;
    const auto file = dir / "secrets.json";
    SecretsFile store(file);
    ASSERT_TRUE(store.set("control-key", "c").has_value());
    const auto before = fs::last_write_time(file);
    // The pause lets a rewrite show up as a changed write time, so an untouched time proves
    // removing an absent name wrote nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    store.remove("tunnel-token");
    EXPECT_EQ(fs::last_write_time(file), before);
    store.remove("control-key");
    // Removing the last name leaves an empty object in place rather than deleting the file.
    EXPECT_EQ(fsutil::read_file(file).value(), "{}");

    // Removing from a data folder that does not exist creates nothing.
    SecretsFile nowhere(dir / "missing/secrets.json");
    nowhere.remove("control-key");
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(Secrets, ADamagedFileIsKeptAsideBeforeTheNextSet) {
    TempDir dir;
    const auto file = dir / "secrets.json";
    // The numeric value makes the file unreadable as secrets, and the 0644 mode checks that the
    // aside copy is still given 0600.
    write(file, "{\"platform-token\": 12}");
    ::chmod(file.c_str(), 0644);
    SecretsFile store(file);
    EXPECT_FALSE(store.get("platform-token").has_value());  // reads as empty, as before
    // This set moves the damaged text to secrets.json.damaged before writing, instead of
    // discarding it.
    ASSERT_TRUE(store.set("control-key", "c").has_value());
    EXPECT_EQ(fsutil::read_file(file).value(), R"({"control-key":"c"})");
    const auto aside = dir / "secrets.json.damaged";
    EXPECT_EQ(fsutil::read_file(aside).value(), "{\"platform-token\": 12}");
    EXPECT_EQ(mode_of(aside), 0600u);
}

TEST(Secrets, AStaleTemporaryFileDoesNotLeakItsMode) {
    TempDir dir;
    // A leftover temporary file with mode 0666 must not hand its mode to the final file.
    write(dir / "secrets.json.tmp", "old");
    ::chmod((dir / "secrets.json.tmp").c_str(), 0666);
    ASSERT_TRUE(secrets::set(dir / "secrets.json", "control-key", "c").has_value());
    EXPECT_EQ(mode_of(dir / "secrets.json"), 0600u);
}

TEST(Secrets, AFailedSaveSaysSo) {
    TempDir dir;
    const auto file = dir / "secrets.json";
    ASSERT_TRUE(secrets::set(file, "a", "1").has_value());
    // A non-empty directory at the temporary path makes opening it fail with EISDIR, and that
    // system text ends the error sentence.
    fs::create_directories(dir / "secrets.json.tmp/x");  // the temporary file cannot be opened
    auto saved = secrets::set(file, "b", "2");
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().text(), "Could not save a secret: Is a directory");
    // After the failed save, the earlier contents still read back unchanged.
    EXPECT_EQ(secrets::get(file, "a"), "1");
}

TEST(Secrets, ThreadsOfOneProcessLoseNothing) {
    TempDir dir;
    const auto file = dir / "secrets.json";
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Four threads each set 50 distinct names, 200 in all; a lost update between one thread's
        // read and its rewrite would leave fewer.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i)
                ASSERT_TRUE(secrets::set(file, "t" + std::to_string(t) + "-" + std::to_string(i), "v").has_value());
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(secrets::load(file).size(), 200u);
}

TEST(Secrets, TwoProcessesLoseNothing) {
    TempDir dir;
    const auto file = dir / "secrets.json";
    const int count = 1000;
    auto writer = [&](const char* prefix) {
        testkit::RunOptions options;
        options.env["CORVANE_TEST_WRITER"] = "secrets:" + file.string() + ":" + prefix + ":" + std::to_string(count);
        // The timeout is generous because each of the 1000 sets per child rewrites the whole file
        // under contention.
        options.timeout = std::chrono::minutes(14);
        return options;
    };
    testkit::Child first({self_exe().string()}, writer("first"));
    testkit::Child second({self_exe().string()}, writer("second"));
    for (auto* child : {&first, &second}) {
        auto status = child->wait(std::chrono::minutes(14));
        ASSERT_TRUE(status.has_value());
        // Both children must exit with status 0, which means every one of their sets reported
        // success.
        ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    }
    const auto map = secrets::load(file);
    // Two writers at 1000 names each must leave exactly 2000 names, each present once.
    EXPECT_EQ(map.size(), 2u * count);
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(map.count("first-" + std::to_string(i)), 1u);
        EXPECT_EQ(map.count("second-" + std::to_string(i)), 1u);
    }
}

TEST(Records, AWriterKilledAtAnyMomentLeavesWholeRecords) {
    TempDir dir;
    // A fixed seed makes the kill moments the same on every run; each delay falls between 2 and 22
    // ms.
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> delay_us(0, 20000);
    for (int round = 0; round < 40; ++round) {
        testkit::RunOptions options;
        options.env["CORVANE_TEST_WRITER"] = "churn:" + dir.path().string();
        testkit::Child writer({self_exe().string()}, options);
        std::this_thread::sleep_for(std::chrono::microseconds(2000 + delay_us(random)));
        // SIGKILL gives the writer no chance to finish or tidy up, so only the order of steps
        // inside a save can keep the files whole.
        writer.signal(SIGKILL);
        writer.wait(std::chrono::seconds(10));
        for (const char* name : {"state.json", "secrets.json"}) {
            const auto file = dir / name;
            if (!fs::exists(file)) continue;  // killed before its first save
            const auto text = fsutil::read_file(file).value();
            // An existing but empty file would mean the kill landed between creating and filling
            // the final file.
            ASSERT_FALSE(text.empty()) << name << " in round " << round;
        }
        if (fs::exists(dir / "state.json")) {
            const State loaded = State::load(dir / "state.json");
            // A half-written state.json loads as an empty State, so a missing email or a wrong
            // step count reveals it.
            ASSERT_TRUE(loaded.email.has_value()) << "state.json was half-written in round " << round;
            ASSERT_EQ(loaded.steps_done.size(), 20u);
        }
        if (fs::exists(dir / "secrets.json")) {
            // Every churn save adds a name, so any whole secrets.json holds at least one entry.
            ASSERT_FALSE(secrets::load(dir / "secrets.json").empty())
                << "secrets.json was half-written in round " << round;
        }
    }
}

}  // namespace
}  // namespace corvane
