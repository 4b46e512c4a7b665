// The updater against a stand-in update feed over HTTPS, with updates signed at test time
// by the real minisign tool: only a correctly signed newer build is ever put in place, the
// program's file stays whole after every refusal, and the new build really runs after the
// restart. Then the parts refresh at start.
#include "updates/feed.hpp"
#include "updates/install.hpp"
#include "updates/minisign.hpp"
#include "updates/semver.hpp"
#include "updates/updates.hpp"

#include "core_fakes.hpp"
#include "desktop_kit.hpp"
#include "http_test_server.hpp"
#include "setup_record.hpp"
#include "stderr_capture.hpp"

#include <elf.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

namespace corvane::desktop::updates {
namespace {

using testing::TestDesktop;
using testkit::TempDir;

// ---------------------------------------------------------------------------------------
// Versions

TEST(Semver, ReadsOnlyStrictVersions) {
    // Each of these must parse: pre-release identifiers that mix letters and numbers, a numeric
    // identifier of 0, build metadata with and without a pre-release, and parts wider than one
    // digit.
    for (const char* good : {"0.2.0", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-0.3.7", "1.0.0-x.7.z.92",
                             "1.0.0+20130313144700", "1.0.0-beta+exp.sha.5114f85", "10.20.30"}) {
        EXPECT_TRUE(parse_version(good)) << good;
    }
    // Each of these must be refused: too few or too many parts, a leading "v" or minus, leading
    // zeros in a numeric part or a numeric pre-release identifier, an empty pre-release, build or
    // identifier, surrounding spaces, a non-numeric part and a non-ASCII identifier.
    for (const char* bad : {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.02.3", "1.2.03", "1.2.3-", "1.2.3-01",
                            "1.2.3-a..b", "1.2.3+", " 1.2.3", "1.2.3 ", "1.2.x", "1.2.3-é", "-1.2.3"}) {
        EXPECT_FALSE(parse_version(bad)) << bad;
    }
}

// Pairs must order numerically, not as text. For example, "0.10.0" must come after "0.2.1", and
// "beta.11" after "beta.2". A pre-release must come before its own release.
TEST(Semver, OrdersByPrecedence) {
    // Each is lower than the next (semver.org's own example, and numbers beyond one digit).
    const char* ascending[] = {
        "0.2.0-rc.1", "0.2.0",        "0.2.1",         "0.10.0",     "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
        "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0",       "2.0.0",         "10.0.0"};
    // The loop walks adjacent pairs, so 14 entries give 13 checks. Each pair is compared in both
    // directions, so compare must be antisymmetric and not just return a fixed sign. The check `i
    // + 1 < size` keeps `i + 1` in range.
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        EXPECT_TRUE(compare(*parse_version(ascending[i]), *parse_version(ascending[i + 1])) < 0)
            << ascending[i] << " < " << ascending[i + 1];
        EXPECT_TRUE(compare(*parse_version(ascending[i + 1]), *parse_version(ascending[i])) > 0);
    }
    // Build metadata after "+" takes no part in precedence, so two builds of 1.0.0 compare equal.
    EXPECT_TRUE(compare(*parse_version("1.0.0+build.1"), *parse_version("1.0.0+build.2")) == 0);
}

// Someone running a release is never offered a pre-release, even one with higher precedence. For
// example, 0.2.1-rc.1 offered to 0.2.0 gives false. Someone already on a pre-release takes any
// newer version, pre-release or not.
TEST(Semver, APreReleaseIsAnUpdateOnlyForAPreRelease) {
    struct Case {
        const char* offered;
        const char* running;
        bool update;
    };
    // The table includes an equal version and a build-only difference (0.2.0+7 against 0.2.0), and
    // both must give false. An offered version lower than a running pre-release (0.2.0 against
    // 0.3.0-rc.1) also gives false.
    const Case cases[] = {
        {"0.3.0", "0.2.0", true},           {"0.2.0", "0.2.0", false},      {"0.2.0+7", "0.2.0", false},
        {"1.2.3-rc", "0.2.0", false},       {"0.2.1-rc.1", "0.2.0", false}, {"0.3.0-rc.2", "0.3.0-rc.1", true},
        {"0.4.0-beta", "0.3.0-rc.1", true}, {"0.3.0", "0.3.0-rc.1", true},  {"0.3.0-rc.1", "0.3.0-rc.1", false},
        {"0.2.0", "0.3.0-rc.1", false},
    };
    // The result of parse_version is dereferenced without a check, so every string in the table
    // has to be a valid version.
    for (const auto& c : cases) {
        EXPECT_EQ(is_update(*parse_version(c.offered), *parse_version(c.running)), c.update)
            << c.offered << " for " << c.running;
    }
}

// ---------------------------------------------------------------------------------------
// Signatures made with the real minisign

struct KeyPair {
    // The path of the .pub file that minisign -G writes.
    fs::path pub;
    // The path of the secret key file, which sign() passes to minisign -S.
    fs::path sec;
    // The whole .pub file: its untrusted comment line followed by the base64 key line.
    std::string pub_text;

    // The key pair is generated with the minisign command line tool. -W leaves the secret key
    // without a password, so signing never prompts. A nonzero exit throws with minisign's stderr,
    // which fails the test that built the pair.
    KeyPair(const fs::path& dir, const std::string& name) : pub(dir / (name + ".pub")), sec(dir / (name + ".sec")) {
        const auto made = testkit::run({"minisign", "-G", "-W", "-p", pub.string(), "-s", sec.string()});
        if (made.exit_code != 0) throw std::runtime_error("minisign -G failed: " + made.err);
        // The file is read back after generation, so every test parses exactly what minisign
        // wrote.
        pub_text = testkit::read(pub);
    }

    // The .minisig file's text; the trusted comment says which version the file is, as a
    // maintainer signs a release.
    std::string sign(const fs::path& file, bool legacy, const std::string& comment = "corvane-desktop 0.3.0") const {
        // Legacy and prehashed signatures of the same file go to different names, so signing one
        // kind never overwrites the other.
        const fs::path out = file.string() + (legacy ? ".legacy.minisig" : ".minisig");
        // -m names the file to sign, -x the signature output and -t the trusted comment. The
        // updater reads the version from that comment.
        std::vector<std::string> argv{"minisign",    "-S", "-s",         sec.string(), "-m",
                                      file.string(), "-x", out.string(), "-t",         comment};
        // -l asks for the legacy signature, which is made over the file itself rather than a hash
        // of it. The Minisign tests confirm this through `prehashed == !legacy`.
        if (legacy) argv.push_back("-l");
        const auto signed_ = testkit::run(argv);
        if (signed_.exit_code != 0) throw std::runtime_error("minisign -S failed: " + signed_.err);
        // The signature file's text is returned, as it would be published beside a release.
        return testkit::read(out);
    }
};

// libsodium's encoded length counts the terminating NUL. The buffer is therefore one byte longer
// than the text, and the resize drops that NUL. For example, 3 input bytes give a 5-byte buffer
// that is cut to 4 characters.
std::string base64(std::string_view bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

// The trusted comment changed after signing, everything else kept.
std::string with_other_comment(const std::string& minisig) {
    // Adding 1 to the position of the newline makes start point at the first letter of the trusted
    // comment line. The signature must contain that line after its first line.
    const std::size_t start = minisig.find("\ntrusted comment: ") + 1;
    // end is the newline that closes the trusted comment line. Keeping everything from there
    // onward preserves the global signature line, so only the comment no longer matches it.
    const std::size_t end = minisig.find('\n', start);
    return minisig.substr(0, start) + "trusted comment: release, but older" + minisig.substr(end);
}

// Members are built in declaration order. The temporary folder therefore exists before both key
// pairs and the file path are made inside it.
struct Signed {
    TempDir dir;
    // The key pair whose public key the tests trust.
    KeyPair ours{dir.path(), "ours"};
    // A second, independently generated pair. It gives a valid signature under an unknown key id.
    KeyPair other{dir.path(), "other"};
    fs::path file = dir / "build.AppImage";

    // Any fixed content serves as the file to sign. AppImageWorld later overwrites this file with
    // the real new build.
    Signed() { testkit::write(file, "#!/bin/sh\necho new build\n"); }
};

TEST(Minisign, AcceptsBothAlgorithmsAndEveryFormOfTheKey) {
    Signed s;
    // The text after the first newline, cut to 56 characters, is the bare base64 key line without
    // its comment line or newline.
    const std::string key_line = s.ours.pub_text.substr(s.ours.pub_text.find('\n') + 1, 56);
    // A public key must be accepted in three forms: the whole .pub file, that file in base64, and
    // the key line alone.
    for (const std::string& key_text : {s.ours.pub_text, base64(s.ours.pub_text), key_line}) {
        const auto key = parse_public_key(key_text);
        ASSERT_TRUE(key) << key_text;
        for (const bool legacy : {false, true}) {
            // A fresh signature is made for each key form and each algorithm, so every combination
            // is checked.
            const std::string minisig = s.ours.sign(s.file, legacy);
            // A signature must be accepted both as the .minisig text and as that text in base64,
            // the form the feed carries.
            for (const std::string& form : {minisig, base64(minisig)}) {
                const auto signature = parse_signature(form);
                ASSERT_TRUE(signature) << form;
                // Only a non-legacy signature is marked prehashed. verify has to choose the
                // matching algorithm from this flag.
                EXPECT_EQ(signature->prehashed, !legacy);
                EXPECT_TRUE(verify(*key, s.file, *signature)) << (legacy ? "legacy" : "prehashed");
            }
        }
    }
}

TEST(Minisign, RefusesTamperingAnotherKeyAndAnAlteredTrustedComment) {
    Signed s;
    // Only our public key is parsed. Every verify call below is expected to fail against it.
    const auto ours = *parse_public_key(s.ours.pub_text);
    for (const bool legacy : {false, true}) {
        const std::string minisig = s.ours.sign(s.file, legacy);

        // A signature made by the other key carries that key's id, so it fails the key id check
        // before any cryptography runs.
        const auto other_signed = parse_signature(s.other.sign(s.file, legacy));
        EXPECT_EQ(verify(ours, s.file, *other_signed).error().text(), "the update isn't signed with Corvane's key");

        // The other key's signature presented under our key's id.
        auto forged = *other_signed;
        // With our key id copied in, the id check passes. The failure must then come from the
        // signature itself, and it must give a different message from the foreign-key case.
        forged.key_id = parse_signature(minisig)->key_id;
        EXPECT_EQ(verify(ours, s.file, forged).error().text(), "the update's signature doesn't match the download");

        // Changing the trusted comment breaks the global signature over the signature and comment.
        // The message for this names the comment, not the download.
        EXPECT_EQ(verify(ours, s.file, *parse_signature(with_other_comment(minisig))).error().text(),
                  "the update's trusted comment doesn't match its signature");

        const fs::path tampered = s.dir / "tampered";
        // The tampered file has the same length as the signed one but two letters swapped. Its
        // content differs, so the signature no longer matches.
        testkit::write(tampered, "#!/bin/sh\necho new bulid\n");
        EXPECT_EQ(verify(ours, tampered, *parse_signature(minisig)).error().text(),
                  "the update's signature doesn't match the download");
    }
    EXPECT_FALSE(parse_signature("not a signature"));
    EXPECT_FALSE(parse_public_key("not a key"));
    // Base64 of text that has a comment line but an unusable key line must also be refused after
    // decoding.
    EXPECT_FALSE(parse_public_key(base64("untrusted comment: x\nAAAA\n")));
}

TEST(Minisign, TheProjectsOwnKeyIsTheBuiltInOne) {
    // The key built into the program must parse and be the same key as the key file kept in the
    // source tree.
    const auto key = parse_public_key(configured().pubkey);
    ASSERT_TRUE(key);
    const auto file = parse_public_key(testkit::read(testkit::source_dir() / "desktop/updates/update-key.pub"));
    ASSERT_TRUE(file);
    EXPECT_EQ(key->key, file->key);
    // The built-in key text, running version and feed template are pinned exactly, so any change
    // to them has to show here.
    EXPECT_EQ(configured().pubkey.size(), 152u);
    EXPECT_EQ(configured().version, "0.2.0");
    // The template's three placeholders are filled in by the updater. kFeedPath below shows the
    // result the tests expect on this machine.
    EXPECT_EQ(configured().feed, "https://api.corvane.app/api/updates/{{target}}/{{arch}}/{{current_version}}");
}

// ---------------------------------------------------------------------------------------
// The stand-in feed

// An HTTPS server answering each path as scripted; everything else 404.
class StandInFeed {
public:
    // Members are built in declaration order: folder, certificates, environment, mutex, replies
    // and then server. The server therefore starts only when the replies it reads exist. It is
    // also destroyed first, before them. SSL_CERT_FILE is pointed at the test CA so the updater's
    // HTTPS client accepts the test certificate.
    StandInFeed()
        : certificates_(testkit::make_test_certificates(dir_ / "tls")),
          server_([this](const testkit::Received& request) { return answer(request); }, certificates_.good) {
        env_.set("SSL_CERT_FILE", certificates_.ca.string());
    }

    // A path keeps only its latest reply, so a test can replace the feed's answer between cases.
    // The lock guards replies_ against answer(), which the server calls.
    void on(const std::string& path, testkit::Reply reply) {
        const std::lock_guard lock(mutex_);
        replies_[path] = std::move(reply);
    }
    // A 200 JSON answer on the feed path with the given version, download url and signature. The
    // notes and publication date are fixed.
    void offer(const std::string& version, const std::string& url, const std::string& signature) {
        on(kFeedPath, testkit::reply(200, nlohmann::json{{"version", version},
                                                         {"notes", "Fixes"},
                                                         {"pub_date", "2026-11-01T00:00:00Z"},
                                                         {"url", url},
                                                         {"signature", signature}}
                                              .dump()));
    }
    // The address of a path on this server, for use in offers and settings.
    std::string url(const std::string& path) const { return server_.url(path); }
    // The requests received so far, in order. Tests count them or look at their targets.
    std::vector<testkit::Received> requests() const { return server_.requests(); }

    // The feed template points at this server. The running version 0.2.0 makes the updater's
    // request land on kFeedPath.
    Settings settings(const std::string& pubkey) const {
        return Settings{url("/api/updates/{{target}}/{{arch}}/{{current_version}}"), pubkey, "0.2.0"};
    }

    static constexpr const char* kFeedPath = "/api/updates/linux/x86_64/0.2.0";

private:
    // The match is exact on the request target, query included. Anything not scripted with on()
    // gets 404.
    testkit::Reply answer(const testkit::Received& request) {
        const std::lock_guard lock(mutex_);
        const auto found = replies_.find(request.target);
        return found == replies_.end() ? testkit::reply(404) : found->second;
    }

    // Holds the TLS certificates. It is declared first so it outlives everything made in it.
    TempDir dir_;
    testkit::TestCertificates certificates_;
    testkit::EnvOverride env_;
    std::mutex mutex_;
    std::map<std::string, testkit::Reply> replies_;
    // Declared last, so it is started after, and destroyed before, the replies its handler reads.
    testkit::HttpTestServer server_;
};

// What the restart would start; thrown so that nothing after it runs, as after a real one.
struct Restarted {
    // The program path the updater asked to start.
    fs::path program;
};
// The returned restart always throws, so its Error result is never returned. A test learns the
// program path by catching Restarted.
Restart restart_recorder() {
    return [](const fs::path& program) -> Error { throw Restarted{program}; };
}

struct FeedCase {
    const char* what;
    // When empty, the case uses offer() with `version`. Otherwise this reply is served on the feed
    // path as it stands.
    std::optional<testkit::Reply> reply;  // nothing: an offer of `version`
    std::string version;
    bool manual;
    // Empty means the check must show no dialog at all.
    std::optional<std::string> message;  // the one message shown, if any
};

TEST(CheckForUpdates, TellsWhatTheFeedSaysOnlyWhenAskedAndNeverOffersAnOlderVersion) {
    StandInFeed feed;
    testkit::EnvOverride env;
    // Without APPIMAGE the updater is not running from an AppImage. None of these cases is an
    // update, so nothing is installed either way.
    env.unset("APPIMAGE");
    const std::string up_to_date = "Corvane is up to date.";
    // Each answer is tried asked and by the loop. An automatic check stays silent both when there
    // is nothing new and when the feed fails. An asked check says so in a dialog.
    const std::vector<FeedCase> cases = {
        {"204, asked", testkit::reply(204), "", true, up_to_date},
        {"204, by the loop", testkit::reply(204), "", false, std::nullopt},
        {"the running version, asked", std::nullopt, "0.2.0", true, up_to_date},
        {"the running version, by the loop", std::nullopt, "0.2.0", false, std::nullopt},
        {"an older version", std::nullopt, "0.1.9", true, up_to_date},
        {"a pre-release of the running version", std::nullopt, "0.2.0-rc.1", true, up_to_date},
        {"a build of the running version", std::nullopt, "0.2.0+1", true, up_to_date},
        {"a pre-release of a newer version", std::nullopt, "1.2.3-rc", true, up_to_date},
        {"a pre-release of a newer version, by the loop", std::nullopt, "1.2.3-rc", false, std::nullopt},
        {"a failing feed, asked", testkit::reply(500, "oops"), "", true,
         "Couldn't check for updates: the update server answered with status 500"},
        {"a failing feed, by the loop", testkit::reply(500, "oops"), "", false, std::nullopt},
        {"an answer that is not JSON", testkit::reply(200, "<html>"), "", true,
         "Couldn't check for updates: the update server's answer can't be read"},
        {"a version that isn't one", std::nullopt, "v0.3.0", true,
         "Couldn't check for updates: the update server's version \"v0.3.0\" isn't a semantic version"},
    };
    // The feed outlives the cases and is rescripted each time. A fresh TestDesktop per case keeps
    // each case's dialogs apart.
    for (const auto& c : cases) {
        if (c.reply) {
            feed.on(StandInFeed::kFeedPath, *c.reply);
        } else {
            // No case here leads to a download, so the signature is never read.
            feed.offer(c.version, feed.url("/files/x"), "unused");
        }
        TestDesktop desktop;
        // The check returns normally. No case is an update, so the recorder's restart is never
        // reached.
        check_for_updates(desktop.handle, c.manual, feed.settings(configured().pubkey), restart_recorder());
        const auto dialogs = desktop.shell.dialogs();
        if (!c.message) {
            EXPECT_TRUE(dialogs.empty()) << c.what;
            continue;
        }
        // An asked check shows exactly one dialog, titled for the check.
        ASSERT_EQ(dialogs.size(), 1u) << c.what;
        EXPECT_EQ(dialogs[0].title, "Check for updates") << c.what;
        EXPECT_EQ(dialogs[0].text, *c.message) << c.what;
    }
    // Every case hit kFeedPath, which confirms the template expansion.
    EXPECT_EQ(feed.requests().back().target, StandInFeed::kFeedPath);
}

// A check ends in a dialog or in silence: the automatic one's failure reaches no log either.
TEST(CheckForUpdates, AnUnusableKeyAsksNoFeedAndIsReportedOnlyWhenAsked) {
    // The key is checked before any request. An automatic check with a bad key also writes nothing
    // to stderr.
    StandInFeed feed;
    testkit::EnvOverride env;
    env.unset("APPIMAGE");
    TestDesktop desktop;
    testkit::StderrCapture captured;
    check_for_updates(desktop.handle, false, feed.settings("not a key"), restart_recorder());
    EXPECT_TRUE(desktop.shell.dialogs().empty());
    EXPECT_EQ(captured.text(), "");
    check_for_updates(desktop.handle, true, feed.settings("not a key"), restart_recorder());
    ASSERT_EQ(desktop.shell.dialogs().size(), 1u);
    EXPECT_EQ(desktop.shell.dialogs()[0].text,
              "Couldn't check for updates: the update key isn't a minisign public key");
    // Neither the automatic nor the asked check contacted the feed.
    EXPECT_TRUE(feed.requests().empty());
}

TEST(CheckForUpdates, AnUnreachableFeedIsReportedOnlyWhenAsked) {
    testkit::EnvOverride env;
    env.unset("APPIMAGE");
    // A loopback address where nothing is expected to accept the connection, so the connection
    // itself fails.
    const Settings nowhere{"https://127.0.0.1:9/api/updates/{{target}}/{{arch}}/{{current_version}}",
                           configured().pubkey, "0.2.0"};
    TestDesktop desktop;
    testkit::StderrCapture captured;
    check_for_updates(desktop.handle, false, nowhere, restart_recorder());
    EXPECT_TRUE(desktop.shell.dialogs().empty());
    EXPECT_EQ(captured.text(), "");
    check_for_updates(desktop.handle, true, nowhere, restart_recorder());
    ASSERT_EQ(desktop.shell.dialogs().size(), 1u);
    // Only the prefix is fixed. The text in the parentheses is the connection error's own wording.
    EXPECT_TRUE(
        desktop.shell.dialogs()[0].text.starts_with("Couldn't check for updates: the update server can't be reached ("))
        << desktop.shell.dialogs()[0].text;
}

TEST(CheckForUpdates, WithoutAnAppImageANewerVersionSendsThePersonToTheDownloadPage) {
    StandInFeed feed;
    // The settings point at /moved, which redirects to the real feed path. The offer is then read
    // only if the redirect is followed.
    feed.on("/moved", testkit::reply(301, "", {{"Location", StandInFeed::kFeedPath}}));
    feed.offer("0.3.0", feed.url("/files/x"), "unused");
    Settings settings = feed.settings(configured().pubkey);
    settings.feed = feed.url("/moved");  // the feed itself moved: the redirect is followed
    testkit::EnvOverride env;
    env.unset("APPIMAGE");
    const std::pair<const char*, const char*> sites[] = {
        {"https://example.test/api/", "https://example.test/#download"},
        {"not an address", "not an address/#download"},
    };
    for (const auto& [api, page] : sites) {
        env.set("CORVANE_API", api);
        TestDesktop desktop;
        // The shell refuses to open the page. The test still expects a single dialog, so a failed
        // open shows nothing more.
        desktop.shell.refuse_open = "no handler";  // ignored
        // Even an automatic check shows the offer of a newer version. Only "Download" opens the
        // page.
        check_for_updates(desktop.handle, false, settings, restart_recorder());
        const auto dialogs = desktop.shell.dialogs();
        ASSERT_EQ(dialogs.size(), 1u);
        EXPECT_EQ(dialogs[0].title, "Update Corvane");
        EXPECT_EQ(dialogs[0].text,
                  "Version 0.3.0 is ready. Download it from the Corvane website and install it over this one; your "
                  "services keep running.");
        EXPECT_EQ(dialogs[0].yes_label, "Download");
        EXPECT_EQ(dialogs[0].no_label, "Later");
        EXPECT_EQ(desktop.shell.opened(), std::vector<std::string>{page});
    }
    // Both "Later" and a dialog with no answer must leave the page unopened, after exactly one
    // dialog.
    for (const std::optional<bool> answer : {std::optional<bool>(false), std::optional<bool>()}) {
        TestDesktop desktop;
        desktop.shell.answer = answer;  // "Later", or the box closed or never shown
        check_for_updates(desktop.handle, true, settings, restart_recorder());
        EXPECT_TRUE(desktop.shell.opened().empty());
        EXPECT_EQ(desktop.shell.dialogs().size(), 1u);
    }
}

// ---------------------------------------------------------------------------------------
// The loop

// Thrown by a test's sleep to end the loop, as the end of the program does.
struct LoopStopped {};

// The loop's waits and checks, in order: "wait <seconds>" and "check".
class LoopJournal {
public:
    // The number of waits after which sleep() ends the loop.
    explicit LoopJournal(std::size_t waits) : waits_left_(waits) {}

    // Each wait is recorded in seconds. On the last allowed wait it throws LoopStopped, so
    // update_loop is tested without real sleeping and ends by exception.
    Sleep sleep() {
        return [this](std::chrono::seconds wait) {
            entries.push_back("wait " + std::to_string(wait.count()));
            if (--waits_left_ == 0) throw LoopStopped{};
        };
    }
    std::vector<std::string> entries;

private:
    std::size_t waits_left_;
};

// Four waits allow three checks: 60 seconds before the first, then 86400 (24 × 3600) before each
// next one. The second check throws, and the loop must go on waiting a full day rather than stop
// or retry early.
TEST(UpdateLoop, ChecksAMinuteAfterStartThenADayAfterEachCheckEvenWhenOneBreaksOff) {
    LoopJournal journal(4);
    int checks = 0;
    const Check check = [&] {
        journal.entries.push_back("check");
        if (++checks == 2) throw std::runtime_error("the check broke off");
    };
    EXPECT_THROW(update_loop(journal.sleep(), check), LoopStopped);
    EXPECT_EQ(journal.entries, (std::vector<std::string>{"wait 60", "check", "wait 86400", "check", "wait 86400",
                                                         "check", "wait 86400"}));
}

TEST(UpdateLoop, ACheckThatBreaksOffIsToldOnStandardErrorAndTheNextDaysComes) {
    struct Case {
        const char* what;
        void (*check)();
        std::string line;
    };
    // Captureless lambdas convert to plain function pointers. The second case throws an int, so
    // the loop must also catch exceptions of no standard type.
    const Case cases[] = {
        {"a standard exception", [] { throw std::runtime_error("the feed's answer didn't read"); },
         "The update check stopped: the feed's answer didn't read\n"},
        {"anything else", [] { throw 7; }, "The update check stopped: an exception of no standard type\n"},
    };
    for (const auto& c : cases) {
        testkit::StderrCapture captured;
        // Two waits allow exactly one check between them.
        LoopJournal journal(2);
        EXPECT_THROW(update_loop(journal.sleep(), c.check), LoopStopped) << c.what;
        EXPECT_EQ(journal.entries, (std::vector<std::string>{"wait 60", "wait 86400"})) << c.what;
        // The breakoff is reported on stderr as one line, using the exception's what() text or a
        // fixed phrase for other types.
        EXPECT_EQ(captured.text(), c.line) << c.what;
    }
}

TEST(UpdateLoop, AFailedCheckSaysNothingAndTheNextDaysFindsTheNewVersion) {
    StandInFeed feed;
    testkit::EnvOverride env;
    env.unset("APPIMAGE");
    // The feed fails at first, so the first automatic check fails silently.
    feed.on(StandInFeed::kFeedPath, testkit::reply(500, "oops"));
    TestDesktop desktop;
    // "Later" is chosen, so the later offers are shown but nothing is installed and the loop goes
    // on.
    desktop.shell.answer = false;  // "Later"
    // How many times the feed had been asked at each wait.
    std::vector<std::size_t> asked;
    LoopJournal journal(4);
    // This wraps the journal's sleep. At the second wait, after the failed check, the feed starts
    // offering 0.3.0, so the second and third checks each show the offer.
    const Sleep sleep = [&, inner = journal.sleep()](std::chrono::seconds wait) {
        asked.push_back(feed.requests().size());
        // After the failed check, the feed comes back with a new version.
        if (asked.size() == 2) feed.offer("0.3.0", feed.url("/files/x"), "unused");
        inner(wait);
    };
    const Settings settings = feed.settings(configured().pubkey);
    EXPECT_THROW(update_loop(sleep, [&] { check_for_updates(desktop.handle, false, settings, restart_recorder()); }),
                 LoopStopped);
    EXPECT_EQ(journal.entries, (std::vector<std::string>{"wait 60", "wait 86400", "wait 86400", "wait 86400"}));
    EXPECT_EQ(asked, (std::vector<std::size_t>{0, 1, 2, 3}));
    const auto dialogs = desktop.shell.dialogs();
    // Two checks saw the offer and each showed it once, both titled as an update.
    ASSERT_EQ(dialogs.size(), 2u);  // the failure said nothing; "Later" leaves the offer for the next check
    for (const auto& dialog : dialogs) EXPECT_EQ(dialog.title, "Update Corvane");
}

// ---------------------------------------------------------------------------------------
// Installing in place

// A stand-in AppImage that this test program "runs from": APPDIR is the folder that holds
// the test program, as the AppImage runtime's mount holds the real one.
struct AppImageWorld {
    // Declared first, so the keys and the file to sign exist before anything refers to them.
    Signed keys;
    StandInFeed feed;
    TempDir install_dir;
    TempDir marker_dir;
    // The AppImage being replaced sits alone in its own folder, which files_beside() counts.
    fs::path appimage = install_dir / "Corvane.AppImage";
    fs::path marker = marker_dir / "marker";
    std::string old_build = "#!/bin/sh\necho old build\n";
    // A real program of this computer's kind, which writes its arguments to the marker.
    std::string new_build = testkit::read(CORVANE_UPDATE_STAND_IN);
    testkit::EnvOverride env;

    // The old build is written with mode 0755. Tests check that the install keeps exactly this
    // mode.
    AppImageWorld() {
        testkit::write(appimage, old_build);
        fs::permissions(appimage, fs::perms(0755));
        // What an update killed half way left behind: the next one clears it away.
        testkit::write(install_dir / ".Corvane.AppImage.update-Xk3m9Q", "#!/bin/sh\necho half a build");
        // The real new build's bytes are written to the signed file, so signatures made from
        // keys.file match what the feed serves.
        testkit::write(keys.file, new_build);
        feed.on("/files/new", testkit::reply(200, new_build));
        // The same build with extra bytes, so a signature of the new build must fail on it.
        feed.on("/files/tampered", testkit::reply(200, new_build + "# and something else\n"));
        // A relative Location, so the updater has to resolve it against the server's address.
        feed.on("/redirect/new", testkit::reply(302, "", {{"Location", "/files/new"}}));
        // APPDIR is set to the folder of the running test program, read from /proc/self/exe. The
        // updater accepts APPIMAGE only together with this APPDIR.
        env.set("APPIMAGE", appimage.string()).set("APPDIR", fs::read_symlink("/proc/self/exe").parent_path().string());
        env.set("CORVANE_TEST_MARKER", marker.string());
    }

    // The file's permission bits, including setuid, setgid and sticky. If stat fails, the zeroed
    // struct gives 0.
    mode_t mode() const {
        struct stat info {};
        ::stat(appimage.c_str(), &info);
        return info.st_mode & 07777;
    }
    // The number of entries in the install folder. 1 means only the AppImage, with no temporary or
    // half-written file left.
    std::size_t files_beside() const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(install_dir.path()), {}));
    }
};

struct InstallCase {
    const char* what;
    std::string path;  // where the offer's download is
    bool legacy = false;
    bool other_key = false;
    bool other_comment = false;
    // Empty means the build must be installed and the restart reached.
    std::optional<std::string> failure;  // nothing: installed
};

TEST(InstallUpdate, OnlyACorrectlySignedBuildReplacesTheProgramAndARefusalLeavesItWhole) {
    const std::vector<InstallCase> cases = {
        {"prehashed signature", "/files/new", false, false, false, std::nullopt},
        {"legacy signature", "/files/new", true, false, false, std::nullopt},
        {"download behind a redirect", "/redirect/new", false, false, false, std::nullopt},
        {"tampered download", "/files/tampered", false, false, false,
         "the update's signature doesn't match the download"},
        {"tampered download, legacy", "/files/tampered", true, false, false,
         "the update's signature doesn't match the download"},
        {"signed with another key", "/files/new", false, true, false, "the update isn't signed with Corvane's key"},
        {"trusted comment altered", "/files/new", false, false, true,
         "the update's trusted comment doesn't match its signature"},
        {"download missing", "/files/gone", false, false, false, "the download failed with status 404"},
    };
    for (const auto& c : cases) {
        AppImageWorld world;
        // The signature is made by our key or the other one, over the real new build, as legacy or
        // prehashed.
        std::string minisig = (c.other_key ? world.keys.other : world.keys.ours).sign(world.keys.file, c.legacy);
        if (c.other_comment) minisig = with_other_comment(minisig);
        world.feed.offer("0.3.0", world.feed.url(c.path), base64(minisig));
        TestDesktop desktop;
        std::optional<fs::path> restarted;
        try {
            // The key is given in base64 form. Settings accept any form parse_public_key reads.
            check_for_updates(desktop.handle, false, world.feed.settings(base64(world.keys.ours.pub_text)),
                              restart_recorder());
        } catch (const Restarted& restart) {
            restarted = restart.program;
        }
        const auto dialogs = desktop.shell.dialogs();
        // The restart prompt comes first in every case, including the refusals. Download and
        // verification therefore happen only after it.
        ASSERT_GE(dialogs.size(), 1u) << c.what;
        EXPECT_EQ(dialogs[0].text, "Version 0.3.0 is ready. Corvane restarts to finish; your services keep running.");
        EXPECT_EQ(dialogs[0].yes_label, "Restart");
        EXPECT_EQ(dialogs[0].no_label, "Later");
        if (!c.failure) {
            // The restart is asked to start the canonical path of the AppImage, which is now the
            // new build.
            EXPECT_EQ(restarted, fs::canonical(world.appimage)) << c.what;
            EXPECT_EQ(testkit::read(world.appimage), world.new_build) << c.what;
            EXPECT_EQ(dialogs.size(), 1u) << c.what;
        } else {
            EXPECT_FALSE(restarted) << c.what;
            ASSERT_EQ(dialogs.size(), 2u) << c.what;
            EXPECT_EQ(dialogs[1].title, "Update failed");
            EXPECT_EQ(dialogs[1].text, "Couldn't install the update: " + *c.failure) << c.what;
            // Whatever failed, the old build is still in place byte for byte.
            EXPECT_EQ(testkit::read(world.appimage), world.old_build) << c.what;
        }
        // Success and refusal alike leave mode 0755 on the program file.
        EXPECT_EQ(world.mode(), 0755u) << c.what;
        // The stale temporary file from the constructor is gone, and no new one is left.
        EXPECT_EQ(world.files_beside(), 1u) << c.what << ": a temporary file is left beside the program";
    }
}

// The signature's trusted comment must name the program and exactly the offered version, compared
// as text. A refusal must come before the download.
TEST(InstallUpdate, OnlyABuildSignedAsTheOfferedNewerVersionIsFetched) {
    struct Case {
        const char* what;
        std::string comment;
        std::string offered;
        std::optional<std::string> failure;  // nothing: installed
    };
    const Case cases[] = {
        {"signed as the version offered", "corvane-desktop 0.3.0", "0.3.0", std::nullopt},
        {"an old build, genuinely signed, offered as 9.9.9", "corvane-desktop 0.1.0", "9.9.9",
         "the update is signed as version 0.1.0, not the 9.9.9 offered"},
        {"a newer signed version than the one offered", "corvane-desktop 0.4.0", "0.3.0",
         "the update is signed as version 0.4.0, not the 0.3.0 offered"},
        {"minisign's own comment", "timestamp:1765800000\tfile:Corvane.AppImage\thashed", "0.3.0",
         "the update's signature doesn't say which version of corvane-desktop it is"},
        {"another program's name", "corvane 0.3.0", "0.3.0",
         "the update's signature doesn't say which version of corvane-desktop it is"},
        {"the name in other letters", "Corvane-Desktop 0.3.0", "0.3.0",
         "the update's signature doesn't say which version of corvane-desktop it is"},
        {"the version in other words", "corvane-desktop v0.3.0", "0.3.0",
         "the update is signed as version v0.3.0, not the 0.3.0 offered"},
        {"more after the version", "corvane-desktop 0.3.0 (nightly)", "0.3.0",
         "the update is signed as version 0.3.0 (nightly), not the 0.3.0 offered"},
    };
    for (const auto& c : cases) {
        AppImageWorld world;
        // Each case signs the same new build with its own trusted comment.
        world.feed.offer(c.offered, world.feed.url("/files/new"),
                         base64(world.keys.ours.sign(world.keys.file, false, c.comment)));
        TestDesktop desktop;
        bool restarted = false;
        try {
            check_for_updates(desktop.handle, false, world.feed.settings(world.keys.ours.pub_text), restart_recorder());
        } catch (const Restarted&) {
            restarted = true;
        }
        const auto dialogs = desktop.shell.dialogs();
        bool fetched = false;
        // True if any request asked for the download.
        for (const auto& request : world.feed.requests()) fetched = fetched || request.target == "/files/new";
        if (!c.failure) {
            EXPECT_TRUE(restarted) << c.what;
            EXPECT_EQ(testkit::read(world.appimage), world.new_build) << c.what;
            continue;
        }
        EXPECT_FALSE(restarted) << c.what;
        EXPECT_FALSE(fetched) << c.what << ": refused only after the download";
        ASSERT_EQ(dialogs.size(), 2u) << c.what;
        EXPECT_EQ(dialogs[1].title, "Update failed") << c.what;
        EXPECT_EQ(dialogs[1].text, "Couldn't install the update: " + *c.failure) << c.what;
        EXPECT_EQ(testkit::read(world.appimage), world.old_build) << c.what;
        EXPECT_EQ(world.files_beside(), 1u) << c.what;
    }
}

// check_signed_version takes the trusted comment, the offered version and the running version. The
// version after the program name must equal the offer, and is_update must hold against the running
// version.
TEST(InstallUpdate, TheSignedVersionMustBeNewerThanTheRunningOne) {
    struct Case {
        const char* comment;
        const char* offered;
        const char* running;
        std::optional<std::string> failure;
    };
    // A pre-release offered to a release gets its own message, even when higher, as 1.2.3-rc is.
    // Versions that do not parse, such as "0.3" and an empty one, get the "isn't newer" message.
    const Case cases[] = {
        {"corvane-desktop 0.3.0", "0.3.0", "0.2.0", std::nullopt},
        {"corvane-desktop 0.2.1-rc.1", "0.2.1-rc.1", "0.2.0",
         "the update is signed as version 0.2.1-rc.1, a pre-release, and 0.2.0 isn't one"},
        {"corvane-desktop 1.2.3-rc", "1.2.3-rc", "0.2.0",
         "the update is signed as version 1.2.3-rc, a pre-release, and 0.2.0 isn't one"},
        {"corvane-desktop 0.3.0-rc.2", "0.3.0-rc.2", "0.3.0-rc.1", std::nullopt},
        {"corvane-desktop 0.3.0", "0.3.0", "0.3.0-rc.1", std::nullopt},
        {"corvane-desktop 0.2.0", "0.2.0", "0.2.0",
         "the update is signed as version 0.2.0, which isn't newer than 0.2.0"},
        {"corvane-desktop 0.1.0", "0.1.0", "0.2.0",
         "the update is signed as version 0.1.0, which isn't newer than 0.2.0"},
        {"corvane-desktop 0.2.0-rc.1", "0.2.0-rc.1", "0.2.0",
         "the update is signed as version 0.2.0-rc.1, which isn't newer than 0.2.0"},
        {"corvane-desktop 0.3", "0.3", "0.2.0", "the update is signed as version 0.3, which isn't newer than 0.2.0"},
        {"corvane-desktop ", "", "0.2.0", "the update is signed as version , which isn't newer than 0.2.0"},
    };
    for (const auto& c : cases) {
        // Only the comment, the offer and the running version are checked. No download or
        // signature is involved.
        const Status checked = check_signed_version(c.comment, c.offered, c.running);
        if (!c.failure) {
            EXPECT_TRUE(checked) << c.comment << ": " << checked.error().text();
        } else {
            ASSERT_FALSE(checked) << c.comment;
            EXPECT_EQ(checked.error().text(), *c.failure);
        }
    }
}

// The first bytes of an ELF file: its class, byte order, type and machine.
std::string elf_header(unsigned char elf_class, unsigned char byte_order, std::uint16_t type, std::uint16_t machine) {
    // The header starts as kProgramHeaderBytes zero bytes. The magic, class, byte order and
    // version then go into the identification bytes.
    std::string header(kProgramHeaderBytes, '\0');
    header.replace(0, SELFMAG, ELFMAG);
    header[EI_CLASS] = static_cast<char>(elf_class);
    header[EI_DATA] = static_cast<char>(byte_order);
    header[EI_VERSION] = EV_CURRENT;
    // put writes a 16-bit field in the header's own byte order. For example, EM_X86_64 (62)
    // little-endian gives the bytes 62 and 0.
    const bool little = byte_order == ELFDATA2LSB;
    const auto put = [&](std::size_t at, std::uint16_t value) {
        header[at + (little ? 0 : 1)] = static_cast<char>(value & 0xff);
        header[at + (little ? 1 : 0)] = static_cast<char>(value >> 8);
    };
    // Offset 16 is e_type and 18 is e_machine, right after the 16 identification bytes of the ELF
    // header.
    put(16, type);
    put(18, machine);
    return header;
}

// check_program compares a download's header with the running program's own. Class, byte order and
// machine must match. The type may be ET_DYN or ET_EXEC but not an object file or a core dump.
TEST(InstallUpdate, AnUpdateMustBeAProgramForTheProcessorThisOneRunsOn) {
    const std::string x86_64 = elf_header(ELFCLASS64, ELFDATA2LSB, ET_DYN, EM_X86_64);
    const std::string aarch64 = elf_header(ELFCLASS64, ELFDATA2LSB, ET_DYN, EM_AARCH64);
    const std::string other = "the update is built for another kind of processor";
    const std::string no_program = "the update isn't a program this computer can run";
    struct Case {
        const char* what;
        std::string download;
        std::string own;
        std::optional<std::string> failure;
    };
    // A 32-bit or big-endian build counts as another processor. Anything that is not a full ELF
    // program header, including a script, a header one byte short, or nothing, is "not a program".
    const Case cases[] = {
        {"the same kind", x86_64, x86_64, std::nullopt},
        {"a program linked at a fixed address", elf_header(ELFCLASS64, ELFDATA2LSB, ET_EXEC, EM_X86_64), x86_64,
         std::nullopt},
        {"an aarch64 build where aarch64 runs", aarch64, aarch64, std::nullopt},
        {"an aarch64 build on x86_64", aarch64, x86_64, other},
        {"an x86_64 build on aarch64", x86_64, aarch64, other},
        {"a 32-bit build", elf_header(ELFCLASS32, ELFDATA2LSB, ET_EXEC, EM_386), x86_64, other},
        {"a big-endian build", elf_header(ELFCLASS64, ELFDATA2MSB, ET_DYN, EM_AARCH64), aarch64, other},
        {"an object file", elf_header(ELFCLASS64, ELFDATA2LSB, ET_REL, EM_X86_64), x86_64, no_program},
        {"a core dump", elf_header(ELFCLASS64, ELFDATA2LSB, ET_CORE, EM_X86_64), x86_64, no_program},
        {"a script", "#!/bin/sh\necho new build\n", x86_64, no_program},
        {"a header cut short", x86_64.substr(0, kProgramHeaderBytes - 1), x86_64, no_program},
        {"nothing", "", x86_64, no_program},
    };
    for (const auto& c : cases) {
        // Both arguments are byte strings, so no file is read here.
        const Status checked = check_program(c.download, c.own);
        if (!c.failure) {
            EXPECT_TRUE(checked) << c.what << ": " << checked.error().text();
        } else {
            ASSERT_FALSE(checked) << c.what;
            EXPECT_EQ(checked.error().text(), *c.failure) << c.what;
        }
    }
}

// The build with its header changed as `header` says, the rest kept.
std::string rebuilt(std::string build, const std::string& header) { return build.replace(0, header.size(), header); }

// These builds are correctly signed, so only the processor check can refuse them. The refusal must
// leave the old file and its mode untouched.
TEST(InstallUpdate, ASignedBuildForAnotherProcessorIsNeverPutInPlace) {
    struct Case {
        const char* what;
        std::string (*build)(const std::string& ours);
        std::string failure;
    };
    const Case cases[] = {
        {"aarch64",
         [](const std::string& ours) { return rebuilt(ours, elf_header(ELFCLASS64, ELFDATA2LSB, ET_DYN, EM_AARCH64)); },
         "the update is built for another kind of processor"},
        {"32-bit x86",
         [](const std::string& ours) { return rebuilt(ours, elf_header(ELFCLASS32, ELFDATA2LSB, ET_DYN, EM_386)); },
         "the update is built for another kind of processor"},
        {"a script", [](const std::string&) { return std::string("#!/bin/sh\necho new build\n"); },
         "the update isn't a program this computer can run"},
    };
    for (const auto& c : cases) {
        AppImageWorld world;
        // The foreign build is made from the real new build. It is written back to the signed file
        // so its signature verifies.
        const std::string build = c.build(world.new_build);
        testkit::write(world.keys.file, build);
        // The offer's download serves the same bytes that were signed.
        world.feed.on("/files/foreign", testkit::reply(200, build));
        world.feed.offer("0.3.0", world.feed.url("/files/foreign"),
                         base64(world.keys.ours.sign(world.keys.file, false)));
        TestDesktop desktop;
        check_for_updates(desktop.handle, true, world.feed.settings(world.keys.ours.pub_text), restart_recorder());
        const auto dialogs = desktop.shell.dialogs();
        ASSERT_EQ(dialogs.size(), 2u) << c.what;
        EXPECT_EQ(dialogs[1].title, "Update failed") << c.what;
        EXPECT_EQ(dialogs[1].text, "Couldn't install the update: " + c.failure) << c.what;
        EXPECT_EQ(testkit::read(world.appimage), world.old_build) << c.what;
        EXPECT_EQ(world.mode(), 0755u) << c.what;
        EXPECT_EQ(world.files_beside(), 1u) << c.what;
    }
}

// A raw answer: a header with these fields, then the body as it stands.
testkit::Reply raw_answer(const std::string& fields, const std::string& body) {
    // The reply is the whole response text as it stands, so the tests control the framing headers.
    // With Connection: close, a body without a length ends when the connection closes.
    return testkit::Reply{"HTTP/1.1 200 OK\r\n" + fields + "Connection: close\r\n\r\n" + body, false, false};
}

// The body is split into 16 KiB pieces, each preceded by its size in hex. For example, 256 KiB
// gives 16 chunks of "4000\r\n" plus 16384 bytes, then the final "0\r\n\r\n".
std::string chunked(const std::string& body) {
    std::string out;
    constexpr std::size_t kPiece = 16u << 10;
    for (std::size_t at = 0; at < body.size(); at += kPiece) {
        const std::string part = body.substr(at, kPiece);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", part.size());
        out += size + part + "\r\n";
    }
    return out + "0\r\n\r\n";
}

// The cap is 536870912 bytes (512 × 1024 × 1024). A declared Content-Length above it is refused
// from the header alone. Exactly 512 MiB passes that check, but the body is far shorter than
// declared, so the download still fails for another reason.
TEST(InstallUpdate, ADeclaredLengthOver512MiBIsRefusedBeforeTheDownload) {
    struct Case {
        const char* what;
        const char* length;
        bool too_large;
    };
    const Case cases[] = {
        {"a terabyte", "1000000000000", true},
        {"one byte over 512 MiB", "536870913", true},
        {"512 MiB exactly, cut short", "536870912", false},
    };
    for (const auto& c : cases) {
        AppImageWorld world;
        world.feed.on("/files/huge", raw_answer(std::string("Content-Length: ") + c.length + "\r\n", world.new_build));
        world.feed.offer("0.3.0", world.feed.url("/files/huge"), base64(world.keys.ours.sign(world.keys.file, false)));
        TestDesktop desktop;
        check_for_updates(desktop.handle, true, world.feed.settings(world.keys.ours.pub_text), restart_recorder());
        const auto dialogs = desktop.shell.dialogs();
        ASSERT_EQ(dialogs.size(), 2u) << c.what;
        const std::string& text = dialogs[1].text;
        EXPECT_TRUE(text.starts_with("Couldn't install the update: the download failed (")) << text;
        // Only the two over-cap cases end with the size message.
        EXPECT_EQ(text.ends_with(" is larger than 512 MiB)"), c.too_large) << c.what << ": " << text;
        EXPECT_EQ(testkit::read(world.appimage), world.old_build) << c.what;
        EXPECT_EQ(world.files_beside(), 1u) << c.what;
    }
}

TEST(InstallUpdate, ABodyWithoutADeclaredLengthStopsAtTheCap) {
    AppImageWorld world;
    // A 256 KiB body, four times the 64 KiB cap given to install below.
    const std::string body(256u << 10, 'x');
    world.feed.on("/files/chunked", raw_answer("Transfer-Encoding: chunked\r\n", chunked(body)));
    world.feed.on("/files/until-close", raw_answer("", body));
    const auto key = *parse_public_key(world.keys.ours.pub_text);
    const std::string signature = base64(world.keys.ours.sign(world.keys.file, false));
    for (const char* path : {"/files/chunked", "/files/until-close"}) {
        const Offer offer{"0.3.0", world.feed.url(path), signature};
        // install is called directly with a 64 KiB cap. Neither answer declares a length, so the
        // cap must be enforced while reading.
        const Status installed = install(offer, key, world.appimage, "0.2.0", 64u << 10);
        ASSERT_FALSE(installed) << path;
        // Both framings must stop at the cap rather than read the whole body.
        EXPECT_TRUE(installed.error().text().ends_with(" is larger than 64 KiB)")) << installed.error().text();
        EXPECT_EQ(testkit::read(world.appimage), world.old_build) << path;
        EXPECT_EQ(world.files_beside(), 1u) << path;
    }
}

TEST(InstallUpdate, AnAppImageVariableInheritedFromAnotherProgramIsRefused) {
    struct Case {
        const char* what;
        std::optional<std::string> appimage;  // relative to the world's folder when not absolute
        std::optional<std::string> appdir;
    };
    AppImageWorld world;
    // The folder that APPDIR must name for the AppImage to count as this program's own.
    const std::string own_folder = fs::read_symlink("/proc/self/exe").parent_path().string();
    const TempDir elsewhere;
    // Each case breaks one condition: APPDIR naming another folder or missing, or APPIMAGE empty,
    // naming a folder, or naming nothing. All give the same message.
    const Case cases[] = {
        {"APPDIR of another AppImage's mount", world.appimage.string(), elsewhere.path().string()},
        {"no APPDIR at all", world.appimage.string(), std::nullopt},
        {"an empty APPIMAGE", "", own_folder},
        {"APPIMAGE naming a folder", world.install_dir.path().string(), own_folder},
        {"APPIMAGE naming nothing", (world.install_dir / "missing").string(), own_folder},
    };
    // One correctly signed offer serves every case. Only the environment differs.
    world.feed.offer("0.3.0", world.feed.url("/files/new"), base64(world.keys.ours.sign(world.keys.file, false)));
    for (const auto& c : cases) {
        testkit::EnvOverride env;
        // The void casts give both branches of the conditional the same type, so one expression
        // sets or unsets the variable.
        c.appimage ? (void)env.set("APPIMAGE", *c.appimage) : (void)env.unset("APPIMAGE");
        c.appdir ? (void)env.set("APPDIR", *c.appdir) : (void)env.unset("APPDIR");
        TestDesktop desktop;
        check_for_updates(desktop.handle, true, world.feed.settings(world.keys.ours.pub_text), restart_recorder());
        const auto dialogs = desktop.shell.dialogs();
        ASSERT_EQ(dialogs.size(), 2u) << c.what;
        // The restart prompt is still shown. The AppImage check comes only after the person
        // agrees.
        EXPECT_EQ(dialogs[0].yes_label, "Restart") << c.what;
        EXPECT_EQ(dialogs[1].title, "Update failed") << c.what;
        EXPECT_EQ(dialogs[1].text,
                  "Couldn't install the update: this program doesn't run from the AppImage that APPIMAGE names")
            << c.what;
        // The world's AppImage is untouched in every case.
        EXPECT_EQ(testkit::read(world.appimage), world.old_build) << c.what;
        EXPECT_EQ(world.mode(), 0755u) << c.what;
    }
}

TEST(InstallUpdate, LaterLeavesTheProgramAlone) {
    AppImageWorld world;
    world.feed.offer("0.3.0", world.feed.url("/files/new"), base64(world.keys.ours.sign(world.keys.file, false)));
    TestDesktop desktop;
    // "Later" ends the check after the first dialog.
    desktop.shell.answer = false;
    check_for_updates(desktop.handle, true, world.feed.settings(world.keys.ours.pub_text), restart_recorder());
    EXPECT_EQ(desktop.shell.dialogs().size(), 1u);
    EXPECT_EQ(testkit::read(world.appimage), world.old_build);
    // No request asked for the download, so nothing was fetched before agreement.
    for (const auto& request : world.feed.requests()) EXPECT_NE(request.target, "/files/new");
}

// Run by the next test in a child process, which the restart replaces with the new build.
TEST(UpdateRestart, DISABLED_ChildChecksInstallsAndRestarts) {
    // The parent test passes the feed template and key through the environment.
    const char* feed = std::getenv("CORVANE_TEST_FEED");
    const char* key = std::getenv("CORVANE_TEST_KEY");
    ASSERT_TRUE(feed && key);
    TestDesktop desktop;
    // The real restart is used here, so on success the process is replaced and nothing after this
    // line runs.
    check_for_updates(desktop.handle, true, Settings{feed, key, "0.2.0"}, restart);
    // Reached only when the restart did not happen.
    for (const auto& dialog : desktop.shell.dialogs()) ADD_FAILURE() << dialog.title << ": " << dialog.text;
}

TEST(UpdateRestart, TheInstalledBuildRunsInPlaceOfTheProgram) {
    AppImageWorld world;
    world.feed.offer("0.3.0", world.feed.url("/files/new"), base64(world.keys.ours.sign(world.keys.file, false)));
    // The filter runs only the disabled child test, and --gtest_also_run_disabled_tests lets it
    // run.
    const std::string filter = "--gtest_filter=UpdateRestart.DISABLED_ChildChecksInstallsAndRestarts";
    testkit::RunOptions options;
    // An empty key is enough here, because only the feed template of these settings is used.
    options.env = {{"CORVANE_TEST_FEED", world.feed.settings("").feed},
                   {"CORVANE_TEST_KEY", world.keys.ours.pub_text},
                   {"APPIMAGE", world.appimage.string()}};
    const auto child =
        testkit::run({fs::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests", filter}, options);
    EXPECT_EQ(child.exit_code, 0) << child.out << child.err;
    // The marker holds the child's own arguments, so the restart started the new build with the
    // arguments the old one had.
    EXPECT_EQ(testkit::read(world.marker), "new build ran:--gtest_also_run_disabled_tests " + filter + "\n")
        << child.out << child.err;
    // The installed build keeps mode 0755, which it needs to be run as a program.
    EXPECT_EQ(world.mode(), 0755u);
}

// ---------------------------------------------------------------------------------------
// The parts refresh

// Records restarts in order; the named labels fail.
class RestartJournal final : public services::ServiceManager {
public:
    // Only restart is recorded. Every other operation succeeds or answers false without doing
    // anything.
    Status install_unit(const services::ServiceUnit&) override { return {}; }
    Status install_autostart(std::string_view, const fs::path&) override { return {}; }
    // Each label is recorded before a failure is decided, so failed restarts also appear in the
    // journal, in call order.
    Status restart(std::string_view label) override {
        const std::lock_guard lock(mutex_);
        restarted_.emplace_back(label);
        // Labels in `failing` return an error, so tests can see whether later restarts still
        // happen.
        if (failing.contains(std::string(label))) return fail("systemctl failed");
        return {};
    }
    bool is_active(std::string_view) override { return false; }
    bool autostart_exists(std::string_view) override { return false; }
    Status remove(std::string_view) override { return {}; }

    std::vector<std::string> restarted() const {
        const std::lock_guard lock(mutex_);
        return restarted_;
    }
    // Set by a test before use. It is read unlocked by restart().
    std::set<std::string> failing;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> restarted_;
};

// The buffer holds two hex digits per digest byte plus libsodium's terminating NUL, which pop_back
// removes. This leaves 64 characters for SHA-256.
std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    std::string hex(2 * sizeof digest + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), digest, sizeof digest);
    hex.pop_back();
    return hex;
}

// A script that prints a version line for the given version. The old and new connectors differ
// only in this line.
std::string connector_program(const std::string& version) {
    return "#!/bin/sh\necho \"cloudflared version " + version + " (built 2026-01-01-0000 UTC)\"\n";
}

// A data folder where setup installed every part, the connector one version behind the
// test manifest, whose new connector the stand-in download server holds.
struct PartsWorld {
    TempDir dir;
    fs::path data = dir / "data";
    StandInFeed downloads;
    fakes::MemorySecrets secrets;
    // The account client points at an address where no connection is expected to succeed.
    platform::HttpAccountClient account{"http://127.0.0.1:9/api"};
    RestartJournal services;
    // App takes the data folder, account client, service manager and secrets declared above, so
    // they must be declared before it.
    App app{data, account, services, secrets};
    testing::RecordingShell shell;
    Handle handle{app, shell};
    // The manifest of wanted part versions. Only the connector differs from what is installed.
    parts::Parts entry;
    testkit::EnvOverride env;

    PartsWorld() {
        // Service labels get this prefix. The restart journal then records "test.parts.engine" and
        // the others.
        env.set("CORVANE_LABEL_PREFIX", "test.parts");
        const std::string new_connector = connector_program("2026.2.0");
        downloads.on("/files/connector", testkit::reply(200, new_connector));
        // Node's version matches the installed one, so its url and all-zero hash are never used.
        entry.node = {"v22.0.0", downloads.url("/files/node"), std::string(64, '0'), std::nullopt};
        // The connector is newer than the installed 2026.1.0. Its hash is the real SHA-256 of the
        // served program, so the download verifies.
        entry.connector = {"2026.2.0", downloads.url("/files/connector"), sha256_hex(new_connector), "exe"};
        entry.engine = {"@cloudcli-ai/cloudcli", "1.2.3"};
        entry.viewer = {"@novnc/novnc", "1.5.0"};

        // The installed parts are written where installed_versions reads them, with the engine and
        // viewer versions matching the manifest.
        testkit::write(parts::node_binary(data), "#!/bin/sh\necho v22.0.0\n");
        fs::permissions(parts::node_binary(data), fs::perms(0755));
        testkit::write(parts::connector_binary(data), connector_program("2026.1.0"));
        fs::permissions(parts::connector_binary(data), fs::perms(0755));
        testkit::write(data / "engine/node_modules/@cloudcli-ai/cloudcli/package.json", R"({"version":"1.2.3"})");
        testkit::write(data / "engine/node_modules/@novnc/novnc/package.json", R"({"version":"1.5.0"})");
        // Setup's install step is done and a computer id exists, which the refresh needs before it
        // installs and restarts.
        app.state.steps_done = {"sign-in", "check", "install"};
        app.state.computer_id = "c-1";
    }
};

TEST(UpdateParts, InstallsTheOutdatedPartThenRestartsEngineGateAndConnectorWhateverFails) {
    PartsWorld world;
    // The engine's restart fails. Gate and connector must still be restarted after it.
    world.services.failing = {"test.parts.engine"};
    // The precondition: only the connector is outdated.
    ASSERT_EQ(parts::outdated(parts::installed_versions(world.data), world.entry),
              std::vector<std::string>{"connector"});
    testkit::StderrCapture captured;
    update_parts(world.handle, world.entry);
    EXPECT_EQ(captured.text(), "") << "the refresh reports nothing, not even the failed restart";
    // The new connector is in place and reports its version.
    EXPECT_EQ(parts::installed_versions(world.data).at("connector"), "2026.2.0");
    EXPECT_EQ(world.services.restarted(),
              (std::vector<std::string>{"test.parts.engine", "test.parts.gate", "test.parts.connector"}));
    // parts_ready is set after the refresh, even though the engine's restart failed.
    EXPECT_TRUE(world.handle.parts_ready.load());
    EXPECT_TRUE(world.shell.dialogs().empty());
    EXPECT_TRUE(world.shell.events().empty());
}

TEST(UpdateParts, AFailedInstallMarksThePartsRestartsNothingAndSaysNothing) {
    PartsWorld world;
    // A url the download server answers with 404, so installing the connector fails.
    world.entry.connector.url = world.downloads.url("/files/missing");
    testkit::StderrCapture captured;
    update_parts(world.handle, world.entry);
    EXPECT_EQ(captured.text(), "") << "the refresh reports nothing";
    EXPECT_FALSE(world.handle.parts_ready.load());
    EXPECT_TRUE(world.services.restarted().empty());
    // The failed install leaves the existing connector at its old version.
    EXPECT_EQ(parts::installed_versions(world.data).at("connector"), "2026.1.0");  // the old one still works
    EXPECT_TRUE(world.shell.dialogs().empty());
}

TEST(UpdateParts, DoesNothingBeforeSetupInstalledThePartsOrWhenTheyAreCurrent) {
    {
        PartsWorld world;
        // Without the "install" step nothing is downloaded or restarted.
        world.app.state.steps_done = {"sign-in", "check"};
        update_parts(world.handle, world.entry);
        EXPECT_TRUE(world.downloads.requests().empty());
        EXPECT_TRUE(world.services.restarted().empty());
    }
    {
        PartsWorld world;
        // With the manifest matching the installed connector, nothing is outdated, so no request
        // is made.
        world.entry.connector.version = "2026.1.0";
        update_parts(world.handle, world.entry);
        EXPECT_TRUE(world.downloads.requests().empty());
        EXPECT_TRUE(world.services.restarted().empty());
    }
    {
        PartsWorld world;
        // Without a computer id the outdated connector is still installed, but no service is
        // restarted.
        world.app.state.computer_id.reset();
        update_parts(world.handle, world.entry);
        EXPECT_EQ(parts::installed_versions(world.data).at("connector"), "2026.2.0");
        EXPECT_TRUE(world.services.restarted().empty());  // no address yet: no services to restart
    }
}

}  // namespace
}  // namespace corvane::desktop::updates
