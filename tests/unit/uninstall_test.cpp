/*
 * Unit tests for the uninstall module: the whole removal (uninstall_all), start over
 * (remove_computer), the folder check deletable_data_dir, finish_cut_short and main. A Computer
 * fixture builds a set-up machine: fake account and services that log each call into one shared
 * Journal, in-memory secrets, a State with ids, and a filled data folder. calls() returns only the
 * journal entries made after setup. Tests compare the user-facing lines, the Leftovers record, the
 * ordered journal and the file system afterwards. Folder tests build real files, links, bind
 * mounts and descriptor limits in temp folders and check that nothing outside Corvane's folder is
 * deleted.
 */
#include "uninstall.hpp"

#include "archives.hpp"
#include "core_fakes.hpp"
#include "parts.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using fakes::FakeAccount;
using fakes::FakeServices;
using fakes::Journal;
using fakes::MemorySecrets;

using testkit::write;

// Label prefix put in CORVANE_LABEL_PREFIX. Expected journal entries such as "remove
// test.remove.connector" are this prefix plus a unit suffix, so the removal must read it from the
// environment.
constexpr char kPrefix[] = "test.remove";
// A short StopWait, passed to every removal here, so that the test where a unit never stops still
// ends quickly.
const uninstall::StopWait kQuickWait{std::chrono::milliseconds(50), std::chrono::milliseconds(1)};

// A computer that went through setup: units, address, secrets and a full data folder.
struct Computer {
    // account and services take the journal by reference and secrets takes its address, so calls
    // on all three land in one ordered log. That single log is what lets the tests check order
    // across fakes.
    Computer() : account(journal), services(journal), secrets(&journal) {
        // Set before any removal runs, since unit labels are built from it.
        env.set("CORVANE_LABEL_PREFIX", kPrefix);
        state.device_id = "d-1";
        state.computer_id = "c-1";
        state.hostname = "blue-fox.corvane.example";
        // Each secret gets "value of <name>". platform-token is then overwritten with "tok", the
        // token that the expected account calls carry ("delete_computer tok c-1").
        for (const char* name : {"platform-token", "tunnel-token", "engine-password", "control-key", "agent-api-key"}) {
            (void)secrets.set(name, std::string("value of ") + name);
        }
        (void)secrets.set("platform-token", "tok");
        // The records that start over deletes (engine/auth.db, phones.json, gate.json), the
        // records and parts it keeps, and nested parts that need recursive deletion.
        for (const char* file : {"state.json", "secrets.json", "gate.json", "phones.json", "engine/auth.db",
                                 "engine/node_modules/@cloudcli-ai/cloudcli/package.json", "bin/corvane",
                                 "logs/gate.log", "runtime/node/bin/node", "connector/cloudflared"}) {
            write(data / file, "x");
        }
        // Remembers the journal size after setup, so whatever setup logged is left out of calls().
        journal_start = journal.entries().size();
    }

    // Copies the whole journal and returns the part from journal_start on, in call order.
    std::vector<std::string> calls() const {
        auto all = journal.entries();
        return {all.begin() + static_cast<std::ptrdiff_t>(journal_start), all.end()};
    }

    // Start over; only the user-facing lines are kept.
    std::vector<std::string> remove_computer() {
        return uninstall::remove_computer(account, services, secrets, state, data, kQuickWait).lines;
    }
    // uninstall_all() gives just the lines. removal() gives the whole Removal, both lines and
    // Leftovers.
    std::vector<std::string> uninstall_all() { return removal().lines; }
    uninstall::Removal removal() {
        return uninstall::uninstall_all(account, services, secrets, state, data, kQuickWait);
    }

    // Members are built in declaration order, so dir comes before data (data is built from it) and
    // journal before the three fakes that take it.
    testkit::TempDir dir;
    testkit::EnvOverride env;
    fs::path data = dir / "corvane";
    Journal journal;
    FakeAccount account;
    FakeServices services;
    MemorySecrets secrets;
    State state;
    // Index into the journal entries where the test's own calls begin.
    std::size_t journal_start = 0;
};

TEST(UninstallAll, RemovesAFullySetUpComputerInOrder) {
    Computer c;
    // left is the Leftovers record; nothing() holds when no step failed.
    const auto [lines, left] = c.removal();
    EXPECT_TRUE(left.nothing());
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Removed the connector",
                         "Removed the helper",
                         "Removed the engine",
                         "Removed the login item",
                         "Removed this computer's address",
                         "Signed this computer out",
                         "Deleted Corvane's folder",
                     }));
    // Order: all units removed, then the address deleted with the token, then each unit polled
    // once (the default fake reports it stopped), then the unit secrets forgotten, then the device
    // deleted. platform-token is forgotten only after delete_device has used it.
    EXPECT_EQ(c.calls(), (std::vector<std::string>{
                             "remove test.remove.connector",
                             "remove test.remove.gate",
                             "remove test.remove.engine",
                             "remove test.remove.app",
                             "delete_computer tok c-1",
                             "active? test.remove.connector",
                             "active? test.remove.gate",
                             "active? test.remove.engine",
                             "forget tunnel-token",
                             "forget engine-password",
                             "forget control-key",
                             "delete_device tok d-1",
                             "forget platform-token",
                             "forget agent-api-key",
                         }));
    // The data folder goes but its parent, the test's temp folder, stays.
    EXPECT_FALSE(fs::exists(c.data));
    EXPECT_TRUE(fs::exists(c.dir.path()));
}

TEST(RemoveComputer, DeletesTheGatesRecordsAndKeepsTheRest) {
    Computer c;
    // Copy used to prove start over leaves State untouched.
    const State before = c.state;
    const auto lines = c.remove_computer();
    // Five lines: no sign-out line and no folder line, because start over does neither.
    EXPECT_EQ(lines, (std::vector<std::string>{"Removed the connector", "Removed the helper", "Removed the engine",
                                               "Removed the login item", "Removed this computer's address"}));
    // Only the gate's records go. The engine folder keeps node_modules and loses auth.db.
    for (const char* gone : {"engine/auth.db", "phones.json", "gate.json"})
        EXPECT_FALSE(fs::exists(c.data / gone)) << gone;
    for (const char* kept : {"state.json", "secrets.json", "bin/corvane", "logs/gate.log", "engine/node_modules"}) {
        EXPECT_TRUE(fs::exists(c.data / kept)) << kept;
    }
    // State, platform-token and agent-api-key survive. The three unit secrets are forgotten, as in
    // the whole removal.
    EXPECT_EQ(c.state, before);
    EXPECT_EQ(c.secrets.get("platform-token"), "tok");
    EXPECT_TRUE(c.secrets.get("agent-api-key").has_value());
    for (const char* name : {"tunnel-token", "engine-password", "control-key"})
        EXPECT_FALSE(c.secrets.get(name)) << name;
}

// The records go through the data folder's descriptor: a link inside it (an engine folder
// pointed at the person's own install of the engine, a record that is a link) is never
// followed, by start over (remove_computer alone) as by the whole removal.
TEST(RemoveComputer, NothingBehindALinkInsideTheFolderIsDeleted) {
    // Each case swaps one data-folder entry for a link to something outside it.
    struct Case {
        const char* what;
        const char* link;    // in the data folder
        const char* target;  // outside it, relative to the test's folder
        const char* kept;    // what must stay outside
    };
    const std::vector<Case> cases = {
        {"the engine folder", "engine", "own-engine", "own-engine/auth.db"},
        {"the phones record", "phones.json", "own-phones.json", "own-phones.json"},
        {"the gate record", "gate.json", "own-gate.json", "own-gate.json"},
    };
    // Runs every case twice: once as start over, once as the whole removal.
    for (const bool whole : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (whole ? ", whole removal" : ", start over"));
            Computer computer;
            write(computer.dir / c.kept, "the person's own");
            // Removes what setup wrote at that name, so the link can take its place; for the
            // engine case that is a whole folder.
            fs::remove_all(computer.data / c.link);
            fs::create_symlink(computer.dir / c.target, computer.data / c.link);
            if (whole) {
                // The whole removal still reports the folder deleted; only the link, not its
                // target, goes.
                EXPECT_EQ(computer.uninstall_all().back(), "Deleted Corvane's folder");
            } else {
                (void)computer.remove_computer();
            }
            // The target's content must be unchanged in both modes.
            EXPECT_EQ(testkit::read(computer.dir / c.kept), "the person's own");
        }
    }
}

TEST(UninstallAll, FailuresBecomeLinesAndRemovalGoesOn) {
    Computer c;
    // refuse_remove maps a label to an error text. The gate unit is "the helper" in the lines, and
    // its text is quoted verbatim after "Couldn't remove the helper: ".
    c.services.refuse_remove["test.remove.gate"] = "systemctl --user disable --now test.remove.gate.service: denied";
    // Each answers list gives the fake account's reply to its call. Here the address deletion
    // can't reach the platform and the sign-out finds the token rejected.
    c.account.delete_computer_answers = {std::unexpected(platform::unreachable("no route"))};
    c.account.delete_device_answers = {std::unexpected(platform::signed_out())};
    const auto [lines, left] = c.removal();
    // Account errors turn into user messages in the lines, while Leftovers below keeps the error
    // values themselves.
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  "Removed the connector",
                  "Couldn't remove the helper: systemctl --user disable --now test.remove.gate.service: denied",
                  "Removed the engine",
                  "Removed the login item",
                  "Couldn't remove this computer's address: Can't reach Corvane. Check your internet connection.",
                  "Couldn't sign this computer out: You're signed out. Sign in again.",
                  "Deleted Corvane's folder",
              }));
    // Earlier failures don't stop the folder deletion.
    EXPECT_FALSE(fs::exists(c.data));

    // The same failures, as the record of what is left.
    uninstall::Leftovers expected;
    // Unit failures are keyed by the item name ("helper"), not the label, with the raw text.
    expected.services = {{"helper", "systemctl --user disable --now test.remove.gate.service: denied"}};
    expected.address = platform::unreachable("no route");
    expected.sign_in = platform::signed_out();
    EXPECT_EQ(left, expected);
}

TEST(UninstallAll, SkipsTheAccountWithoutATokenOrAnId) {
    struct Case {
        std::string what;
        bool token;
        bool computer_id;
        bool device_id;
        std::vector<std::string> account_lines;
    };
    // With no token neither account line appears. With a token but one id missing, only the other
    // id's call runs and reports.
    const Case cases[] = {
        {"no token", false, true, true, {}},
        {"no computer id", true, false, true, {"Signed this computer out"}},
        {"no device id", true, true, false, {"Removed this computer's address"}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Computer c;
        if (!k.token) c.secrets.remove("platform-token");
        if (!k.computer_id) c.state.computer_id.reset();
        if (!k.device_id) c.state.device_id.reset();
        const auto [lines, left] = c.removal();
        // Skipped account steps don't count as leftovers.
        EXPECT_TRUE(left.nothing()) << "a step skipped is no step that failed";
        // Four unit lines, then the account lines, then the folder line. For "no computer id" that
        // is 4 + 1 + 1 = 6 = 5 + 1.
        ASSERT_EQ(lines.size(), 5 + k.account_lines.size());
        // lines[4] up to but not including the last line are the account lines.
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 4, lines.end() - 1), k.account_lines);
        EXPECT_EQ(lines.back(), "Deleted Corvane's folder");
        // With no token no delete_ call may reach the account at all.
        for (const auto& call : c.calls()) EXPECT_FALSE(call.starts_with("delete_") && !k.token) << call;
    }
}

TEST(UninstallAll, ASecondRunFindsNothing) {
    Computer c;
    (void)c.uninstall_all();
    // What a second run sees: no folder, so no State and no secrets.
    MemorySecrets empty;
    // The same fakes, but empty secrets and a default State, since the folder is gone. The four
    // unit lines still read "Removed", and no account or folder line appears at all.
    const auto lines = uninstall::uninstall_all(c.account, c.services, empty, State{}, c.data, kQuickWait).lines;
    EXPECT_EQ(lines, (std::vector<std::string>{"Removed the connector", "Removed the helper", "Removed the engine",
                                               "Removed the login item"}));
}

TEST(RemoveComputer, WaitsForTheServicesToStopButNotForever) {
    Computer c;
    // The gate stops after it was seen running twice; the connector never runs.
    int gate_asks = 0;
    // The gate reports running on the first two asks and stopped after that. Every other unit
    // reports stopped.
    c.services.active = [&](std::string_view label) { return label == "test.remove.gate" && ++gate_asks <= 2; };
    (void)c.remove_computer();
    const auto calls = c.calls();
    // Skips the first five entries (four removes and delete_computer) and takes the next seven
    // polls.
    const std::vector<std::string> asks(calls.begin() + 5, calls.begin() + 12);
    // Each round asks the units in order until one still runs, then waits and starts again from
    // the first. Rounds 1 and 2 stop at the gate; round 3 passes it and asks the engine once.
    EXPECT_EQ(asks, (std::vector<std::string>{
                        "active? test.remove.connector",
                        "active? test.remove.gate",  //
                        "active? test.remove.connector",
                        "active? test.remove.gate",  //
                        "active? test.remove.connector",
                        "active? test.remove.gate",
                        "active? test.remove.engine",
                    }));

    // A unit that never stops holds removal up only until the wait is over.
    Computer stuck;
    // Every unit always reports running, so removal must give up once the wait ends.
    stuck.services.active = [](std::string_view) { return true; };
    // It still finishes: five lines, the gate's record deleted and its secret forgotten.
    const auto lines = stuck.remove_computer();
    EXPECT_EQ(lines.size(), 5u);
    EXPECT_FALSE(fs::exists(stuck.data / "gate.json"));
    EXPECT_FALSE(stuck.secrets.get("control-key"));
}

// ---- The data folder, and folders that are not it ---------------------------------------

TEST(DataFolder, DangerousFoldersAreRefusedWithNothingDeleted) {
    testkit::TempDir root;
    // HOME points into the temp folder, so the home-folder rules are tested without touching a
    // real home.
    const fs::path home = root / "home/ana";
    testkit::EnvOverride env;
    // With the XDG variables unset, the shared folders are ~/.local/share and ~/.config.
    env.set("HOME", home.string()).set("CORVANE_LABEL_PREFIX", kPrefix).unset("XDG_DATA_HOME").unset("XDG_CONFIG_HOME");
    write(home / "notes.txt", "mine");
    write(home / ".local/share/other-app/data", "theirs");
    write(home / ".config/app.conf", "theirs");
    write(root / "projects/notes.txt", "mine");
    write(root / "projects/bin/tool", "mine");
    // A link to home, to check that a folder is judged by where it resolves.
    fs::create_symlink(home, root / "link-to-home");

    struct Case {
        fs::path folder;
        std::string reason;
    };
    // A trailing slash, "..", and a link all resolve to home, and the reason names home. Parents
    // of home are refused as holding it. The projects folder holds a file Corvane didn't make, and
    // the reason names one such file.
    const Case cases[] = {
        {home, home.string() + " is your home folder"},
        {home / "", home.string() + " is your home folder"},
        {home / "../ana/.", home.string() + " is your home folder"},
        {root / "home", (root / "home").string() + " holds your home folder"},
        {root.path(), root.path().string() + " holds your home folder"},
        {home / ".local/share", (home / ".local/share").string() + " is a shared folder in your home folder"},
        {home / ".config", (home / ".config").string() + " is a shared folder in your home folder"},
        {root / "link-to-home", home.string() + " is your home folder"},
        {root / "projects", (root / "projects").string() + " holds files that Corvane didn't make (such as notes.txt)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder.string());
        Journal journal;
        FakeAccount account(journal);
        FakeServices services(journal);
        MemorySecrets secrets;
        // Fresh fakes and a default State for each run, so no account calls happen.
        const auto [lines, left] = uninstall::uninstall_all(account, services, secrets, State{}, c.folder, kQuickWait);
        // Four unit lines plus the refusal line.
        ASSERT_EQ(lines.size(), 5u);
        EXPECT_EQ(lines.back(), "Couldn't delete Corvane's folder: " + c.reason + ", so nothing was deleted.");
        ASSERT_TRUE(left.folder);
        // where keeps the folder as given, even the link, while the reason names the resolved
        // home.
        EXPECT_EQ(left.folder->where, c.folder);
        // The Leftovers reason ends with the same ", so nothing was deleted." as the line.
        EXPECT_EQ(left.folder->why, c.reason + ", so nothing was deleted.");
    }
    // After every refusal, all the person's files and the link are still there.
    EXPECT_TRUE(fs::exists(home / "notes.txt"));
    EXPECT_TRUE(fs::exists(home / ".local/share/other-app/data"));
    EXPECT_TRUE(fs::exists(home / ".config/app.conf"));
    EXPECT_TRUE(fs::exists(root / "projects/bin/tool"));
    EXPECT_TRUE(fs::is_symlink(root / "link-to-home"));
}

TEST(DataFolder, PathsThatNameNoFolderOfCorvanesAreRefused) {
    testkit::EnvOverride env;
    // The check works on the path alone; this home need not exist.
    env.set("HOME", "/home/ana-test-user");
    struct Case {
        fs::path folder;
        std::string error;
    };
    // The empty path and a relative name each have their own text. "//" is shown as written,
    // "/usr/../" is shown as "/", and "/etc/" loses its trailing slash in the message.
    const Case cases[] = {
        {"", "no folder was named, so nothing was deleted."},
        {"corvane", "\"corvane\" isn't a full path, so nothing was deleted."},
        {"/", "/ is the root of the file system, so nothing was deleted."},
        {"//", "// is the root of the file system, so nothing was deleted."},
        {"/usr/../", "/ is the root of the file system, so nothing was deleted."},
        {"/home", "/home holds your home folder, so nothing was deleted."},
        {"/usr", "/usr is a system folder, so nothing was deleted."},
        {"/etc/", "/etc is a system folder, so nothing was deleted."},
        {"/usr/local", "/usr/local is a system folder, so nothing was deleted."},
        {"/var/lib", "/var/lib is a system folder, so nothing was deleted."},
        {"/tmp", "/tmp is a system folder, so nothing was deleted."},
    };
    for (const auto& c : cases) {
        // A refusal arrives as an error whose text() is the full sentence.
        auto checked = uninstall::deletable_data_dir(c.folder);
        ASSERT_FALSE(checked.has_value()) << c.folder;
        EXPECT_EQ(checked.error().text(), c.error) << c.folder;
    }
}

TEST(DataFolder, CorvanesOwnFoldersAreDeletedEvenWhenPartial) {
    struct Case {
        std::string what;
        std::vector<std::string> files;
    };
    // An empty folder, one with only parts and logs, and one with a record beside the person's own
    // files all pass the check.
    const Case cases[] = {
        {"empty", {}},
        {"only parts and logs",
         {"bin/corvane", "logs/engine.log", "runtime/node/bin/node", ".downloads/node", "parts.lock", "setup.lock",
          ".connector.staging/x", "state.json.damaged"}},
        {"records and something of the person's", {"state.json", "notes.txt"}},
        {"secrets alone and something else", {"secrets.json", "secrets.json.lock", "photo.jpg"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testkit::TempDir dir;
        const fs::path data = dir / "corvane";
        fs::create_directories(data);
        for (const auto& file : c.files) write(data / file, "x");
        // Checks the folder before running the whole removal on it.
        EXPECT_TRUE(uninstall::deletable_data_dir(data).has_value());
        Journal journal;
        FakeAccount account(journal);
        FakeServices services(journal);
        MemorySecrets secrets;
        const auto lines = uninstall::uninstall_all(account, services, secrets, State{}, data, kQuickWait).lines;
        EXPECT_EQ(lines.back(), "Deleted Corvane's folder");
        EXPECT_FALSE(fs::exists(data));
    }
}

// The deepest tree that a part may unpack goes with the rest, even when the process has
// fewer descriptors left than the tree has folders.
TEST(DataFolder, TheDeepestPartIsDeletedWithFewDescriptors) {
    testkit::TempDir dir;
    const fs::path data = dir / "corvane";
    write(data / "state.json", "{}");
    const fs::path node = data / "runtime/node";
    const fs::path archive = dir / "part.tar.gz";
    // One archive entry at the deepest name a part may have under runtime/node.
    testkit::write_archive(archive, {testkit::ArchiveEntry::file(testkit::deepest_name(node), "x")});
    // Unpacks through the parts module, as a real install would.
    ASSERT_TRUE(parts::unpack(parts::Download{"1", "u", "", std::nullopt}, archive, node, node, false).has_value());
    Journal journal;
    FakeAccount account(journal);
    FakeServices services(journal);
    MemorySecrets secrets;
    std::vector<std::string> lines;
    {
        // Lowers the descriptor limit only inside this block; the scope ends before the checks
        // run.
        const testkit::DescriptorLimit few(256);
        lines = uninstall::uninstall_all(account, services, secrets, State{}, data, kQuickWait).lines;
    }
    EXPECT_EQ(lines.back(), "Deleted Corvane's folder");
    EXPECT_FALSE(fs::exists(data));
}

TEST(DataFolder, LinksAreDeletedNotFollowed) {
    testkit::TempDir dir;
    testkit::EnvOverride env;
    env.set("CORVANE_LABEL_PREFIX", kPrefix);
    write(dir / "outside/precious.txt", "keep me");
    write(dir / "real/state.json", "{}");
    write(dir / "data/state.json", "{}");
    write(dir / "data/logs/gate.log", "x");
    // A link to a folder inside logs and a link to a file at the top of the data folder.
    fs::create_symlink(dir / "outside", dir / "data/logs/outside-folder");
    fs::create_symlink(dir / "outside/precious.txt", dir / "data/bin-link");
    // A second data folder that is itself a link to a real one.
    fs::create_symlink(dir / "real", dir / "linked-data");

    Journal journal;
    FakeAccount account(journal);
    FakeServices services(journal);
    MemorySecrets secrets;
    auto lines = uninstall::uninstall_all(account, services, secrets, State{}, dir / "data", kQuickWait).lines;
    EXPECT_EQ(lines.back(), "Deleted Corvane's folder");
    // The data folder is gone, but the file behind its inner links stays.
    EXPECT_FALSE(fs::exists(dir / "data"));
    EXPECT_TRUE(fs::exists(dir / "outside/precious.txt"));

    // A data folder that is a link: the link goes, the folder it points to stays, and the
    // removal says so and where.
    const auto [link_lines, left] =
        uninstall::uninstall_all(account, services, secrets, State{}, dir / "linked-data", kQuickWait);
    // Here where is the link's target, not the link, and the reason says the files remain there.
    const std::string why = (dir / "linked-data").string() + " was a link to " + (dir / "real").string() +
                            ", so only the link was deleted: Corvane's files are still in " + (dir / "real").string();
    EXPECT_EQ(link_lines.back(), "Couldn't delete Corvane's folder: " + why);
    EXPECT_EQ(left.folder, (uninstall::Leftovers::Folder{dir / "real", why}));
    // symlink_status looks at the link itself, so this shows the link is gone, not just its
    // target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "linked-data")));
    EXPECT_TRUE(fs::exists(dir / "real/state.json"));
}

// A projects folder bind-mounted into the data folder (the same file system): its files
// live outside, so the removal goes round it and says it couldn't delete everything.
TEST(DataFolder, AFolderBindMountedInsideKeepsItsFiles) {
    testkit::TempDir dir;
    testkit::EnvOverride env;
    env.set("CORVANE_LABEL_PREFIX", kPrefix);
    write(dir / "projects/site/index.html", "keep me");
    write(dir / "data/state.json", "{}");
    fs::create_directories(dir / "data/projects");
    // The lambda runs while the projects folder is mounted inside the data folder.
    testkit::bind_mounted(dir / "projects", dir / "data/projects", [&] {
        Journal journal;
        FakeAccount account(journal);
        FakeServices services(journal);
        MemorySecrets secrets;
        const auto [lines, left] =
            uninstall::uninstall_all(account, services, secrets, State{}, dir / "data", kQuickWait);
        // Only the raw OS text for EXDEV is shown, with no "nothing was deleted", since state.json
        // did go.
        EXPECT_EQ(lines.back(), "Couldn't delete Corvane's folder: " + os_error_text(EXDEV));
        EXPECT_EQ(left.folder, (uninstall::Leftovers::Folder{dir / "data", os_error_text(EXDEV)}));
        EXPECT_FALSE(fs::exists(dir / "data/state.json"));
        EXPECT_EQ(testkit::read(dir / "data/projects/site/index.html"), "keep me");
    });
    // After the mount ends, the projects file is still in place.
    EXPECT_EQ(testkit::read(dir / "projects/site/index.html"), "keep me");
}

TEST(DataFolder, AFileWhereTheFolderIsNamedIsLeftAlone) {
    testkit::TempDir dir;
    write(dir / "a-file", "x");
    Journal journal;
    FakeAccount account(journal);
    FakeServices services(journal);
    MemorySecrets secrets;
    const auto lines = uninstall::uninstall_all(account, services, secrets, State{}, dir / "a-file", kQuickWait).lines;
    // A file at the folder's path is refused with the ENOTDIR text and touched not at all.
    EXPECT_EQ(lines.back(),
              "Couldn't delete Corvane's folder: " + os_error_text(ENOTDIR) + ", so nothing was deleted.");
    EXPECT_TRUE(fs::exists(dir / "a-file"));
}

// A removal killed while it deleted left the rest beside the data folder, out of every
// program's way: the next start (or the next removal) finishes it and says so, and leaves
// what isn't Corvane's.
TEST(DataFolder, WhatARemovalCutShortLeftIsFinished) {
    testkit::TempDir dir;
    const fs::path data = dir / "corvane";
    // Holding place beside the data folder, where a removal that was cut short left its files.
    const fs::path place = dir / ".corvane.removing";
    // With no holding place there is nothing to finish, so the result is nullopt.
    EXPECT_EQ(uninstall::finish_cut_short(data), std::nullopt);
    write(place / "engine/node_modules/a/index.js", "x");
    write(place / "state.json", "{}");
    // Contents that look like Corvane's are deleted, and the message names the holding place.
    EXPECT_EQ(uninstall::finish_cut_short(data),
              "Finished deleting Corvane's folder, which a removal cut short left in " + place.string());
    EXPECT_FALSE(fs::exists(place));

    // A file of the person's makes it refuse and keep that file.
    write(place / "notes.txt", "the person's own");
    const auto refused = uninstall::finish_cut_short(data);
    ASSERT_TRUE(refused.has_value());
    EXPECT_TRUE(refused->starts_with("Couldn't finish deleting Corvane's folder")) << *refused;
    EXPECT_EQ(testkit::read(place / "notes.txt"), "the person's own");
}

TEST(UninstallMain, PrintsEveryLine) {
    testkit::TempDir dir;
    testkit::EnvOverride env;
    const fs::path data = dir / "corvane";
    write(data / "bin/corvane", "x");
    // Every setting main reads points into the temp folder or at a local address, so the run
    // touches nothing real.
    env.set("CORVANE_DATA_DIR", data.string())
        .set("XDG_CONFIG_HOME", (dir / "config").string())
        .set("CORVANE_LABEL_PREFIX", kPrefix)
        .set("CORVANE_API", "http://127.0.0.1:9/api");
    testing::internal::CaptureStdout();
    uninstall::main();
    const std::string out = testing::internal::GetCapturedStdout();
    std::vector<std::string> lines;
    // Splits stdout into lines; each line must end with a newline.
    for (std::size_t start = 0; start < out.size();) {
        const std::size_t end = out.find('\n', start);
        ASSERT_NE(end, std::string::npos) << out;
        lines.push_back(out.substr(start, end - start));
        start = end + 1;
    }
    // Four unit lines and the folder line. The data folder holds no state or token, so no account
    // line appears.
    ASSERT_EQ(lines.size(), 5u) << out;
    const char* items[] = {"connector", "helper", "engine", "login item"};
    // The real services may refuse, so either the removed or the couldn't-remove form counts for
    // each item.
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_TRUE(lines[i] == std::string("Removed the ") + items[i] ||
                    lines[i].starts_with(std::string("Couldn't remove the ") + items[i] + ": "))
            << lines[i];
    }
    EXPECT_EQ(lines[4], "Deleted Corvane's folder");
    EXPECT_FALSE(fs::exists(data));
}

}  // namespace
}  // namespace corvane
