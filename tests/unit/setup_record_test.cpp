/*
 * Checks State, the setup record: the exact JSON that serialize writes, how strings are escaped,
 * and round trips through save and load. Load rejects malformed files strictly yet still accepts a
 * few lenient forms. A save sets an unreadable file aside first and keeps the old file when its
 * write fails. load yields an empty State instead of an error for anything it can't read, so
 * results are compared against State{}.
 */
#include "fsutil.hpp"
#include "setup_record.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

namespace corvane {
namespace {

using testkit::TempDir;

using testkit::write;

// Every field is filled, so both the layout and the round trip cover all nine.
State full_state() {
    State s;
    s.email = "ana@example.com";
    s.handle = "ana";
    s.device_id = "dev-1";
    s.steps_done = {"sign-in", "check"};
    s.projects_dir = "/home/ana/Projects";
    s.computer_id = "c0ffee";
    s.hostname = "ana.example.net";
    s.engine_port = 3101;
    s.gate_port = 3110;
    return s;
}

TEST(State, WritesTheFileByteForByte) {
    // Two-space indent, a fixed field order, null for absent values, [] for no steps and no
    // trailing newline.
    const std::string expected =
        "{\n"
        "  \"email\": \"ana@example.com\",\n"
        "  \"handle\": \"ana\",\n"
        "  \"device_id\": \"dev-1\",\n"
        "  \"steps_done\": [\n"
        "    \"sign-in\",\n"
        "    \"check\"\n"
        "  ],\n"
        "  \"projects_dir\": \"/home/ana/Projects\",\n"
        "  \"computer_id\": \"c0ffee\",\n"
        "  \"hostname\": \"ana.example.net\",\n"
        "  \"engine_port\": 3101,\n"
        "  \"gate_port\": 3110\n"
        "}";
    EXPECT_EQ(State::serialize(full_state()).value(), expected);

    const std::string empty =
        "{\n"
        "  \"email\": null,\n"
        "  \"handle\": null,\n"
        "  \"device_id\": null,\n"
        "  \"steps_done\": [],\n"
        "  \"projects_dir\": null,\n"
        "  \"computer_id\": null,\n"
        "  \"hostname\": null,\n"
        "  \"engine_port\": null,\n"
        "  \"gate_port\": null\n"
        "}";
    EXPECT_EQ(State::serialize(State{}).value(), empty);
}

TEST(State, EscapesStringsAndKeepsUnicode) {
    State s;
    s.handle = "a\"b\\c\n\x01 ünï";
    const auto text = State::serialize(s).value();
    EXPECT_NE(text.find(R"("handle": "a\"b\\c\n\u0001 ünï")"), std::string::npos) << text;
}

TEST(State, RefusesAProjectsFolderThatIsNotUtf8) {
    TempDir dir;
    State s;
    s.projects_dir = std::filesystem::path("/home/\xff");
    auto saved = State::save(s, dir / "state.json");
    ASSERT_FALSE(saved.has_value());
    // A projects path that isn't UTF-8 fails the save with this text, and no file is written.
    EXPECT_EQ(saved.error().text(), "path contains invalid UTF-8 characters");
    EXPECT_FALSE(std::filesystem::exists(dir / "state.json"));
}

TEST(State, SavesAndLoadsBack) {
    TempDir dir;
    std::filesystem::create_directories(dir / "nested/data");
    const auto file = dir / "nested/data/state.json";
    ASSERT_TRUE(State::save(full_state(), file).has_value());
    EXPECT_EQ(State::load(file), full_state());
    // A successful save leaves no temporary file behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "nested/data/state.json.tmp"));
}

// Only setup's first step makes the data folder: a save into one that a removal deleted
// fails and brings nothing back.
TEST(State, ASaveMakesNoFolder) {
    TempDir dir;
    ASSERT_FALSE(State::save(full_state(), dir / "data/state.json").has_value());
    EXPECT_FALSE(std::filesystem::exists(dir / "data"));
}

TEST(State, MalformedFilesReadAsEmpty) {
    // A truncated object, trailing text, a known key repeated, a port outside 0..65535, a wrong
    // type, or an array of ten elements (one more than the nine fields) each make the whole record
    // read as empty.
    const char* cases[] = {
        "",
        "null",
        "42",
        "\"text\"",
        "{\"email\": \"a\"} trailing",
        "{\"email\": \"a\"",                           // truncated
        "{\"email\": \"a\", \"email\": \"b\"}",        // a known key twice
        "{\"gate_port\": 70000}",
        "{\"gate_port\": -1}",
        "{\"gate_port\": \"3110\"}",
        "{\"gate_port\": 3110.5}",
        "{\"steps_done\": null}",
        "{\"steps_done\": [\"a\", 1]}",
        "{\"email\": 5}",
        "[\"a\",\"b\",\"c\",[],null,null,null,null,null,null]",  // ten elements
        "\xef\xbb\xbf{}",                                         // a byte order mark is not white space
    };
    TempDir dir;
    for (const char* text : cases) {
        write(dir / "state.json", text);
        EXPECT_EQ(State::load(dir / "state.json"), State{}) << text;
    }
    EXPECT_EQ(State::load(dir / "missing.json"), State{});
}

TEST(State, ReadsWhatTheReaderAccepts) {
    TempDir dir;
    const auto file = dir / "state.json";

    write(file, "{\"email\": \"a@b\"}");
    State only_email;
    only_email.email = "a@b";
    EXPECT_EQ(State::load(file), only_email);

    // Unknown keys are skipped whatever their value, and may repeat.
    write(file,
          " \t\r\n{\"extra\": {\"x\": [1, {\"y\": 2}]}, \"extra\": 1, \"gate_port\": 4000, \"engine_port\": null}\n");
    State port_only;
    port_only.gate_port = 4000;
    EXPECT_EQ(State::load(file), port_only);

    // The array form takes values in field order; fewer than nine leave the rest absent.
    write(file, "[\"e\", null, \"d\", [\"sign-in\"], \"/p\"]");
    State from_array;
    from_array.email = "e";
    from_array.device_id = "d";
    from_array.steps_done = {"sign-in"};
    from_array.projects_dir = "/p";
    EXPECT_EQ(State::load(file), from_array);

    // A number where the email string belongs spoils the whole array, not just that field.
    write(file, "[0]");
    EXPECT_EQ(State::load(file), State{});
}

TEST(State, ADamagedRecordIsSetAsideBeforeTheNextSaveReplacesIt) {
    TempDir dir;
    const auto file = dir / "state.json";
    // The record is cut off inside a string, so it can't be read.
    const std::string damaged = "{\"computer_id\": \"c-1\", \"gate_port\": 3110, \"hostname\": \"h";
    write(file, damaged);
    ASSERT_TRUE(State::save(full_state(), file).has_value());
    // The save moved the unreadable text aside before writing the new record.
    EXPECT_EQ(fsutil::read_file(dir / "state.json.damaged").value(), damaged);
    EXPECT_EQ(State::load(file), full_state());
    // A record that reads is simply replaced, and leaves nothing aside.
    std::filesystem::remove(dir / "state.json.damaged");
    ASSERT_TRUE(State::save(State{}, file).has_value());
    EXPECT_FALSE(fsutil::exists(dir / "state.json.damaged"));
}

TEST(State, AFailedRenameKeepsThePreviousFile) {
    TempDir dir;
    const auto file = dir / "state.json";
    ASSERT_TRUE(State::save(full_state(), file).has_value());
    const auto before = fsutil::read_file(file).value();
    // A folder where the temporary file should go makes the write fail before the rename.
    std::filesystem::create_directory(dir / "state.json.tmp");
    std::filesystem::create_directory(dir / "state.json.tmp/x");
    ASSERT_FALSE(State::save(State{}, file).has_value());
    EXPECT_EQ(fsutil::read_file(file).value(), before);
}

}  // namespace
}  // namespace corvane
