/*
 * Tests the parts module in four areas. The first is reading the manifest of pinned downloads for
 * each platform key. The second is reading which versions are installed in a data folder and which
 * parts differ from the pins. The third is the texts of install errors and digest comparison. The
 * last is unpacking archives into a target folder. The Installed fixture writes shell scripts at
 * the binary paths and package.json files under the engine folder, then asks the module what it
 * reads back. The Unpack fixture builds an archive with the testkit and calls parts::unpack, then
 * checks files, modes, links and refusals below the target. Every looping case removes the target
 * afterwards, so the next case starts from an empty folder.
 */
#include "archives.hpp"
#include "bytes.hpp"
#include "fsutil.hpp"
#include "json_util.hpp"
#include "parts.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <fstream>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testkit::ArchiveEntry;

using testkit::write;

using testkit::read;

// Uses lstat so a symbolic link reports its own mode, not its target's. Masking with 07777 keeps
// the permission, set-id and sticky bits and drops the file-type bits. If lstat fails, the
// expectation records it and the zeroed struct yields 0.
mode_t mode_of(const fs::path& file) {
    struct stat st {};
    EXPECT_EQ(::lstat(file.c_str(), &st), 0) << file;
    return st.st_mode & 07777;
}

// ---- The manifest -------------------------------------------------------------------

TEST(Manifest, EveryPlatformEntryIsPinned) {
    // One expected result per platform key. The git flag is true only for the key whose entry
    // carries a git download, and an empty kind means the manifest gives none for that download.
    struct Case {
        std::string key;
        std::string node_url;
        std::optional<std::string> node_kind;
        std::string connector_url;
        std::optional<std::string> connector_kind;
        bool git;
    };
    // Both prefixes are shared by every platform. Each case appends its own suffix, so a change of
    // pinned version must be made here and in the expected version checks below.
    const std::string node = "https://nodejs.org/dist/v24.22.1/node-v24.22.1-";
    const std::string connector = "https://github.com/cloudflare/cloudflared/releases/download/2026.10.5/cloudflared-";
    const Case cases[] = {
        {"macos-arm64", node + "darwin-arm64.tar.gz", std::nullopt, connector + "darwin-arm64.tgz", std::nullopt,
         false},
        {"windows-x64", node + "win-x64.zip", "zip", connector + "windows-amd64.exe", "exe", true},
        {"linux-x64", node + "linux-x64.tar.gz", std::nullopt, connector + "linux-amd64", "exe", false},
        {"linux-arm64", node + "linux-arm64.tar.gz", std::nullopt, connector + "linux-arm64", "exe", false},
    };
    for (const auto& c : cases) {
        // Every key is parsed from the same embedded document. The result is either the platform's
        // parts or an error whose text() explains the fault.
        auto parts = parts::parse_manifest(parts::manifest_document(), c.key);
        ASSERT_TRUE(parts.has_value()) << parts.error().text();
        EXPECT_EQ(parts->node.version, "v24.22.1");
        EXPECT_EQ(parts->node.url, c.node_url);
        EXPECT_EQ(parts->node.kind, c.node_kind);
        EXPECT_EQ(parts->connector.version, "2026.10.5");
        EXPECT_EQ(parts->connector.url, c.connector_url);
        EXPECT_EQ(parts->connector.kind, c.connector_kind);
        EXPECT_EQ(parts->engine.name, "@cloudcli-ai/cloudcli");
        EXPECT_EQ(parts->engine.version, "1.37.5");
        EXPECT_EQ(parts->viewer.name, "@novnc/novnc");
        EXPECT_EQ(parts->viewer.version, "1.7.0");
        ASSERT_EQ(parts->git.has_value(), c.git) << c.key;
        if (c.git) {
            EXPECT_EQ(parts->git->version, "2.56.0.windows.4");
            EXPECT_EQ(parts->git->url,
                      "https://github.com/git-for-windows/git/releases/download/v2.56.0.windows.4/"
                      "PortableGit-2.56.0.4-64-bit.7z.exe");
            EXPECT_EQ(parts->git->kind, "sfx");
        }
        // Only the node and connector downloads are checked for digest shape: 64 characters, the
        // hex length of a SHA-256 digest, and all of them lowercase hex. find_first_not_of returns
        // npos only when every character is in the set, so an uppercase letter fails.
        for (const auto* download : {&parts->node, &parts->connector}) {
            EXPECT_EQ(download->sha256.size(), 64u);
            EXPECT_EQ(download->sha256.find_first_not_of("0123456789abcdef"), std::string::npos) << download->sha256;
        }
    }
}

TEST(Manifest, TheDocumentIsWrittenInItsOrder) {
    // Duplicate keys are rejected here, so a repeated platform key in the embedded document fails
    // this test before any comparison.
    auto document = json_util::parse(parts::manifest_document(), json_util::Duplicates::reject);
    ASSERT_TRUE(document.has_value());
    std::vector<std::string> keys;
    for (const auto& [key, value] : document->items()) keys.push_back(key);
    // Requires items() to yield the keys in the order they are written. Re-dumping with
    // dump_indented plus a final newline must then reproduce the document byte for byte, so the
    // embedded text must already be in the dumper's layout.
    EXPECT_EQ(keys, (std::vector<std::string>{"macos-arm64", "windows-x64", "linux-x64", "linux-arm64"}));
    EXPECT_EQ(json_util::dump_indented(*document) + "\n", parts::manifest_document());
}

TEST(Manifest, ThisBuildUsesItsOwnKey) {
    // The build under test is linux-x64, so manifest() picks that entry: it has no git download
    // and its connector is fetched as a plain executable.
    EXPECT_EQ(parts::platform_key(), "linux-x64");
    const auto parts = parts::manifest();
    EXPECT_FALSE(parts.git.has_value());
    EXPECT_EQ(parts.connector.kind, "exe");
}

// The result is a minimal, valid download object. The extra text is spliced in before the closing
// brace and must start with a comma; for example, the extra text ", \"kind\": null" gives an
// object ending in "sha256": "ab", "kind": null.
std::string download_json(const std::string& extra = "") {
    return R"({"version": "1", "url": "https://x/y", "sha256": "ab")" + extra + "}";
}

// The git text is spliced right after the connector object, so, like the extra text above, it must
// begin with a comma.
std::string entry_json(const std::string& node, const std::string& git = "") {
    return R"({"node": )" + node + R"(, "connector": )" + download_json() + git +
           R"(, "engine": {"name": "e", "version": "2"}, "viewer": {"name": "v", "version": "3"}})";
}

TEST(Manifest, ReadsOptionalAndExtraMembers) {
    struct Case {
        std::string document;
        std::optional<std::string> kind;
        bool git;
    };
    // In order, the cases show that a null kind reads as no kind, that unknown members such as
    // "notes" are ignored, that a null git reads as no git, and that a git object is read when
    // present.
    const Case cases[] = {
        {R"({"linux-x64": )" + entry_json(download_json(R"(, "kind": null)")) + "}", std::nullopt, false},
        {R"({"linux-x64": )" + entry_json(download_json(R"(, "kind": "zip", "notes": [1])")) + "}", "zip", false},
        {R"({"linux-x64": )" + entry_json(download_json(), R"(, "git": null)") + "}", std::nullopt, false},
        {R"({"linux-x64": )" + entry_json(download_json(), ", \"git\": " + download_json()) + "}", std::nullopt, true},
    };
    for (const auto& c : cases) {
        auto parts = parts::parse_manifest(c.document, "linux-x64");
        ASSERT_TRUE(parts.has_value()) << c.document << "\n" << parts.error().text();
        EXPECT_EQ(parts->node.kind, c.kind);
        EXPECT_EQ(parts->git.has_value(), c.git);
        EXPECT_EQ(parts->engine.version, "2");
    }
}

TEST(Manifest, AFaultAnywhereMakesTheWholeDocumentInvalid) {
    // The case list has one fault per document. Only the start of the error text is compared,
    // because after the prefix the detail can come from the JSON parser. A fault in another
    // platform's entry still fails a request for linux-x64, as do duplicate keys at the outer and
    // inner levels, a truncated document and a top-level array. A valid document without the key
    // gets a different message.
    const std::string good = entry_json(download_json());
    struct Case {
        std::string document;
        std::string starts;
    };
    const Case cases[] = {
        {R"({"linux-x64": )" + good + R"(, "windows-x64": )" + entry_json(R"({"version": "1", "url": "https://x/y"})") +
             "}",
         "parts.json is valid: windows-x64.node: missing member \"sha256\""},
        {R"({"linux-x64": )" + entry_json(R"({"version": 1, "url": "u", "sha256": "s"})") + "}",
         "parts.json is valid: linux-x64.node: \"version\" is not a string"},
        {R"({"linux-x64": )" + entry_json(download_json(R"(, "kind": 7)")) + "}",
         "parts.json is valid: linux-x64.node: \"kind\" is not a string"},
        {R"({"linux-x64": )" + good + R"(, "linux-x64": )" + good + "}", "parts.json is valid: "},
        {R"({"linux-x64": )" + entry_json(R"({"version": "1", "version": "2", "url": "u", "sha256": "s"})") + "}",
         "parts.json is valid: "},
        {R"({"linux-x64": {"node": )" + download_json() + "}}",
         "parts.json is valid: linux-x64: missing member \"connector\""},
        {R"({"linux-x64": )" + good, "parts.json is valid: "},
        {"[]", "parts.json is valid: "},
        {R"({"linux-arm64": )" + good + "}", "parts.json has no linux-x64"},
    };
    for (const auto& c : cases) {
        auto parts = parts::parse_manifest(c.document, "linux-x64");
        ASSERT_FALSE(parts.has_value()) << c.document;
        // rfind with position 0 can only match at the start, so a result of 0 means the text
        // begins with the expected prefix.
        EXPECT_EQ(parts.error().text().rfind(c.starts, 0), 0u) << parts.error().text();
    }
}

// ---- Installed versions and outdated parts ------------------------------------------

class Installed : public ::testing::Test {
protected:
    void program(const fs::path& file, const std::string& answer, int status = 0) {
        // printf '%s' prints the answer as given, without adding a newline or reading escapes. The
        // exit status lets a case make the program fail, and mode 0755 lets it run.
        write(file, "#!/bin/sh\nprintf '%s' '" + answer + "'\nexit " + std::to_string(status) + "\n", fs::perms(0755));
    }
    void package(const std::string& name, const std::string& json) {
        // A scoped name such as "@novnc/novnc" holds a slash, so the package.json lands two
        // folders deep below node_modules.
        write(data / "engine/node_modules" / name / "package.json", json);
    }
    testkit::TempDir dir;
    fs::path data = dir.path();
    // The pins come from the linux-x64 entry, which has no git, so git never appears in outdated()
    // for this fixture.
    parts::Parts pinned = parts::manifest();
};

TEST_F(Installed, AFreshFolderHasNothing) {
    EXPECT_TRUE(parts::installed_versions(data).empty());
    // An empty version map lists every pinned part as outdated, in this fixed order rather than
    // alphabetically.
    EXPECT_EQ(parts::outdated({}, pinned), (std::vector<std::string>{"node", "connector", "engine", "viewer"}));
}

TEST_F(Installed, EverythingAtThePinnedVersions) {
    program(parts::node_binary(data), "v24.22.1\n");
    // The connector's version is taken as the third word of its output, so the build text after it
    // is ignored here.
    program(parts::connector_binary(data), "cloudflared version 2026.10.5 (built 2026-10-05)\n");
    package("@cloudcli-ai/cloudcli", R"({"name": "@cloudcli-ai/cloudcli", "version": "1.37.5"})");
    package("@novnc/novnc", R"({"version": "1.7.0", "main": "x"})");
    const auto versions = parts::installed_versions(data);
    EXPECT_EQ(
        versions,
        (parts::Versions{{"connector", "2026.10.5"}, {"engine", "1.37.5"}, {"node", "v24.22.1"}, {"viewer", "1.7.0"}}));
    EXPECT_TRUE(parts::outdated(versions, pinned).empty());
}

TEST_F(Installed, UnreadableVersionsHaveNoKey) {
    struct Case {
        std::string node;
        int node_status;
        std::string connector;
        std::string engine_json;
        parts::Versions expected;
    };
    // In the first case, the node program exits 1, so its correct output is ignored; the connector
    // prints only two words; the engine version is a number, not a string. In the second case, the
    // node output is trimmed and kept without a "v"; the connector words are split by the escaped
    // bytes and still yield the third word; the engine file is not JSON. In the third case, empty
    // node output gives no key; "a b c d" yields "c"; an array is not a package object.
    const Case cases[] = {
        {"v24.22.1", 1, "cloudflared version", R"({"version": 1375})", {}},
        {"  24.22.1 \n",
         0,
         "cloudflared\xc2\xa0version\xe2\x80\x83"
         "2026.10.5",
         "not json",
         {{"connector", "2026.10.5"}, {"node", "24.22.1"}}},
        {"", 0, "a b c d", R"(["1.37.5"])", {{"connector", "c"}}},
    };
    for (const auto& c : cases) {
        // Each case overwrites the same scripts and package file in place. No viewer package is
        // written in this test, so "viewer" never appears.
        program(parts::node_binary(data), c.node, c.node_status);
        program(parts::connector_binary(data), c.connector);
        package("@cloudcli-ai/cloudcli", c.engine_json);
        EXPECT_EQ(parts::installed_versions(data), c.expected) << c.node << " / " << c.connector;
    }
}

TEST(Outdated, ComparesExactlyInItsOrder) {
    // The windows entry pins a git download, so a version map without "git" reports it as
    // outdated.
    auto windows = parts::parse_manifest(parts::manifest_document(), "windows-x64");
    ASSERT_TRUE(windows.has_value());
    const parts::Versions versions{
        {"node", "24.22.1"}, {"connector", "2026.10.5"}, {"engine", "1.37.5"}, {"viewer", "1.6.0"}};
    // Comparison is exact string equality: "24.22.1" differs from the pinned "v24.22.1", and
    // "1.6.0" from "1.7.0". The names come out in the parts' fixed order, not the map's.
    EXPECT_EQ(parts::outdated(versions, *windows), (std::vector<std::string>{"node", "git", "viewer"}));
    // The same versions against this build's pins drop "git", since linux-x64 pins none.
    EXPECT_EQ(parts::outdated(versions, parts::manifest()), (std::vector<std::string>{"node", "viewer"}));
}

// ---- Errors and digests -------------------------------------------------------------

TEST(InstallError, Texts) {
    // Each helper places its argument into a fixed sentence. The unpack text ends with a period
    // after the detail, while the engine text puts the tool's message after a colon.
    const std::pair<Error, std::string> cases[] = {
        {parts::damaged("Node"), "The Node download was damaged or changed. Try again."},
        {parts::download_failed("connector"),
         "Couldn't download connector. Check your internet connection and try again."},
        {parts::unpack_failed("an archive with an unsafe path"), "Couldn't unpack an archive with an unsafe path."},
        {parts::engine_failed("npm error a b"), "Couldn't install the engine: npm error a b"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
}

TEST(Digest, MatchesRegardlessOfLetterCaseOnly) {
    // The same digest compared with itself in each letter case must match. One character shorter,
    // a different value of the same length, or empty must not.
    const std::string digest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    std::string upper = digest;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(parts::digest_matches(digest, digest));
    EXPECT_TRUE(parts::digest_matches(digest, upper));
    EXPECT_FALSE(parts::digest_matches(digest, digest.substr(1)));
    EXPECT_FALSE(parts::digest_matches(digest, std::string(64, '0')));
    EXPECT_FALSE(parts::digest_matches(digest, ""));
}

// ---- Unpacking ----------------------------------------------------------------------

class Unpack : public ::testing::Test {
protected:
    // The downloaded archive is written as given and unpacked into target, with target/bin/node
    // passed as the program path. The Download carries an empty digest, and its kind is "zip" only
    // for zip archives. The archive file keeps its .tar.gz name for both formats, so the format is
    // chosen by kind, not by file name. drop_first strips the leading folder such as
    // "node-v1-linux-x64/".
    Result<void> unpack(const std::vector<ArchiveEntry>& entries, bool drop_first = true,
                        testkit::ArchiveFormat format = testkit::ArchiveFormat::tar_gz,
                        const parts::UnpackLimits& limits = {}) {
        testkit::write_archive(archive, entries, format);
        parts::Download download{"1", "https://x", "", std::nullopt};
        if (format == testkit::ArchiveFormat::zip) download.kind = "zip";
        return parts::unpack(download, archive, target, target / "bin/node", drop_first, limits);
    }
    std::string refusal(const std::vector<ArchiveEntry>& entries,
                        testkit::ArchiveFormat format = testkit::ArchiveFormat::tar_gz,
                        const parts::UnpackLimits& limits = {}) {
        // Returns "unpacked" on success so cases can hold the expected outcome as one string.
        // Otherwise it also checks that the error equals unpack_failed of its own detail, so every
        // refusal is reported as an unpack failure.
        auto unpacked = unpack(entries, true, format, limits);
        if (unpacked) return "unpacked";
        EXPECT_EQ(unpacked.error(), parts::unpack_failed(unpacked.error().detail()));
        return unpacked.error().detail();
    }
    testkit::TempDir dir;
    fs::path archive = dir / "part.tar.gz";
    // The target sits two folders below root, so escape tests can check for stray files both in
    // root and in the temporary folder above it.
    fs::path target = dir / "root/runtime/node";
    fs::path outside = dir / "root";
};

TEST_F(Unpack, ARuntimeLikeArchive) {
    // The leading folder is dropped and a "./" component is collapsed. A symbolic link keeps its
    // relative text. A hard link names its target by its full archive path and still resolves once
    // the leading folder is gone.
    auto unpacked = unpack({
        ArchiveEntry::folder("node-v1-linux-x64/"),
        ArchiveEntry::folder("node-v1-linux-x64/bin/"),
        ArchiveEntry::file("node-v1-linux-x64/bin/node", "#!/bin/sh\n", 0755),
        ArchiveEntry::file("node-v1-linux-x64/lib/node_modules/npm/bin/npm-cli.js", "cli", 0644),
        ArchiveEntry::symlink("node-v1-linux-x64/bin/npm", "../lib/node_modules/npm/bin/npm-cli.js"),
        ArchiveEntry::hardlink("node-v1-linux-x64/bin/node2", "node-v1-linux-x64/bin/node"),
        ArchiveEntry::file("node-v1-linux-x64/./share/doc.txt", "doc", 0640),
    });
    ASSERT_TRUE(unpacked.has_value()) << unpacked.error().detail();
    EXPECT_EQ(read(target / "bin/node"), "#!/bin/sh\n");
    EXPECT_EQ(mode_of(target / "bin/node"), 0755u);
    EXPECT_EQ(mode_of(target / "share/doc.txt"), 0640u);
    EXPECT_EQ(fs::read_symlink(target / "bin/npm"), "../lib/node_modules/npm/bin/npm-cli.js");
    EXPECT_EQ(read(target / "bin/npm"), "cli");
    EXPECT_EQ(read(target / "bin/node2"), "#!/bin/sh\n");
    EXPECT_FALSE(fs::exists(target / "node-v1-linux-x64"));
    // No entry under this temporary name may be left in the program's folder after a successful
    // unpack.
    EXPECT_FALSE(fs::exists(target / "bin/.corvane-unpacking"));
}

TEST_F(Unpack, RefusesEntriesThatLeaveTheFolder) {
    const std::string path = "an archive with an unsafe path";
    const std::string link = "an archive with an unsafe link";
    // Each case pairs entries with the refusal detail. Paths that climb out or are absolute get
    // the path message, while links whose text, or whose use as a folder, leads outside get the
    // link message.
    const std::pair<std::vector<ArchiveEntry>, std::string> cases[] = {
        {{ArchiveEntry::file("top/ok", "x"), ArchiveEntry::file("top/../escaped", "x")}, path},
        {{ArchiveEntry::file("top/a/../../escaped", "x")}, path},
        {{ArchiveEntry::file("/tmp/escaped", "x")}, path},
        {{ArchiveEntry::symlink("top/out", "../../escaped")}, link},
        {{ArchiveEntry::symlink("top/abs", "/etc")}, link},
        {{ArchiveEntry::symlink("top/dir", "sub"), ArchiveEntry::file("top/dir/file", "through the link")}, link},
        {{ArchiveEntry::hardlink("top/h", "top/../../escaped")}, path},
        // Each link reads as staying inside, but "s" leads to a/, so "t" climbs from there
        // and ends two folders above the destination.
        {{ArchiveEntry::folder("top/a/b/c/"), ArchiveEntry::symlink("top/a/b/c/s", "../.."),
          ArchiveEntry::symlink("top/t", "a/b/c/s/../../..")},
         link},
        // A hard link to a symbolic link is the same link text at another place.
        {{ArchiveEntry::folder("top/a/b/"), ArchiveEntry::symlink("top/a/b/l", "../.."),
          ArchiveEntry::hardlink("top/h", "top/a/b/l")},
         link},
    };
    // After each refusal nothing may exist beside the target or above it, nor be written through a
    // link used as a folder. The target is then removed so partial results don't affect the next
    // case.
    for (const auto& [entries, detail] : cases) {
        EXPECT_EQ(refusal(entries), detail) << entries.back().name;
        EXPECT_FALSE(fs::exists(outside / "escaped"));
        EXPECT_FALSE(fs::exists(dir / "escaped"));
        EXPECT_FALSE(fs::exists(target / "sub/file"));
        fs::remove_all(target);
    }
}

TEST_F(Unpack, LinksInsideTheFolderAreKept) {
    // "up" sits two folders down, so "../../c" resolves to target/c, and "." resolves to top
    // itself. The hard link to it copies the same link text to a place of equal depth, so it also
    // stays inside.
    auto unpacked = unpack({ArchiveEntry::symlink("top/a/b/up", "../../c"), ArchiveEntry::symlink("top/self", "."),
                            ArchiveEntry::hardlink("top/a/d/up", "top/a/b/up")});
    ASSERT_TRUE(unpacked.has_value()) << unpacked.error().detail();
    EXPECT_EQ(fs::read_symlink(target / "a/b/up"), "../../c");
    EXPECT_EQ(fs::read_symlink(target / "a/d/up"), "../../c");
}

TEST_F(Unpack, AHardLinkRepeatedOrToItselfLeavesNoTemporaryName) {
    // A repeated hard link to the same place, and a hard link of a file to itself, must both
    // succeed.
    auto unpacked = unpack({ArchiveEntry::file("top/a", "x"), ArchiveEntry::hardlink("top/b", "top/a"),
                            ArchiveEntry::hardlink("top/b", "top/a"), ArchiveEntry::hardlink("top/a", "top/a")});
    ASSERT_TRUE(unpacked.has_value()) << unpacked.error().detail();
    EXPECT_EQ(read(target / "b"), "x");
    EXPECT_FALSE(fs::exists(target / ".corvane-unpacking"));
}

TEST_F(Unpack, KeepsNoSetIdOrStickyBitsAndNoWriteAccessForOthers) {
    // The expected modes show set-id and sticky bits cleared and write bits removed for group and
    // others: 0666 becomes 0644 and 0777 becomes 0755. Private modes such as 0600 are kept. A
    // folder also gains owner write, as 0500 becomes 0700.
    const std::pair<ArchiveEntry, mode_t> cases[] = {
        {ArchiveEntry::file("top/suid", "x", 04755), 0755},
        {ArchiveEntry::file("top/sgid", "x", 02755), 0755},
        {ArchiveEntry::file("top/everyone-writes", "x", 0666), 0644},
        {ArchiveEntry::file("top/everyone-runs", "x", 0777), 0755},
        {ArchiveEntry::file("top/private", "x", 0600), 0600},
        {ArchiveEntry::file("top/group-reads", "x", 0640), 0640},
        {ArchiveEntry::folder("top/sticky/", 01777), 0755},
        {ArchiveEntry::folder("top/open/", 0777), 0755},
        {ArchiveEntry::folder("top/closed/", 0500), 0700},  // the owner must write inside
    };
    // The same entries go through both formats, so tar and zip mode handling must agree.
    for (const auto format : {testkit::ArchiveFormat::tar_gz, testkit::ArchiveFormat::zip}) {
        std::vector<ArchiveEntry> entries;
        for (const auto& [entry, mode] : cases) entries.push_back(entry);
        auto unpacked = unpack(entries, true, format);
        ASSERT_TRUE(unpacked.has_value()) << unpacked.error().detail();
        for (const auto& [entry, mode] : cases) {
            EXPECT_EQ(mode_of(target / fs::path(entry.name).lexically_relative("top")), mode) << entry.name;
        }
        fs::remove_all(target);
    }
}

// The limits of a part, as the installation unpacks every part: archives far smaller than
// what they would write.
TEST_F(Unpack, RefusesSparseFilesAndArchivesBeyondThePartsLimits) {
    // The expected text uses bytes::size_text of the limit, so it follows that constant. The entry
    // list repeats one folder limit+1 times: refusal shows each header counts, even for a path
    // already seen.
    const std::string too_large = "an archive that holds more than " + bytes::size_text(parts::kMaxUnpackedBytes);
    std::vector<ArchiveEntry> many_entries(parts::kMaxUnpackedEntries + 1, ArchiveEntry::folder("top/same/"));
    struct Case {
        const char* what;
        std::vector<ArchiveEntry> entries;
        testkit::ArchiveFormat format;
        std::string refusal;
    };
    // A sparse file is refused outright. A header declaring one byte over the limit is refused in
    // both formats, as is a deflated zip entry whose header declares 1 GiB.
    const Case cases[] = {
        {"a sparse file of 1 GiB in a few bytes",
         {ArchiveEntry::sparse("top/zeros", 1ull << 30)},
         testkit::ArchiveFormat::tar_gz,
         "an archive with a sparse file"},
        {"a tar file declaring one byte over the limit",
         {ArchiveEntry::declaring("top/zeros", "x", parts::kMaxUnpackedBytes + 1)},
         testkit::ArchiveFormat::tar_gz,
         too_large},
        {"a zip file declaring one byte over the limit",
         {ArchiveEntry::declaring("top/zeros", "x", parts::kMaxUnpackedBytes + 1)},
         testkit::ArchiveFormat::zip,
         too_large},
        {"a deflated zip file declaring 1 GiB",
         {ArchiveEntry::deflated_file("top/zeros", "", 1ull << 30)},
         testkit::ArchiveFormat::zip,
         too_large},
        {"one entry more than the limit", many_entries, testkit::ArchiveFormat::tar_gz,
         "an archive that holds more than " + std::to_string(parts::kMaxUnpackedEntries) + " entries"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusal(c.entries, c.format), c.refusal) << c.what;
        // A refused archive must leave neither the big file nor a temporary entry behind.
        EXPECT_FALSE(fs::exists(target / "zeros")) << c.what;
        EXPECT_FALSE(fs::exists(target / ".corvane-unpacking")) << c.what;
        fs::remove_all(target);
    }
}

// What the entries write is counted as it is written, all of them together: a header
// that understates its file does not get it past the limit.
TEST_F(Unpack, CountsTheBytesWrittenAndTheEntriesOfTheWholeArchive) {
    // The limits are 65,536 bytes and 4 entries. Two files of 32,768 bytes add up to exactly
    // 65,536 and fit, while one more byte makes 65,537 and is refused.
    const parts::UnpackLimits limits{64u << 10, 4};
    const std::string half(32u << 10, 'x');
    const std::string zeros(1u << 20, '\0');
    struct Case {
        const char* what;
        std::vector<ArchiveEntry> entries;
        testkit::ArchiveFormat format;
        std::string refusal;  // "unpacked" when it fits
    };
    // The deflated case holds 1 MiB of zeros under a header that claims 100 bytes, so only
    // counting while writing catches it. The "top/" folder entry counts even though it is dropped,
    // so five entries exceed four.
    const Case cases[] = {
        {"two files that fill the limit exactly",
         {ArchiveEntry::file("top/a", half), ArchiveEntry::file("top/b", half)},
         testkit::ArchiveFormat::tar_gz,
         "unpacked"},
        {"one byte more in the second file",
         {ArchiveEntry::file("top/a", half), ArchiveEntry::file("top/b", half + "x")},
         testkit::ArchiveFormat::zip,
         "an archive that holds more than 64 KiB"},
        {"1 MiB deflated under a header that says 100 bytes",
         {ArchiveEntry::deflated_file("top/b", zeros, 100)},
         testkit::ArchiveFormat::zip,
         "an archive that holds more than 64 KiB"},
        {"four entries",
         {ArchiveEntry::folder("top/"), ArchiveEntry::folder("top/a/"), ArchiveEntry::file("top/a/b", ""),
          ArchiveEntry::symlink("top/c", "a")},
         testkit::ArchiveFormat::tar_gz,
         "unpacked"},
        {"five entries, the top folder counted too",
         {ArchiveEntry::folder("top/"), ArchiveEntry::folder("top/a/"), ArchiveEntry::file("top/a/b", ""),
          ArchiveEntry::symlink("top/c", "a"), ArchiveEntry::hardlink("top/d", "top/a/b")},
         testkit::ArchiveFormat::tar_gz,
         "an archive that holds more than 4 entries"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusal(c.entries, c.format, limits), c.refusal) << c.what;
        if (c.refusal != "unpacked") {
            // A refused archive must not leave the file that crossed the limit, even partly
            // written.
            EXPECT_FALSE(fs::exists(target / "b")) << c.what;
        }
        EXPECT_FALSE(fs::exists(target / ".corvane-unpacking")) << c.what;
        fs::remove_all(target);
    }
}

// Every folder that an entry's path makes counts as an entry too: a few headers of deep
// paths would otherwise make as many folders as the disk takes.
TEST_F(Unpack, CountsTheFoldersMadeOnAnEntrysWay) {
    // The byte limit stays at its default so only the entry count matters. After "top" is dropped,
    // "a/b/c/f" makes a, b, c and f, four in all, while "a/b/c/d/f" makes five. The hard link case
    // counts f, h, x, y and z, five, because the folders on the way to a link's target count even
    // though nothing is written there.
    const parts::UnpackLimits four{parts::kMaxUnpackedBytes, 4};
    const std::string beyond_four = "an archive that holds more than 4 entries";
    // Two paths below `target`, each as deep as the system takes paths: some 4,000 folders.
    const std::string deepest = testkit::deepest_name(target / "a");
    // Each entry lies below its own folder, a or b, so the two trees share no folders. Together
    // they make far more than the 3,000 entries allowed in the last case.
    const std::vector<ArchiveEntry> two_deep = {ArchiveEntry::file("top/a/" + deepest, ""),
                                                ArchiveEntry::file("top/b/" + deepest, "")};
    struct Case {
        const char* what;
        std::vector<ArchiveEntry> entries;
        testkit::ArchiveFormat format;
        parts::UnpackLimits limits;
        std::string refusal;  // "unpacked" when it fits
    };
    const Case cases[] = {
        {"a file three folders down, with its folders",
         {ArchiveEntry::file("top/a/b/c/f", "")},
         testkit::ArchiveFormat::tar_gz,
         four,
         "unpacked"},
        {"a file four folders down",
         {ArchiveEntry::file("top/a/b/c/d/f", "")},
         testkit::ArchiveFormat::tar_gz,
         four,
         beyond_four},
        {"a zip file four folders down",
         {ArchiveEntry::file("top/a/b/c/d/f", "")},
         testkit::ArchiveFormat::zip,
         four,
         beyond_four},
        {"folders named by entries of their own, counted once",
         {ArchiveEntry::folder("top/a/"), ArchiveEntry::folder("top/a/b/"), ArchiveEntry::folder("top/a/b/c/"),
          ArchiveEntry::file("top/a/b/c/f", "")},
         testkit::ArchiveFormat::tar_gz,
         four,
         "unpacked"},
        {"the folders on a hard link's way to its target",
         {ArchiveEntry::file("top/f", ""), ArchiveEntry::hardlink("top/h", "top/x/y/z/t")},
         testkit::ArchiveFormat::tar_gz,
         four,
         beyond_four},
        {"two entries as deep as paths go", two_deep, testkit::ArchiveFormat::tar_gz,
         parts::UnpackLimits{parts::kMaxUnpackedBytes, 3000}, "an archive that holds more than 3000 entries"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusal(c.entries, c.format, c.limits), c.refusal) << c.what;
        if (c.refusal == "unpacked") {
            EXPECT_TRUE(fs::exists(target / "a/b/c/f")) << c.what;
        }
        // Paths of thousands of names make fs::remove_all slow beyond use.
        ASSERT_TRUE(fsutil::remove_tree(target).has_value());
    }
}

// A place is refused when its full path, or one of its names, is longer than the system
// takes: the folders could be made one at a time, but nothing could name them afterwards.
TEST_F(Unpack, RefusesPlacesLongerThanTheSystemTakes) {
    // The name is built so that target plus the name is exactly the longest path the system
    // accepts. Dropping "top" puts the file there, and one more character passes the limit.
    const std::string deepest = testkit::deepest_name(target);
    const std::string long_path = "an archive with a path longer than this system allows";
    const std::string long_name = "an archive with a name longer than this system allows";
    // The names are NAME_MAX long, so each one fits, but the whole path grows past a million bytes
    // and is refused as a path, not as a name.
    std::string megabyte = "top";
    while (megabyte.size() < 1'000'000) megabyte += "/" + std::string(NAME_MAX, 'm');
    struct Case {
        const char* what;
        ArchiveEntry entry;
        testkit::ArchiveFormat format;
        std::string refusal;  // "unpacked" when it fits
    };
    const Case cases[] = {
        {"the longest path the system takes", ArchiveEntry::file("top/" + deepest, "deep"),
         testkit::ArchiveFormat::tar_gz, "unpacked"},
        {"a path one byte longer", ArchiveEntry::file("top/" + deepest + "b", "deep"), testkit::ArchiveFormat::tar_gz,
         long_path},
        {"a zip path one byte longer", ArchiveEntry::file("top/" + deepest + "b", "deep"), testkit::ArchiveFormat::zip,
         long_path},
        {"a folder one byte longer", ArchiveEntry::folder("top/" + deepest + "b/"), testkit::ArchiveFormat::tar_gz,
         long_path},
        {"a hard link to a target one byte longer", ArchiveEntry::hardlink("top/h", "top/" + deepest + "b"),
         testkit::ArchiveFormat::tar_gz, long_path},
        {"a path of 1 MB", ArchiveEntry::file(megabyte, ""), testkit::ArchiveFormat::tar_gz, long_path},
        {"the longest name the system takes", ArchiveEntry::file("top/" + std::string(NAME_MAX, 'n'), "long"),
         testkit::ArchiveFormat::tar_gz, "unpacked"},
        {"a name one byte longer", ArchiveEntry::file("top/" + std::string(NAME_MAX + 1, 'n'), "long"),
         testkit::ArchiveFormat::tar_gz, long_name},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusal({c.entry}, c.format), c.refusal) << c.what;
        // The expected place drops "top" from the entry name, the way unpack does when drop_first
        // is set.
        const fs::path place = target / fs::path(c.entry.name).lexically_relative("top");
        if (c.refusal == "unpacked") {
            EXPECT_EQ(read(place), c.entry.data) << c.what;
        }
        // Only the hard link case names "h", and it is refused, so "h" must never exist.
        EXPECT_FALSE(fs::exists(target / "h")) << c.what;
        ASSERT_TRUE(fsutil::remove_tree(target).has_value());
    }
}

TEST_F(Unpack, ReplacesAnExistingLinkInsteadOfWritingThroughIt) {
    // A symbolic link at the entry's place points at a file outside the target. Unpacking must put
    // a regular file in its place and leave the victim as it was.
    write(dir / "victim", "untouched");
    fs::create_directories(target);
    fs::create_symlink(dir / "victim", target / "file");
    ASSERT_TRUE(unpack({ArchiveEntry::file("top/file", "new")}).has_value());
    EXPECT_EQ(read(dir / "victim"), "untouched");
    EXPECT_EQ(read(target / "file"), "new");
    EXPECT_FALSE(fs::is_symlink(target / "file"));
}

TEST_F(Unpack, WithoutDroppingTheFirstComponent) {
    // With drop_first false, a single-name entry lands directly in the target under its own name.
    ASSERT_TRUE(unpack({ArchiveEntry::file("cloudflared", "bin", 0755)}, false).has_value());
    EXPECT_EQ(read(target / "cloudflared"), "bin");
}

TEST_F(Unpack, ZipArchives) {
    // Zip folder entries become folders even when empty, and the leading folder is dropped just as
    // for tar.
    auto unpacked =
        unpack({ArchiveEntry::folder("node-v1-win-x64/"), ArchiveEntry::file("node-v1-win-x64/node.exe", "exe"),
                ArchiveEntry::folder("node-v1-win-x64/node_modules/")},
               true, testkit::ArchiveFormat::zip);
    ASSERT_TRUE(unpacked.has_value()) << unpacked.error().detail();
    EXPECT_EQ(read(target / "node.exe"), "exe");
    EXPECT_TRUE(fs::is_directory(target / "node_modules"));
}

TEST_F(Unpack, ADamagedArchiveIsAnError) {
    write(archive, "not gzip at all");
    // No kind is given, so the file is read as a gzip tar. Plain text then fails with a non-empty
    // detail, reported as an unpack failure. The limits are left at their defaults.
    auto unpacked = parts::unpack(parts::Download{"1", "u", "", std::nullopt}, archive, target, target, true);
    ASSERT_FALSE(unpacked.has_value());
    EXPECT_EQ(unpacked.error(), parts::unpack_failed(unpacked.error().detail()));
    EXPECT_FALSE(unpacked.error().detail().empty());
}

TEST_F(Unpack, AProgramReplacesTheRunningOneThroughARename) {
    // The program is started from a script that sleeps, so it is still executing while unpack
    // replaces it.
    const fs::path program = target / "cloudflared";
    write(program, "#!/bin/sh\nexec sleep 30\n", fs::perms(0755));
    testkit::Child running({program.string()});  // writing over it would fail with "Text file busy"
    write(archive, "#!/bin/sh\necho new\n");
    // With kind "exe", the downloaded file is itself the program and is placed at the program
    // path, with drop_first unused.
    auto unpacked = parts::unpack(parts::Download{"2", "u", "", "exe"}, archive, target, program, false);
    ASSERT_TRUE(unpacked.has_value()) << unpacked.error().detail();
    EXPECT_EQ(read(program), "#!/bin/sh\necho new\n");
    // The archive was written without exec bits, so mode 0755 shows that unpack sets the program's
    // mode itself. Exactly one entry in the folder shows that the temporary file used for the
    // rename was not left behind.
    EXPECT_EQ(mode_of(program), 0755u);
    EXPECT_EQ(std::distance(fs::directory_iterator(target), fs::directory_iterator()), 1)
        << "a temporary file was left";
}

}  // namespace
}  // namespace corvane
