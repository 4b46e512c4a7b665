/*
 * Checks the services text builders (unit labels, systemd unit files and desktop autostart
 * entries) byte for byte. They must quote every argument and refuse paths that systemd can't hold.
 * SystemdServices then runs against a shell script named systemctl placed first on PATH. The
 * script records each call as a line in a calls file. It fails with exit status 5 and a padded
 * message when its arguments contain the text of a fail-on file. That lets the cases check the
 * order of calls, where a sequence stops, and how systemctl's message is trimmed into the error
 * text.
 */
#include "services.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

namespace corvane {
namespace {

using services::ServiceUnit;
using services::SystemdServices;

using testkit::read;

using testkit::write;

// The unit runs data/bin/corvane with the arguments "run gate <data>" and logs to
// data/logs/gate.log.
ServiceUnit gate_unit(const std::string& data) {
    return ServiceUnit{
        "com.velisto.corvane.gate", "gate", {data + "/bin/corvane", "run", "gate", data}, data + "/logs/gate.log"};
}

TEST(Labels, FollowThePrefixVariable) {
    struct Case {
        std::optional<std::string> prefix;
        std::string gate, app;
    };
    // An unset variable gives the default prefix, an empty one is taken literally, and one that
    // isn't UTF-8 falls back to the default.
    const Case cases[] = {
        {std::nullopt, "com.velisto.corvane.gate", "com.velisto.corvane.app"},
        {"", ".gate", ".app"},
        {"test.x", "test.x.gate", "test.x.app"},
        {"bad\xff", "com.velisto.corvane.gate", "com.velisto.corvane.app"},  // not UTF-8
    };
    for (const auto& c : cases) {
        // A fresh EnvOverride for each case restores the environment when the iteration ends.
        testkit::EnvOverride env;
        if (c.prefix) env.set("CORVANE_LABEL_PREFIX", *c.prefix);
        else env.unset("CORVANE_LABEL_PREFIX");
        const auto labels = services::unit_labels();
        // Dropping the five characters of ".gate" gives the prefix: "test.x.gate" gives "test.x",
        // and ".gate" gives "".
        const std::string prefix = c.gate.substr(0, c.gate.size() - 5);
        EXPECT_EQ(labels.engine, prefix + ".engine");
        EXPECT_EQ(labels.connector, prefix + ".connector");
        EXPECT_EQ(labels.gate, c.gate);
        EXPECT_EQ(services::app_label(), c.app);
    }
}

TEST(UnitFile, IsWrittenExactly) {
    auto text = services::unit_file(gate_unit("/home/u/.local/share/corvane"));
    ASSERT_TRUE(text.has_value()) << text.error().text();
    // Every ExecStart word is quoted, Restart=always restarts after 2 s with no start limit, and
    // both output streams append to one unquoted log path.
    EXPECT_EQ(
        *text,
        "[Unit]\n"
        "Description=Corvane gate\n"
        "StartLimitIntervalSec=0\n"
        "\n"
        "[Service]\n"
        "ExecStart=\"/home/u/.local/share/corvane/bin/corvane\" \"run\" \"gate\" \"/home/u/.local/share/corvane\"\n"
        "Restart=always\n"
        "RestartSec=2\n"
        "StandardOutput=append:/home/u/.local/share/corvane/logs/gate.log\n"
        "StandardError=append:/home/u/.local/share/corvane/logs/gate.log\n"
        "\n"
        "[Install]\n"
        "WantedBy=default.target\n");
}

TEST(UnitFile, QuotesEveryArgumentForSystemd) {
    struct Case {
        std::string data;
        std::string word;  // the data folder's ExecStart word
        std::string log;   // the log line's path
    };
    // In ExecStart words a quote or backslash gains a backslash and % doubles to %%, $ to $$; in
    // the log path only % doubles. Invalid UTF-8 stays raw in ExecStart but becomes the Unicode
    // replacement character in the log path. For example, /q"b\c%d$e'f becomes "/q\"b\\c%%d$$e'f".
    // Quotes, apostrophes and backslashes are accepted in this data argument, unlike in the
    // program's folder.
    const Case cases[] = {
        {"/a b", R"("/a b")", "/a b/logs/gate.log"},
        {R"(/q"b\c%d$e'f)", R"("/q\"b\\c%%d$$e'f")", R"(/q"b\c%%d$e'f/logs/gate.log)"},
        {"/x\\\"", R"("/x\\\"")", "/x\\\"/logs/gate.log"},
        {"/caf\xc3\xa9", "\"/caf\xc3\xa9\"", "/caf\xc3\xa9/logs/gate.log"},
        {"/bad\xff", "\"/bad\xff\"", "/bad\xEF\xBF\xBD/logs/gate.log"},
    };
    for (const auto& c : cases) {
        ServiceUnit unit{"l", "gate", {"/opt/corvane/bin/corvane", "run", "gate", c.data}, c.data + "/logs/gate.log"};
        auto text = services::unit_file(unit);
        ASSERT_TRUE(text.has_value()) << c.data;
        EXPECT_NE(text->find("\nExecStart=\"/opt/corvane/bin/corvane\" \"run\" \"gate\" " + c.word + "\n"),
                  std::string::npos)
            << *text;
        EXPECT_NE(text->find("\nStandardOutput=append:" + c.log + "\nStandardError=append:" + c.log + "\n"),
                  std::string::npos)
            << *text;
    }
}

// For the program word, % still doubles but $ is left alone.
TEST(UnitFile, TheProgramIsTakenLiterallyButForSpecifiers) {
    // systemd expands no variable in the program's own path.
    const std::pair<std::string, std::string> cases[] = {
        {"/my data/bin/corvane", R"("/my data/bin/corvane")"},
        {"/a%h$HOME/bin/corvane", R"("/a%%h$HOME/bin/corvane")"},
    };
    for (const auto& [program, word] : cases) {
        ServiceUnit unit{"l", "gate", {program, "run", "gate", "/d"}, "/d/logs/gate.log"};
        auto text = services::unit_file(unit);
        ASSERT_TRUE(text.has_value()) << program;
        EXPECT_NE(text->find("\nExecStart=" + word + " \"run\" \"gate\" \"/d\"\n"), std::string::npos) << *text;
    }
}

TEST(UnitFile, RefusesPathsSystemdCannotUse) {
    const std::string control =
        "Corvane's services can't use a folder whose name holds a line break or another control character.";
    const std::string special =
        "Corvane's services can't run from a folder whose name holds a quotation mark, an apostrophe or a backslash: ";
    const std::string full = "Corvane's services need full paths, starting with / and without \"..\": ";
    // A control character anywhere gives the bare control sentence, which stops a line break from
    // opening a new directive. A quote, apostrophe or backslash in the program's folder gives the
    // special sentence plus that folder. A relative or ".." program or log path gives the
    // full-path sentence plus that path. An empty command has its own sentence.
    const std::pair<ServiceUnit, std::string> cases[] = {
        {gate_unit("/a\nExecStartPre=/bin/evil"), control},
        {gate_unit("/a\rb"), control},
        {gate_unit("/a\tb"), control},
        {gate_unit("/a\x7f"), control},
        {gate_unit("/a\"b"), special + "/a\"b/bin"},
        {gate_unit("/a'b"), special + "/a'b/bin"},
        {gate_unit("/a\\b"), special + "/a\\b/bin"},
        {gate_unit("relative/corvane"), full + "relative/corvane/bin/corvane"},
        {gate_unit("/a/../b"), full + "/a/../b/bin/corvane"},
        {ServiceUnit{"l", "gate", {"/d/bin/corvane", "run", "gate", "/d"}, "logs/gate.log"}, full + "logs/gate.log"},
        {ServiceUnit{"l", "gate", {"/d/bin/corvane", "run", "gate", "/d"}, "/d/../logs/gate.log"},
         full + "/d/../logs/gate.log"},
        {ServiceUnit{"l", "gate", {}, "/d/logs/gate.log"}, "A background service needs a program to run."},
    };
    for (const auto& [unit, sentence] : cases) {
        auto text = services::unit_file(unit);
        ASSERT_FALSE(text.has_value()) << sentence;
        EXPECT_EQ(text.error().text(), sentence);
    }
}

TEST(AutostartEntry, IsWrittenExactly) {
    auto text = services::autostart_entry("com.velisto.corvane.app", "/opt/Corvane/corvane-desktop");
    ASSERT_TRUE(text.has_value());
    // Exec quotes the program and adds --background, and the Comment line carries the label.
    EXPECT_EQ(*text,
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Corvane\n"
              "Comment=Keeps Corvane in the tray (com.velisto.corvane.app)\n"
              "Exec=\"/opt/Corvane/corvane-desktop\" --background\n"
              "Terminal=false\n"
              "NoDisplay=true\n"
              "X-GNOME-Autostart-enabled=true\n");
}

TEST(AutostartEntry, QuotesTheProgramForExec) {
    struct Case {
        std::string program;
        std::string exec;
    };
    // Inside the quoted Exec value, ", $ and ` each gain a backslash, and then every backslash
    // doubles as a desktop-entry string escape. So one backslash ends up as four, and % doubles to
    // %%.
    const Case cases[] = {
        {"/my apps/corvane", R"(Exec="/my apps/corvane" --background)"},
        {"/a%b", R"(Exec="/a%%b" --background)"},
        {R"(/q"$`)", R"(Exec="/q\\"\\$\\`" --background)"},
        {R"(/back\slash)", R"(Exec="/back\\\\slash" --background)"},
        {"/bad\xff", "Exec=\"/bad\xEF\xBF\xBD\" --background"},
    };
    for (const auto& c : cases) {
        auto text = services::autostart_entry("l", c.program);
        ASSERT_TRUE(text.has_value());
        EXPECT_NE(text->find("\n" + c.exec + "\n"), std::string::npos) << *text;
    }
    // A line break in the program is refused outright.
    EXPECT_FALSE(services::autostart_entry("l", "/a\nb").has_value());
}

// A systemctl stand-in on PATH that records its arguments and fails where told.
class FakeSystemctl : public ::testing::Test {
protected:
    void SetUp() override {
        // The script appends its arguments as one line to calls. When fail-on exists, is non-empty
        // and its text occurs in the arguments, it prints a padded message and exits 5; otherwise
        // it exits 0.
        write(dir / "bin/systemctl",
              "#!/bin/sh\n"
              "echo \"$*\" >> \"" +
                  (dir / "calls").string() +
                  "\"\n"
                  "case \"$*\" in *\"$(cat \"" +
                  (dir / "fail-on").string() +
                  "\" 2>/dev/null)\"*)\n"
                  "  [ -s \"" +
                  (dir / "fail-on").string() +
                  "\" ] && { echo '  Failed: no such unit.  ' >&2; exit 5; } ;;\n"
                  "esac\n"
                  "exit 0\n",
              std::filesystem::perms(0755));
        // /usr/bin and /bin stay on PATH so the script can still find sh and cat.
        env.set("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
    }
    std::string calls() { return read(dir / "calls"); }

    testkit::TempDir dir;
    testkit::EnvOverride env;
    // The unit and autostart folders live in the temporary folder and do not exist until something
    // writes into them.
    SystemdServices manager{dir / "units", dir / "autostart"};
};

TEST_F(FakeSystemctl, InstallUnitWritesThenReloadsEnablesAndRestarts) {
    ASSERT_TRUE(manager.install_unit(gate_unit("/d")).has_value());
    // The file on disk equals unit_file's text, and reload, enable and restart follow in that
    // order.
    EXPECT_EQ(read(dir / "units/com.velisto.corvane.gate.service"), *services::unit_file(gate_unit("/d")));
    EXPECT_EQ(calls(),
              "--user daemon-reload\n"
              "--user enable com.velisto.corvane.gate.service\n"
              "--user restart com.velisto.corvane.gate.service\n");
}

TEST_F(FakeSystemctl, InstallUnitStopsAtTheFirstFailure) {
    write(dir / "fail-on", "enable");
    auto installed = manager.install_unit(gate_unit("/d"));
    ASSERT_FALSE(installed.has_value());
    // The error text is the command line, a colon and systemctl's stderr with surrounding spaces
    // trimmed.
    EXPECT_EQ(installed.error().text(),
              "systemctl --user enable com.velisto.corvane.gate.service: Failed: no such unit.");
    // Once enable fails, restart is never run, and the unit file written before it stays on disk.
    EXPECT_EQ(calls(), "--user daemon-reload\n--user enable com.velisto.corvane.gate.service\n");
    EXPECT_TRUE(std::filesystem::exists(dir / "units/com.velisto.corvane.gate.service"));
}

TEST_F(FakeSystemctl, ARefusedUnitWritesNothingAndRunsNothing) {
    // unit_file is checked before any folder is created or any systemctl call is made.
    ASSERT_FALSE(manager.install_unit(gate_unit("/d\n")).has_value());
    EXPECT_FALSE(std::filesystem::exists(dir / "units"));
    EXPECT_EQ(calls(), "");
}

TEST_F(FakeSystemctl, RestartReportsSystemctlsOwnMessage) {
    write(dir / "fail-on", "restart");
    auto restarted = services::restart_unit("x.gate");
    ASSERT_FALSE(restarted.has_value());
    EXPECT_EQ(restarted.error().text(), "systemctl --user restart x.gate.service: Failed: no such unit.");
    // The member restart and the free restart_unit report the same text.
    EXPECT_EQ(manager.restart("x.gate").error().text(), restarted.error().text());
    std::filesystem::remove(dir / "fail-on");
    EXPECT_TRUE(services::restart_unit("x.gate").has_value());
}

TEST_F(FakeSystemctl, IsActiveIsTheExitStatus) {
    EXPECT_TRUE(manager.is_active("x.gate"));
    // is_active passes --quiet and turns the exit status into the result.
    EXPECT_EQ(calls(), "--user is-active --quiet x.gate.service\n");
    write(dir / "fail-on", "is-active");
    EXPECT_FALSE(manager.is_active("x.gate"));
}

TEST_F(FakeSystemctl, RemoveOfMissingFilesRunsNothing) {
    EXPECT_TRUE(manager.remove("x.gate").has_value());
    EXPECT_TRUE(manager.remove("x.app").has_value());
    // With no unit file and no desktop entry, remove succeeds without calling systemctl.
    EXPECT_EQ(calls(), "");
}

TEST_F(FakeSystemctl, RemoveDisablesDeletesAndReloads) {
    ASSERT_TRUE(manager.install_unit(gate_unit("/d")).has_value());
    std::filesystem::remove(dir / "calls");
    write(dir / "fail-on", "disable");  // its result is ignored
    ASSERT_TRUE(manager.remove("com.velisto.corvane.gate").has_value());
    EXPECT_FALSE(std::filesystem::exists(dir / "units/com.velisto.corvane.gate.service"));
    // remove runs disable --now, deletes the file, then reloads, and carries on past a failed
    // disable.
    EXPECT_EQ(calls(), "--user disable --now com.velisto.corvane.gate.service\n--user daemon-reload\n");
}

TEST_F(FakeSystemctl, AutostartEntryComesAndGoes) {
    EXPECT_FALSE(manager.autostart_exists("x.app"));
    ASSERT_TRUE(manager.install_autostart("x.app", "/opt/c/corvane-desktop").has_value());
    EXPECT_EQ(read(dir / "autostart/x.app.desktop"), *services::autostart_entry("x.app", "/opt/c/corvane-desktop"));
    EXPECT_TRUE(manager.autostart_exists("x.app"));
    ASSERT_TRUE(manager.remove("x.app").has_value());
    EXPECT_FALSE(manager.autostart_exists("x.app"));
    // Autostart entries involve no systemctl call at all.
    EXPECT_EQ(calls(), "");
}

TEST_F(FakeSystemctl, ADanglingAutostartLinkDoesNotCount) {
    std::filesystem::create_directories(dir / "autostart");
    std::filesystem::create_symlink(dir / "nowhere", dir / "autostart/x.app.desktop");
    // The link's target is followed, so a dangling link counts as no entry.
    EXPECT_FALSE(manager.autostart_exists("x.app"));
}

// Failures of the files themselves are the system's own words: callers put them into
// their sentences ("Couldn't remove the helper: " + this text).
TEST_F(FakeSystemctl, AnUnwritableFolderIsAnError) {
    // A plain file where the units folder should be makes the write fail with ENOTDIR's text.
    write(dir / "units", "a file where the folder should be");
    auto installed = manager.install_unit(gate_unit("/d"));
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error().text(), os_error_text(ENOTDIR));
}

TEST_F(FakeSystemctl, FileFailuresAreTheSystemsText) {
    // A non-empty directory at the unit file's path can't be replaced, so install fails with
    // EISDIR's text.
    std::filesystem::create_directories(dir / "units/com.velisto.corvane.gate.service/in-the-way");
    auto installed = manager.install_unit(gate_unit("/d"));
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error().text(), os_error_text(EISDIR));

    std::filesystem::create_directories(dir / "autostart/x.app.desktop/in-the-way");
    auto removed = manager.remove("x.app");
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error().text(), os_error_text(EISDIR));
}

TEST(Systemctl, MissingProgram) {
    testkit::TempDir empty;
    testkit::EnvOverride env;
    env.set("PATH", empty.path().string());
    SystemdServices manager(empty / "u", empty / "a");
    // When systemctl can't be started, is_active reports false rather than an error.
    EXPECT_FALSE(manager.is_active("x.gate"));
    auto ran = services::systemctl({"daemon-reload"});
    ASSERT_FALSE(ran.has_value());
    // The error is only the system's text for ENOENT, without the command line.
    EXPECT_EQ(ran.error().text(), "No such file or directory");
}

}  // namespace
}  // namespace corvane
