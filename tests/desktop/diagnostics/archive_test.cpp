// The diagnostics archive, read back with the standard readers (Python's zipfile, zipinfo
// and unzip): its entries, their fixed settings, the logs' last lines, where the file goes,
// and that nothing secret of the test world leaves in it.
#include "diagnostics/archive.hpp"
#include "diagnostics/diagnostics.hpp"
#include "diagnostics/mask.hpp"

#include "address_setup.hpp"
#include "desktop_kit.hpp"
#include "engine.hpp"
#include "fsutil.hpp"
#include "gate/phones.hpp"
#include "http_test_server.hpp"
#include "setup_record.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

namespace corvane::desktop::diagnostics {
namespace {

using nlohmann::json;
using testing::TestDesktop;
using testkit::TempDir;

// Every entry as Python's zipfile sees it, with the local header's extra length read from
// the file itself and the size a raw deflate at level 6 gives for the same bytes.
constexpr const char* kReader = R"PY(
import json, struct, sys, zipfile, zlib
path = sys.argv[1]
raw = open(path, 'rb').read()
out = []
with zipfile.ZipFile(path) as z:
    for info in z.infolist():
        data = z.read(info)
        deflate = zlib.compressobj(6, zlib.DEFLATED, -15)
        level6 = len(deflate.compress(data) + deflate.flush())
        local_extra = struct.unpack('<H', raw[info.header_offset + 28:info.header_offset + 30])[0]
        out.append({'name': info.filename, 'flags': info.flag_bits, 'date': list(info.date_time),
                    'system': info.create_system, 'attributes': info.external_attr >> 16,
                    'method': info.compress_type, 'extra': len(info.extra), 'local_extra': local_extra,
                    'compressed': info.compress_size, 'level6': level6,
                    'text': data.decode('utf-8')})
    comment = z.comment.decode()
print(json.dumps({'entries': out, 'comment': comment}))
)PY";

json read_archive(const fs::path& archive) {
    const auto result = testkit::run({"python3", "-c", kReader, archive.string()});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return json::parse(result.out);
}

std::vector<std::string> names(const json& read) {
    std::vector<std::string> out;
    for (const auto& entry : read["entries"]) out.push_back(entry["name"].get<std::string>());
    return out;
}

std::string text_of(const json& read, std::string_view name) {
    for (const auto& entry : read["entries"]) {
        if (entry["name"] == name) return entry["text"].get<std::string>();
    }
    ADD_FAILURE() << "no entry " << name;
    return {};
}

std::string numbered_lines(int first, int last, std::string_view end = "\n") {
    std::string text;
    for (int i = first; i <= last; ++i) text += "line " + std::to_string(i) + std::string(end);
    return text;
}

StatusObject sample_status() {
    return json::parse(R"({"app_version": "0.2.0", "gate": null,
                           "services": {"connector": false, "engine": true, "gate": false}})");
}

// ---------------------------------------------------------------------------------------

TEST(Tail, KeepsTheLastFiveHundredLinesEachEndedByOneLineFeed) {
    struct Case {
        const char* what;
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"1,000 lines give lines 501 to 1,000", numbered_lines(1, 1000), numbered_lines(501, 1000)},
        {"500 lines are taken whole", numbered_lines(1, 500), numbered_lines(1, 500)},
        {"carriage returns before line feeds go", numbered_lines(1, 3, "\r\n"), numbered_lines(1, 3)},
        {"a last line without a line feed gets one", "a\nb", "a\nb\n"},
        {"empty lines count as lines", "a\n\n\nb\n", "a\n\n\nb\n"},
        {"a lone carriage return stays", "a\rb\n", "a\rb\n"},
        {"the empty text gives the empty text", "", ""},
        {"a lone line feed is one empty line", "\n", "\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(tail(c.text), c.expected) << c.what;
}

TEST(Tail, ReadingFromTheEndGivesWhatTheWholeTextGives) {
    TempDir dir;
    const std::string texts[] = {numbered_lines(1, 1000),
                                 numbered_lines(1, 1000, "\r\n") + "no break",
                                 numbered_lines(1, 499),
                                 "",
                                 "\n\n\n",
                                 numbered_lines(1, 20000) + "\n"};
    for (const auto& text : texts) {
        testkit::write(dir / "x.log", text);
        const auto read = read_tail(dir / "x.log");
        ASSERT_TRUE(read) << read.error().text();
        EXPECT_EQ(*read, tail(text)) << text.substr(0, 40);
    }
}

long peak_kilobytes() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST(Tail, ATwoGigabyteLogCostsOnlyItsLastLines) {
    TempDir dir;
    const fs::path log = dir / "big.log";
    { std::ofstream out(log, std::ios::binary); }
    fs::resize_file(log, 2ull << 30);  // sparse: no disk space is used
    {
        std::ofstream out(log, std::ios::binary | std::ios::app);
        out << numbered_lines(1, 1000);
    }
    const long before = peak_kilobytes();
    const auto read = read_tail(log);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, numbered_lines(501, 1000));

    // Without any line feed the whole file is one line: only its end is read.
    fs::resize_file(log, 2ull << 30);
    const auto endless = read_tail(log);
    ASSERT_TRUE(endless);
    EXPECT_LE(endless->size(), kTailByteLimit + 1);
    EXPECT_LT(peak_kilobytes() - before, 200 * 1024) << "kilobytes more at the peak";
}

// Long lines: the last ones outweigh the byte limit before 500 of them are found.
TEST(Tail, ALineCutByTheByteLimitIsLeftOutWholeWithAnyKeyInIt) {
    const std::string key = "sk-ant-api03-CutInTwoByTheLimit0123456789";
    const std::string cut_line = "the agent said " + key + " and more\n";
    const std::size_t key_at = cut_line.find(key);
    std::string filler_line = "filler " + std::string(17000, 'f') + "\n";
    struct Case {
        const char* what;
        std::size_t floor_in_line;  // where in the cut line the limit falls
        bool line_kept;
    };
    const Case cases[] = {
        {"two characters into the key", key_at + 2, false},
        {"on the line's own line feed", cut_line.size() - 1, false},
        {"at the line's first byte", 0, true},
    };
    TempDir dir;
    for (const auto& c : cases) {
        // After the cut line: 480 filler lines and a last one that puts the limit where
        // the case wants it.
        std::string after;
        for (int i = 0; i < 480; ++i) after += filler_line;
        const std::size_t wanted = kTailByteLimit - (cut_line.size() - c.floor_in_line);
        ASSERT_LT(after.size() + 2, wanted);
        after += std::string(wanted - after.size() - 1, 'z') + "\n";
        const std::string text = numbered_lines(1, 1000) + cut_line + after;
        ASSERT_EQ(text.size() - kTailByteLimit, numbered_lines(1, 1000).size() + c.floor_in_line);
        testkit::write(dir / "long.log", text);
        const auto read = read_tail(dir / "long.log");
        ASSERT_TRUE(read) << read.error().text();
        EXPECT_TRUE(*read == (c.line_kept ? cut_line + after : after))
            << c.what << ": the tail begins " << read->substr(0, 60);
        EXPECT_EQ(mask(*read).find(key.substr(2)), std::string::npos) << c.what << ": the key left unmasked";
    }
}

TEST(LogFiles, OnlyExactLogExtensionsInByteOrder) {
    TempDir dir;
    for (const char* name : {"gate.log", "engine.log", "connector.log", "old.gate.log", "gate.log.1", "GATE.LOG",
                             ".log", "notes.txt", "Zeta.log"}) {
        testkit::write(dir / name, "x\n");
    }
    fs::create_directory(dir / "folder.log");
    std::vector<std::string> found;
    for (const auto& path : log_files(dir.path())) found.push_back(path.filename().string());
    EXPECT_EQ(found, (std::vector<std::string>{"Zeta.log", "connector.log", "engine.log", "folder.log", "gate.log",
                                               "old.gate.log"}));
    EXPECT_TRUE(log_files(dir / "missing").empty());
}

// ---------------------------------------------------------------------------------------

TEST(WriteArchive, EntriesComeInOrderWithTheFixedSettingsAndOpenInStandardReaders) {
    TempDir dir;
    const fs::path data = dir / "data";
    State state;
    state.email = "me@example.com";
    state.steps_done = {"sign-in", "check"};
    fs::create_directories(data);
    ASSERT_TRUE(State::save(state, data / "state.json"));
    testkit::write(data / "logs" / "gate.log", numbered_lines(1, 1000));
    testkit::write(data / "logs" / "engine.log", numbered_lines(1, 3, "\r\n") + "last without break");
    testkit::write(data / "logs" / "connector.log", "");
    testkit::write(data / "logs" / "caf\xc3\xa9.log", "accented name\n");
    testkit::write(data / "logs" / "gate.log.1", "rotated\n");
    testkit::write(data / "logs" / "GATE.LOG", "shouting\n");
    testkit::write(data / "logs" / ".log", "hidden\n");

    const fs::path archive = dir / "out.zip";
    const auto written = write_archive(archive, data, sample_status(), {});
    ASSERT_TRUE(written) << written.error().text();
    EXPECT_EQ(*written, archive);

    const json read = read_archive(archive);
    EXPECT_EQ(names(read), (std::vector<std::string>{"versions.json", "state.json", "status.json", "logs/caf\u00e9.log",
                                                     "logs/connector.log", "logs/engine.log", "logs/gate.log"}));
    EXPECT_EQ(read["comment"], "");
    for (const auto& entry : read["entries"]) {
        const std::string name = entry["name"].get<std::string>();
        const bool ascii = std::ranges::all_of(name, [](char c) { return static_cast<unsigned char>(c) < 128; });
        EXPECT_EQ(entry["method"], 8) << name;
        EXPECT_EQ(entry["compressed"], entry["level6"]) << name << ": not deflated at level 6";
        EXPECT_EQ(entry["date"], json::parse("[1980, 1, 1, 0, 0, 0]")) << name;
        EXPECT_EQ(entry["system"], 3) << name;  // Unix
        EXPECT_EQ(entry["attributes"], 0100644) << name;
        EXPECT_EQ(entry["extra"], 0) << name;
        EXPECT_EQ(entry["local_extra"], 0) << name;
        EXPECT_EQ((entry["flags"].get<int>() & 0x800) != 0, !ascii) << name << ": UTF-8 flag only for non-ASCII";
    }
    EXPECT_EQ(text_of(read, "versions.json"), "{}");
    EXPECT_EQ(text_of(read, "state.json"), *State::serialize(state));
    EXPECT_EQ(text_of(read, "status.json"),
              "{\n  \"app_version\": \"0.2.0\",\n  \"gate\": null,\n  \"services\": {\n    \"connector\": false,\n"
              "    \"engine\": true,\n    \"gate\": false\n  }\n}");
    EXPECT_EQ(text_of(read, "logs/gate.log"), numbered_lines(501, 1000));
    EXPECT_EQ(text_of(read, "logs/engine.log"), numbered_lines(1, 3) + "last without break\n");
    EXPECT_EQ(text_of(read, "logs/connector.log"), "");

    const auto zipinfo = testkit::run({"zipinfo", "-v", archive.string()});
    EXPECT_EQ(zipinfo.exit_code, 0) << zipinfo.err;
    EXPECT_NE(zipinfo.out.find("file system or operating system of origin:      Unix"), std::string::npos);
    EXPECT_NE(zipinfo.out.find("compression method:                             deflated"), std::string::npos);
    EXPECT_NE(zipinfo.out.find("compression sub-type (deflation):               normal"), std::string::npos);
    EXPECT_NE(zipinfo.out.find("file last modified on (DOS date/time):          1980 Jan 1 00:00:00"),
              std::string::npos);
    EXPECT_NE(zipinfo.out.find("Unix file attributes (100644 octal):            -rw-r--r--"), std::string::npos);
    EXPECT_NE(zipinfo.out.find("There is no file comment"), std::string::npos);
    const auto test = testkit::run({"unzip", "-t", archive.string()});
    EXPECT_EQ(test.exit_code, 0) << test.out << test.err;
    EXPECT_NE(test.out.find("No errors detected"), std::string::npos) << test.out;
}

TEST(WriteArchive, ALogThatCannotBeReadLeavesAValidShorterArchiveAndTheFailure) {
    TempDir dir;
    const fs::path data = dir / "data";
    testkit::write(data / "logs" / "connector.log", "c\n");
    testkit::write(data / "logs" / "engine.log", "e\n");
    fs::create_directory(data / "logs" / "f.log");  // named like a log, but a folder
    testkit::write(data / "logs" / "gate.log", "g\n");
    const fs::path archive = dir / "out.zip";
    const auto written = write_archive(archive, data, sample_status(), {});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text(), "Is a directory (os error 21)");

    const json read = read_archive(archive);
    EXPECT_EQ(names(read), (std::vector<std::string>{"versions.json", "state.json", "status.json", "logs/connector.log",
                                                     "logs/engine.log"}));
    EXPECT_EQ(testkit::run({"unzip", "-t", archive.string()}).exit_code, 0);
}

TEST(WriteArchive, APipeNamedLikeALogFailsInsteadOfWaitingForever) {
    TempDir dir;
    fs::create_directories(dir / "data" / "logs");
    ASSERT_EQ(::mkfifo((dir / "data" / "logs" / "gate.log").c_str(), 0600), 0);
    const auto written = write_archive(dir / "out.zip", dir / "data", sample_status(), {});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text(), "Invalid argument (os error 22)");
    EXPECT_EQ(names(read_archive(dir / "out.zip")),
              (std::vector<std::string>{"versions.json", "state.json", "status.json"}));
}

TEST(WriteArchive, WithoutStateOrLogsTheEntriesStillCome) {
    TempDir dir;
    testkit::write(dir / "data" / "state.json", "{ not json");
    const fs::path archive = dir / "out.zip";
    ASSERT_TRUE(write_archive(archive, dir / "data", sample_status(), {}));
    const json read = read_archive(archive);
    EXPECT_EQ(names(read), (std::vector<std::string>{"versions.json", "state.json", "status.json"}));
    EXPECT_EQ(text_of(read, "state.json"), *State::serialize(State{}));
}

TEST(WriteArchive, AFolderThatIsNotThereFailsWithTheSystemsTextAndLeavesNothing) {
    TempDir dir;
    const auto written = write_archive(dir / "no" / "such" / "out.zip", dir / "data", sample_status(), {});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text(), "No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(dir / "no"));
}

TEST(WriteArchive, EveryEntryIsMasked) {
    TempDir dir;
    const fs::path data = dir / "data";
    State state;
    state.email = "cvn_inthestate";
    fs::create_directories(data);
    ASSERT_TRUE(State::save(state, data / "state.json"));
    testkit::write(data / "logs" / "gate.log", "phone key cvn_Zm9vYmFy and the stored value 0123456789abcdef\n");
    StatusObject status = sample_status();
    status["gate"] = {
        {"keep_awake", true}, {"paused", false}, {"phones", {"sk-ant-phone-name"}}, {"signed_out", false}};
    const fs::path archive = dir / "out.zip";
    ASSERT_TRUE(write_archive(archive, data, status, {"0123456789abcdef"}));
    const json read = read_archive(archive);
    EXPECT_EQ(text_of(read, "logs/gate.log"), "phone key [hidden] and the stored value [hidden]\n");
    EXPECT_NE(text_of(read, "state.json").find("\"email\": \"[hidden]\""), std::string::npos);
    EXPECT_NE(text_of(read, "status.json").find("\"[hidden]\""), std::string::npos);
}

// ---------------------------------------------------------------------------------------

struct FolderCase {
    const char* what;
    std::optional<std::string> user_dirs;  // nothing: no file
    std::optional<std::string> expected;   // relative to the home folder when not absolute
};

TEST(DesktopFolder, FollowsTheUserDirectoriesFile) {
    const FolderCase cases[] = {
        {"the usual $HOME/Desktop", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", "Desktop"},
        {"a translated name beyond ASCII", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch \u00e4\"\n", "Schreibtisch \u00e4"},
        {"an absolute folder", "XDG_DESKTOP_DIR=\"/srv/desk\"\n", "/srv/desk"},
        {"backslashes make characters literal", "XDG_DESKTOP_DIR=\"$HOME/My \\\"Desk\\\\\"\n", "My \"Desk\\"},
        {"the last line wins", "XDG_DESKTOP_DIR=\"$HOME/One\"\nXDG_DESKTOP_DIR=\"$HOME/Two\"\n", "Two"},
        {"among the other folders", "# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\nXDG_DESKTOP_DIR=\"$HOME/D\"\n",
         "D"},
        {"$HOME/ alone is no folder", "XDG_DESKTOP_DIR=\"$HOME/\"\n", std::nullopt},
        {"a relative value is no folder", "XDG_DESKTOP_DIR=\"Desktop\"\n", std::nullopt},
        {"an unquoted value is no folder", "XDG_DESKTOP_DIR=$HOME/Desktop\n", std::nullopt},
        {"a commented line is no folder", "#XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", std::nullopt},
        {"no such line", "XDG_MUSIC_DIR=\"$HOME/Music\"\n", std::nullopt},
        {"no file", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        TempDir home;
        if (c.user_dirs) testkit::write(home / ".config" / "user-dirs.dirs", *c.user_dirs);
        const auto found = desktop_folder(home.path(), nullptr);
        if (!c.expected) {
            EXPECT_FALSE(found) << c.what;
        } else {
            EXPECT_EQ(found, c.expected->starts_with('/') ? fs::path(*c.expected) : home / *c.expected) << c.what;
        }
    }
}

TEST(DesktopFolder, AnAbsoluteConfigurationFolderIsUsedAndARelativeOneIsNot) {
    TempDir home;
    TempDir config;
    testkit::write(config / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/FromConfig\"\n");
    testkit::write(home / ".config" / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/FromHome\"\n");
    EXPECT_EQ(desktop_folder(home.path(), config.path().c_str()), home / "FromConfig");
    EXPECT_EQ(desktop_folder(home.path(), "relative/config"), home / "FromHome");
}

TEST(ArchivePath, FallsBackToTheHomeFolderThenTheBareName) {
    TempDir home;
    testkit::EnvOverride env;
    env.set("HOME", home.path().string()).unset("XDG_CONFIG_HOME").set("TZ", "UTC0");
    EXPECT_EQ(archive_path(0), home / "Corvane-diagnostics-19700101-0000.zip");
    testkit::write(home / ".config" / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Desk\"\n");
    EXPECT_EQ(archive_path(0), home / "Desk" / "Corvane-diagnostics-19700101-0000.zip");
}

TEST(ArchiveName, UsesTheLocalTimeOfAnyTimeZone) {
    testkit::EnvOverride env;
    const std::pair<const char*, const char*> cases[] = {
        {"UTC0", "Corvane-diagnostics-20260303-1542.zip"},
        {"<+1345>-13:45", "Corvane-diagnostics-20260304-0527.zip"},
        {"<-0930>+9:30", "Corvane-diagnostics-20260303-0612.zip"},
    };
    const std::time_t when = 1772552520;  // 2026-03-03 15:42 UTC
    for (const auto& [zone, expected] : cases) {
        env.set("TZ", zone);
        EXPECT_EQ(archive_name(when), expected) << zone;
    }
}

// ---------------------------------------------------------------------------------------

// A desktop over a private home whose user-directories file names a desktop folder, with
// an opener stand-in that notes the folder it was asked to open.
struct SaveWorld {
    TestDesktop desktop;
    testkit::EnvOverride env;
    fs::path home = desktop.dir / "home";
    fs::path desk = home / "Desk";
    fs::path opened = desktop.dir / "opened.txt";

    SaveWorld() {
        fs::create_directories(desk);
        testkit::write(home / ".config" / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Desk\"\n");
        const fs::path bin = desktop.dir / "bin";
        testkit::write(bin / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > '" + opened.string() + "'\n");
        fs::permissions(bin / "xdg-open", fs::perms(0755));
        env.set("HOME", home.string())
            .unset("XDG_CONFIG_HOME")
            .set("PATH", bin.string() + ":" + std::string(std::getenv("PATH")))
            .set("CORVANE_LABEL_PREFIX", "test.diag." + desktop.dir.path().filename().string());
    }

    std::string wait_for_opener() const {
        for (int i = 0; i < 200 && !fs::exists(opened); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        return testkit::read(opened);
    }
};

// Children of this process that ended and were never waited for.
std::size_t zombie_children() {
    std::size_t zombies = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        if (!std::ranges::all_of(pid, [](char c) { return c >= '0' && c <= '9'; })) continue;
        const std::string stat = fsutil::read_file(entry.path() / "stat").value_or("");
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int parent = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2 && state == 'Z' &&
            parent == ::getpid()) {
            zombies += 1;
        }
    }
    return zombies;
}

TEST(Save, WritesIntoTheDesktopFolderOpensItAndTellsThePerson) {
    SaveWorld world;
    const auto answer = world.desktop.call("diagnostics_save");
    ASSERT_TRUE(answer) << answer.error().text();
    const fs::path path = answer->get<std::string>();
    EXPECT_EQ(path.parent_path(), world.desk);
    EXPECT_TRUE(path.filename().string().starts_with("Corvane-diagnostics-"));
    EXPECT_EQ(world.wait_for_opener(), world.desk.string());
    // The opener is reaped once it ends.
    for (int i = 0; i < 200 && zombie_children() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_EQ(zombie_children(), 0u);

    const auto dialogs = world.desktop.shell.dialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].title, "Diagnostics saved on your Desktop");
    EXPECT_EQ(dialogs[0].text,
              "Attach this file to an email to support@corvane.app. It holds versions, setup progress and the end of "
              "each log, with every key and token hidden.");
    EXPECT_EQ(dialogs[0].kind, DialogKind::info);

    const json read = read_archive(path);
    EXPECT_EQ(json::parse(text_of(read, "status.json")), json::parse(R"({"app_version": "0.2.0", "gate": null,
                              "services": {"connector": false, "engine": false, "gate": false}})"));
}

TEST(Save, ReportsTheRunningGateWithoutIdsOrPendingRequests) {
    SaveWorld world;
    testkit::HttpTestServer gate([](const testkit::Received& request) {
        if (request.target != "/__corvane/control/status") return testkit::reply(404);
        return testkit::reply(200, R"({"paused":true,"signed_out":false,"keep_awake":false,
            "phones":[{"id":"aaaa","name":"Pixel","added_at":1,"last_seen":null},
                      {"id":"bbbb","name":"iPhone","added_at":2,"last_seen":3}],
            "pending":[{"id":"p1","name":"Stranger","requested_at":4}]})");
    });
    ASSERT_TRUE(world.desktop.secrets.set("control-key", std::string(64, 'a')));
    world.desktop.app.state.gate_port = gate.port();
    const auto saved = save(world.desktop.handle);
    ASSERT_TRUE(saved) << saved.error().text();
    const json read = read_archive(*saved);
    EXPECT_EQ(text_of(read, "status.json"),
              "{\n  \"app_version\": \"0.2.0\",\n  \"gate\": {\n    \"keep_awake\": false,\n    \"paused\": true,\n"
              "    \"phones\": [\n      \"Pixel\",\n      \"iPhone\"\n    ],\n    \"signed_out\": false\n  },\n"
              "  \"services\": {\n    \"connector\": false,\n    \"engine\": false,\n    \"gate\": false\n  }\n}");
}

TEST(Save, AMissingDesktopFolderFailsWithTheSystemsTextAndShowsNothing) {
    SaveWorld world;
    fs::remove(world.desk);
    const auto answer = world.desktop.call("diagnostics_save");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), "No such file or directory (os error 2)");
    EXPECT_TRUE(world.desktop.shell.dialogs().empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fs::exists(world.opened));
}

TEST(Save, SavesAtTheSameMomentNeverWriteOneFileAtOnce) {
    SaveWorld world;
    testkit::write(world.desktop.dir / "data" / "logs" / "gate.log", numbered_lines(1, 20000));
    std::vector<std::thread> savers;
    std::vector<Result<fs::path>> results(4, fail("not run"));
    for (std::size_t i = 0; i < results.size(); ++i) {
        savers.emplace_back([&, i] { results[i] = save(world.desktop.handle); });
    }
    for (auto& saver : savers) saver.join();
    for (const auto& result : results) {
        ASSERT_TRUE(result) << result.error().text();
        const auto test = testkit::run({"unzip", "-t", result->string()});
        EXPECT_EQ(test.exit_code, 0) << test.out;
    }
    std::size_t archives = 0;
    for (const auto& entry : fs::directory_iterator(world.desk)) archives += entry.path().extension() == ".zip";
    EXPECT_LE(archives, 2u);  // one per minute the saves ran in
}

// The test world after setup: the control key, the engine password and a phone key made
// by the program's own generators, the account, tunnel and agent tokens in their vendors'
// shapes, and all of them in the service logs the way services print them.
TEST(Save, NoStoredSecretAndNoPhoneKeyLeavesInTheArchive) {
    SaveWorld world;
    ASSERT_TRUE(address_setup::ensure_control_key(world.desktop.secrets));
    ASSERT_TRUE(world.desktop.secrets.set("engine-password", engine::make_password()));
    ASSERT_TRUE(world.desktop.secrets.set("platform-token", "cvn_8dJk2LmQpR7sT1vW3xY5zA9bC4eF6gH0"));
    ASSERT_TRUE(world.desktop.secrets.set("tunnel-token",
                                          "eyJhIjoiOGU0ZGQ0ZjMiLCJ0IjoiYjJlZjQ1YTkiLCJzIjoiTkRZM1pqRXdNVGd0In0="));
    ASSERT_TRUE(world.desktop.secrets.set("agent-api-key", "sk-ant-api03-Xq9vL2mN8pR4tY6wZ1aB3cD5eF7gH9jK"));
    const auto secrets = corvane::secrets::load(world.desktop.secrets.path());
    ASSERT_EQ(secrets.size(), 5u);
    const std::string phone_key = gate::phones::new_key();
    const fs::path logs = world.desktop.dir / "data" / "logs";
    std::string gate_log;
    for (const auto& [name, value] : secrets) gate_log += "read " + name + " = " + value + "\n";
    gate_log += "GET /?token=" + phone_key + " 200\nCookie: corvane_key=" + phone_key + "; x=1\n";
    testkit::write(logs / "gate.log", gate_log);
    testkit::write(logs / "engine.log", "engine password: " + secrets.at("engine-password") + "\r\n");
    testkit::write(logs / "connector.log", "--token " + secrets.at("tunnel-token"));
    State state;
    state.email = "person@example.com";
    state.steps_done = {"sign-in", "check", "install", "agent", "projects", "address"};
    state.computer_id = "c-123";
    ASSERT_TRUE(State::save(state, world.desktop.dir / "data" / "state.json"));

    const auto saved = save(world.desktop.handle);
    ASSERT_TRUE(saved) << saved.error().text();
    const fs::path unpacked = world.desktop.dir / "unpacked";
    ASSERT_EQ(testkit::run({"unzip", "-q", saved->string(), "-d", unpacked.string()}).exit_code, 0);
    std::size_t entries = 0;
    for (const auto& entry : fs::recursive_directory_iterator(unpacked)) {
        if (!entry.is_regular_file()) continue;
        entries += 1;
        const std::string text = testkit::read(entry.path());
        for (const auto& [name, value] : secrets) {
            EXPECT_EQ(text.find(value), std::string::npos) << name << " in " << entry.path().filename();
        }
        EXPECT_EQ(text.find(phone_key), std::string::npos) << entry.path().filename();
        EXPECT_EQ(text.find("cvn_"), std::string::npos) << entry.path().filename();
    }
    EXPECT_EQ(entries, 6u);
    EXPECT_NE(testkit::read(unpacked / "logs" / "gate.log").find("read control-key = [hidden]"), std::string::npos);
}

}  // namespace
}  // namespace corvane::desktop::diagnostics
