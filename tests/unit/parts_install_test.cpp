// The parts installation against a local HTTPS download server (tests/e2e/lib/download-server.mjs)
// that redirects like the release hosts, with parts built by the test.
#include "archives.hpp"
#include "core_fakes.hpp"
#include "download_world.hpp"
#include "http_test_server.hpp"
#include "json_util.hpp"
#include "parts.hpp"
#include "paths.hpp"
#include "process.hpp"
#include "removal_mark.hpp"
#include "testkit.hpp"
#include "uninstall.hpp"
#include "waiting.hpp"

#include <csignal>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::ArchiveEntry;
using Steps = std::vector<std::pair<std::string, std::string>>;

using testkit::write;

using testkit::wait_until;

std::optional<std::string> answer(const fs::path& program) { return parts::version_output(program); }

class PartsInstall : public ::testing::Test {
protected:
    virtual bool with_node_runtime() const { return false; }

    void SetUp() override {
        // Made by setup's first step: an installation never makes it.
        fs::create_directories(data);
        world.emplace(dir.path(), with_node_runtime());
        info = world->info();
        origin = world->origin();
        files = world->files();
    }

    parts::Download serve(const std::string& name, const std::string& bytes, const std::string& version,
                          std::optional<std::string> kind = std::nullopt) {
        return world->serve(name, bytes, version, std::move(kind));
    }
    parts::Download runtime(const std::string& version, std::size_t padding = 0) {
        return world->runtime(version, padding);
    }
    parts::Download connector(const std::string& version, std::size_t padding = 0) {
        return world->connector(version, padding);
    }
    parts::Parts parts_of(parts::Download node, parts::Download conn) {
        return testkit::DownloadWorld::parts_of(std::move(node), std::move(conn));
    }

    Result<parts::Versions> install(const parts::Parts& parts, Steps* steps = nullptr, const fs::path* at = nullptr) {
        return parts::install(at ? *at : data, parts, [&](const parts::InstallProgress& step) {
            if (steps) steps->emplace_back(step.part, step.message);
        });
    }

    std::string npm_log() { return world->npm_log(); }

    // Nothing of an installation's own stays behind in the data folder.
    void expect_no_leftovers(const fs::path& folder) {
        EXPECT_FALSE(fs::exists(folder / ".downloads"));
        EXPECT_FALSE(fs::exists(folder / "runtime/.node.staging"));
        EXPECT_FALSE(fs::exists(folder / "connector/.cloudflared.new"));
    }

    testkit::TempDir dir;
    fs::path data = dir / "data";
    std::optional<testkit::DownloadWorld> world;
    testkit::EnvOverride env;
    json_util::ordered_json info;
    std::string origin;
    fs::path files;
};

const Steps kFullRun{{"node", "Downloading Node"},
                     {"node", "Node ready"},
                     {"connector", "Downloading the connector"},
                     {"connector", "Connector ready"},
                     {"engine", "Installing the engine"},
                     {"engine", "Engine ready"}};
const Steps kAllReady{{"node", "Node ready"}, {"connector", "Connector ready"}, {"engine", "Engine ready"}};

TEST_F(PartsInstall, InstallsEverythingThenNothingMore) {
    const auto parts = parts_of(runtime("v9.1.0"), connector("2026.1.1"));
    Steps steps;
    auto versions = install(parts, &steps);
    ASSERT_TRUE(versions.has_value()) << versions.error().text();
    EXPECT_EQ(steps, kFullRun);
    EXPECT_EQ(
        *versions,
        (parts::Versions{{"connector", "2026.1.1"}, {"engine", "1.37.5"}, {"node", "v9.1.0"}, {"viewer", "1.7.0"}}));
    EXPECT_TRUE(parts::outdated(*versions, parts).empty());
    EXPECT_EQ(npm_log(), "PATH=" + (data / "runtime/node/bin").string() + ":/usr/bin:/bin\n" +
                             parts::npm_cli(data).string() + "\ninstall\n--prefix\n" + (data / "engine").string() +
                             "\n--omit=dev\n--no-audit\n--no-fund\n--loglevel=error\n@cloudcli-ai/"
                             "cloudcli@1.37.5\n@novnc/novnc@1.7.0\n");
    struct stat st {};
    ASSERT_EQ(::stat(parts::connector_binary(data).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(fs::read_symlink(data / "runtime/node/bin/npm"), "../lib/node_modules/npm/bin/npm-cli.js");
    expect_no_leftovers(data);

    // Everything current: only the "ready" steps, no download, no npm.
    const std::string log = npm_log();
    fs::remove_all(files);
    steps.clear();
    versions = install(parts, &steps);
    ASSERT_TRUE(versions.has_value());
    EXPECT_EQ(steps, kAllReady);
    EXPECT_EQ(npm_log(), log);
}

TEST_F(PartsInstall, OnlyTheViewerDiffers) {
    auto parts = parts_of(runtime("v9.1.0"), connector("2026.1.1"));
    ASSERT_TRUE(install(parts).has_value());
    fs::remove_all(files);  // a download now would fail
    parts.viewer.version = "1.8.0";
    Steps steps;
    auto versions = install(parts, &steps);
    ASSERT_TRUE(versions.has_value()) << versions.error().text();
    EXPECT_EQ(steps, (Steps{{"node", "Node ready"},
                            {"connector", "Connector ready"},
                            {"engine", "Installing the engine"},
                            {"engine", "Engine ready"}}));
    EXPECT_EQ(versions->at("viewer"), "1.8.0");
    EXPECT_NE(npm_log().find("@cloudcli-ai/cloudcli@1.37.5\n@novnc/novnc@1.8.0\n"), std::string::npos);
}

// A build whose manifest still has the tree's placeholder digests can install no part it
// must fetch: it says so at the part, before announcing or fetching anything for it, rather
// than blaming the download.
TEST_F(PartsInstall, APlaceholderDigestIsToldBeforeAnythingIsFetched) {
    const std::string zeros(64, '0');
    // Where nothing answers: a fetch would end as a failed download, not as this.
    const std::string nowhere = "https://127.0.0.1:9/part";
    auto unpinned_node = runtime("v9.2.0");
    unpinned_node.sha256 = zeros;
    unpinned_node.url = nowhere;
    auto unpinned_connector = connector("2026.2.2");
    unpinned_connector.sha256 = zeros;
    unpinned_connector.url = nowhere;
    struct Case {
        std::string what;
        parts::Parts parts;
        Error error;
        Steps steps;
    };
    ASSERT_TRUE(install(parts_of(runtime("v9.1.0"), connector("2026.1.1"))).has_value());
    const Case cases[] = {
        {"the runtime", parts_of(unpinned_node, connector("2026.1.1")), parts::unpinned("Node"), {}},
        {"the connector once the runtime is current",
         parts_of(runtime("v9.1.0"), unpinned_connector),
         parts::unpinned("connector"),
         {{"node", "Node ready"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Steps steps;
        auto result = install(c.parts, &steps);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.error);
        EXPECT_EQ(steps, c.steps);
        EXPECT_EQ(answer(parts::node_binary(data)), "v9.1.0");
        expect_no_leftovers(data);
    }
    // The same refusal for a download asked for on its own.
    auto fetched = parts::download("Node", unpinned_node, dir / "node.tar.gz");
    ASSERT_FALSE(fetched.has_value());
    EXPECT_EQ(fetched.error(), parts::unpinned("Node"));
    // A part that is current needs no download, so its placeholder stands in nobody's way.
    auto current_node = runtime("v9.1.0");
    current_node.sha256 = zeros;
    EXPECT_TRUE(install(parts_of(current_node, connector("2026.1.1"))).has_value());
}

TEST(PartsDigests, OnlyAllZerosIsAPlaceholder) {
    const std::pair<std::string, bool> cases[] = {
        {std::string(64, '0'), true},
        {"0", true},
        {"", false},
        {std::string(63, '0') + "1", false},
        {"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", false},
    };
    for (const auto& [digest, placeholder] : cases)
        EXPECT_EQ(parts::is_placeholder_digest(digest), placeholder) << digest;
}

TEST_F(PartsInstall, ABadDownloadLeavesThePreviousPartsAlone) {
    ASSERT_TRUE(install(parts_of(runtime("v9.1.0"), connector("2026.1.1"))).has_value());
    struct Case {
        std::string what;
        parts::Parts parts;
        Error error;
        std::string text;
    };
    auto flipped = runtime("v9.2.0");
    flipped.url = origin + "/flipped/node-v9.2.0.tar.gz";
    auto placeholder = runtime("v9.2.0");
    placeholder.sha256 = std::string(64, '0');  // as the tree ships it until it is pinned
    auto missing = runtime("v9.2.0");
    missing.url = origin + "/files/no-such-file.tar.gz";
    auto bad_connector = connector("2026.2.2");
    bad_connector.url = origin + "/flipped/cloudflared-2026.2.2";
    const Case cases[] = {
        {"a flipped byte", parts_of(flipped, connector("2026.2.2")), parts::damaged("Node"),
         "The Node download was damaged or changed. Try again."},
        {"an unpinned digest", parts_of(placeholder, connector("2026.2.2")), parts::unpinned("Node"),
         "Corvane can't check the Node download: this build has no pinned download digests; run "
         "scripts/pin-part-digests.sh in Corvane's source folder (it needs the internet), then build Corvane "
         "again."},
        {"a 404", parts_of(missing, connector("2026.2.2")), parts::download_failed("Node"),
         "Couldn't download Node. Check your internet connection and try again."},
        {"a flipped connector", parts_of(runtime("v9.1.0"), bad_connector), parts::damaged("connector"),
         "The connector download was damaged or changed. Try again."},
    };
    for (const auto& c : cases) {
        auto result = install(c.parts);
        ASSERT_FALSE(result.has_value()) << c.what;
        EXPECT_EQ(result.error(), c.error) << c.what;
        EXPECT_EQ(result.error().text(), c.text);
        EXPECT_EQ(answer(parts::node_binary(data)), "v9.1.0") << c.what;
        EXPECT_EQ(answer(parts::connector_binary(data)), "cloudflared version 2026.1.1 (built today)") << c.what;
        expect_no_leftovers(data);
    }
}

TEST_F(PartsInstall, ADigestInCapitalsMatches) {
    auto node = runtime("v9.1.0");
    for (auto& c : node.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto versions = install(parts_of(node, connector("2026.1.1")));
    ASSERT_TRUE(versions.has_value()) << versions.error().text();
    EXPECT_EQ(versions->at("node"), "v9.1.0");
}

TEST_F(PartsInstall, AnUnsafeRuntimeArchiveChangesNothing) {
    ASSERT_TRUE(install(parts_of(runtime("v9.1.0"), connector("2026.1.1"))).has_value());
    testkit::write_archive(files / "evil.tar.gz",
                           {ArchiveEntry::file("node-v9.2.0-linux-x64/bin/node", "#!/bin/sh\necho v9.2.0\n", 0755),
                            ArchiveEntry::file("node-v9.2.0-linux-x64/../../escaped", "x")});
    const parts::Download evil{"v9.2.0", origin + "/files/evil.tar.gz", testkit::sha256_file(files / "evil.tar.gz"),
                               std::nullopt};
    auto result = install(parts_of(evil, connector("2026.1.1")));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), "Couldn't unpack an archive with an unsafe path.");
    EXPECT_EQ(answer(parts::node_binary(data)), "v9.1.0");
    EXPECT_FALSE(fs::exists(data / "escaped"));
    expect_no_leftovers(data);
}

// What a failed unpack wrote is deleted however deep the unpacker may write, even by a
// process with fewer descriptors left than the tree has folders.
TEST_F(PartsInstall, TheDeepestTreeOfAFailedUnpackIsDeletedWithFewDescriptors) {
    ASSERT_TRUE(install(parts_of(runtime("v9.1.0"), connector("2026.1.1"))).has_value());
    const std::string deepest = testkit::deepest_name(data / "runtime/.node.staging");
    testkit::write_archive(files / "deep.tar.gz", {ArchiveEntry::file("node-v9.2.0-linux-x64/" + deepest, "x"),
                                                   ArchiveEntry::file("node-v9.2.0-linux-x64/../escaped", "x")});
    const parts::Download deep{"v9.2.0", origin + "/files/deep.tar.gz", testkit::sha256_file(files / "deep.tar.gz"),
                               std::nullopt};
    Result<parts::Versions> result = fail("not run");
    {
        const testkit::DescriptorLimit few(256);
        result = install(parts_of(deep, connector("2026.1.1")));
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), "Couldn't unpack an archive with an unsafe path.");
    EXPECT_EQ(answer(parts::node_binary(data)), "v9.1.0");
    expect_no_leftovers(data);
}

// A staging folder that can't be deleted (here it holds a file system mounted there) would
// mix into the next part: the installation stops with the reason and the part stays.
TEST_F(PartsInstall, AStagingFolderThatCantBeDeletedStopsTheInstallation) {
    ASSERT_TRUE(install(parts_of(runtime("v9.1.0"), connector("2026.1.1"))).has_value());
    const fs::path mounted = data / "runtime/.node.staging/mounted";
    fs::create_directories(mounted);
    const auto newer = parts_of(runtime("v9.2.0"), connector("2026.1.1"));
    testkit::on_small_file_system(mounted, [&] {
        write(mounted / "kept", "x");
        auto result = install(newer);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().text(), "Couldn't unpack " + os_error_text(EXDEV) + ".");
        EXPECT_EQ(answer(parts::node_binary(data)), "v9.1.0");
        EXPECT_EQ(testkit::read(mounted / "kept"), "x");
    });
}

// A leftover of an earlier installation that can't be deleted (here a file system mounted
// in it) is nothing to an installation that unpacks nothing there: every part current is
// an installation done.
TEST_F(PartsInstall, ALeftoverThatCantBeDeletedDoesntFailCurrentParts) {
    const auto parts = parts_of(runtime("v9.1.0"), connector("2026.1.1"));
    ASSERT_TRUE(install(parts).has_value());
    for (const char* leftover : {".downloads", "runtime/.node.staging"}) {
        const fs::path mounted = data / leftover / "mounted";
        fs::create_directories(mounted);
        testkit::on_small_file_system(mounted, [&] {
            write(mounted / "kept", "x");
            Steps steps;
            auto versions = install(parts, &steps);
            ASSERT_TRUE(versions.has_value()) << leftover << ": " << versions.error().text();
            EXPECT_EQ(steps, kAllReady) << leftover;
            EXPECT_EQ(versions->at("node"), "v9.1.0") << leftover;
            EXPECT_EQ(testkit::read(mounted / "kept"), "x") << leftover;
        });
        fs::remove_all(data / leftover);
    }
}

// Once the new part is in place, the old one that can't be deleted (here it holds a file
// system mounted there) is only a leftover: the installation is done, and the next one
// that has nothing to unpack is done too.
TEST_F(PartsInstall, AnOldPartThatCantBeDeletedAfterTheSwapLeavesTheNewPartInstalled) {
    ASSERT_TRUE(install(parts_of(runtime("v9.1.0"), connector("2026.1.1"))).has_value());
    const fs::path mounted = data / "runtime/node/mounted";
    fs::create_directories(mounted);
    const auto newer = parts_of(runtime("v9.2.0"), connector("2026.1.1"));
    testkit::on_small_file_system(mounted, [&] {
        write(mounted / "kept", "x");
        Steps steps;
        auto versions = install(newer, &steps);
        ASSERT_TRUE(versions.has_value()) << versions.error().text();
        EXPECT_EQ(steps.front(), (std::pair<std::string, std::string>{"node", "Downloading Node"}));
        EXPECT_EQ(versions->at("node"), "v9.2.0");
        EXPECT_EQ(answer(parts::node_binary(data)), "v9.2.0");
        // The old part, moved aside with what is mounted in it.
        EXPECT_EQ(testkit::read(data / "runtime/.node.staging/mounted/kept"), "x");

        versions = install(newer);
        ASSERT_TRUE(versions.has_value()) << versions.error().text();
        EXPECT_EQ(versions->at("node"), "v9.2.0");
    });
}

// A download server (or whoever sits in its place) that announces more than any part
// weighs: the answer is refused before its body is written, as a download that is not the
// pinned file.
TEST(PartsDownload, AnAnswerLargerThanAnyPartIsDamagedAndNothingOfItIsWritten) {
    struct Case {
        const char* what;
        std::uint64_t length;
        Error error;
    };
    const Case cases[] = {
        {"a terabyte", 1ull << 40, parts::damaged("Node")},
        {"one byte over the limit", parts::kMaxDownloadBytes + 1, parts::damaged("Node")},
        {"the limit exactly, cut short", parts::kMaxDownloadBytes, parts::download_failed("Node")},
    };
    for (const auto& c : cases) {
        testkit::HttpTestServer server([&](const testkit::Received&) {
            return testkit::Reply{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(c.length) +
                                      "\r\nConnection: close\r\n\r\nthe start of a very large file",
                                  false, false};
        });
        testkit::TempDir dir;
        const fs::path file = dir / "downloads/node";
        const parts::Download node{"v9.1.0", server.url("/node.tar.gz"), std::string(64, 'a'), std::nullopt};
        auto fetched = parts::download("Node", node, file);
        ASSERT_FALSE(fetched.has_value()) << c.what;
        EXPECT_EQ(fetched.error().text(), c.error.text()) << c.what;
        EXPECT_FALSE(fs::exists(file)) << c.what;
    }
}

// The person reads "Check your internet connection"; the error keeps, for the log, that the
// download server's certificate couldn't be trusted.
TEST(PartsDownload, ADownloadServerThatCantBeTrustedIsNamedInTheDetail) {
    testkit::TempDir dir;
    const auto certificates = testkit::make_test_certificates(dir / "certificates");
    testkit::EnvOverride env;
    env.set("SSL_CERT_FILE", certificates.ca.string());
    testkit::HttpTestServer server([](const testkit::Received&) { return testkit::reply(200, "node"); },
                                   certificates.untrusted);
    const fs::path file = dir / "downloads/node";
    const parts::Download node{"v9.1.0", server.url("/node.tar.gz", "localhost"), std::string(64, 'a'), std::nullopt};
    auto fetched = parts::download("Node", node, file);
    ASSERT_FALSE(fetched.has_value());
    EXPECT_EQ(fetched.error().text(), parts::download_failed("Node").text());
    EXPECT_NE(fetched.error().detail().find("the certificate of localhost can't be trusted"), std::string::npos)
        << fetched.error().detail();
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(PartsInstall, NpmFailureCarriesItsLastThreeLines) {
    env.set("FAKE_NPM_FAIL", "1");
    Steps steps;
    auto result = install(parts_of(runtime("v9.1.0"), connector("2026.1.1")), &steps);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), "Couldn't install the engine: npm error two npm error three npm error four");
    EXPECT_EQ(steps.back(), (std::pair<std::string, std::string>{"engine", "Installing the engine"}));
    // The parts finished before it stay installed.
    EXPECT_EQ(answer(parts::node_binary(data)), "v9.1.0");
}

TEST_F(PartsInstall, AColonInTheDataFolderStopsAtTheEngine) {
    const fs::path colon = dir / "with:colon";
    fs::create_directories(colon);
    Steps steps;
    auto result = install(parts_of(runtime("v9.1.0"), connector("2026.1.1")), &steps, &colon);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), "Couldn't install the engine: path segment contains separator `:`");
    EXPECT_EQ(steps, (Steps(kFullRun.begin(), kFullRun.end() - 1)));
    EXPECT_EQ(answer(parts::node_binary(colon)), "v9.1.0");
    EXPECT_EQ(npm_log(), "");
}

// Wherever an installation is killed, the runtime and the connector answer, old or new.
TEST_F(PartsInstall, AKilledInstallationLeavesWorkingParts) {
    const auto old_parts = parts_of(runtime("v9.1.0"), connector("2026.1.1"));
    const auto new_parts = parts_of(runtime("v9.2.0", 8u << 20), connector("2026.2.2", 4u << 20));
    // Each kill waits for a sign of one step: the runtime's download, its unpacking, the
    // connector's download.
    for (const fs::path& sign :
         {data / ".downloads/node", data / "runtime/.node.staging", data / ".downloads/connector"}) {
        ASSERT_TRUE(install(old_parts).has_value());
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const bool ok = parts::install(data, new_parts, {}).has_value();
            ::_exit(ok ? 0 : 1);
        }
        int status = 0;
        bool seen = false;
        while (!(seen = fs::exists(sign)) && ::waitpid(child, &status, WNOHANG) == 0) std::this_thread::sleep_for(1ms);
        ::kill(child, SIGKILL);
        (void)::waitpid(child, &status, 0);
        EXPECT_TRUE(seen) << "the installation ended before " << sign;
        const auto node = answer(parts::node_binary(data));
        EXPECT_TRUE(node == "v9.1.0" || node == "v9.2.0") << "killed at " << sign << ": " << node.value_or("no answer");
        const auto conn = answer(parts::connector_binary(data));
        ASSERT_TRUE(conn.has_value()) << "killed at " << sign;
        EXPECT_NE(conn->find("cloudflared version 2026."), std::string::npos) << *conn;
    }
    // The next installation completes over whatever the last one left.
    auto versions = install(new_parts);
    ASSERT_TRUE(versions.has_value()) << versions.error().text();
    EXPECT_EQ(versions->at("node"), "v9.2.0");
    EXPECT_EQ(versions->at("connector"), "2026.2.2");
    expect_no_leftovers(data);
}

struct Background {
    std::mutex lock;
    Steps steps;
    std::optional<Result<parts::Versions>> result;
    std::thread thread;

    void start(const fs::path& data, const parts::Parts& parts) {
        thread = std::thread([this, data, parts] {
            auto done = parts::install(data, parts, [this](const parts::InstallProgress& step) {
                const std::lock_guard guard(lock);
                steps.emplace_back(step.part, step.message);
            });
            const std::lock_guard guard(lock);
            result = std::move(done);
        });
    }
    Steps seen() {
        const std::lock_guard guard(lock);
        return steps;
    }
};

TEST_F(PartsInstall, TwoInstallationsInOneProcessRunOneAfterTheOther) {
    const auto parts = parts_of(runtime("v9.1.0"), connector("2026.1.1"));
    env.set("FAKE_NPM_HOLD", (dir / "release").string());
    Background first, second;
    first.start(data, parts);
    wait_until([&] { return fs::exists(dir / "release.running"); }, "npm of the first installation");
    second.start(data, parts);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(second.seen().empty()) << "the second installation did not wait";
    write(dir / "release", "");
    first.thread.join();
    second.thread.join();
    ASSERT_TRUE(first.result && first.result->has_value());
    ASSERT_TRUE(second.result && second.result->has_value());
    EXPECT_EQ(first.steps, kFullRun);
    EXPECT_EQ(second.steps, kAllReady);
}

TEST_F(PartsInstall, AnInstallationInAnotherProcessIsWaitedFor) {
    fs::create_directories(data);
    testkit::Child holder({"flock", (data / "parts.lock").string(), "sleep", "600"});
    wait_until(
        [&] {
            auto probe = process::run({"flock", "-n", (data / "parts.lock").string(), "true"});
            return probe && probe->exit_code == 1;
        },
        "the other process's lock");
    Background waiting;
    waiting.start(data, parts_of(runtime("v9.1.0"), connector("2026.1.1")));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(waiting.seen().empty()) << "the installation did not wait";
    holder.kill();
    waiting.thread.join();
    ASSERT_TRUE(waiting.result && waiting.result->has_value());
    EXPECT_EQ(waiting.steps, kFullRun);
}

// A removal (`corvane remove`, or the window's Uninstall) while the start-up refresh's npm
// runs: the installation sees it and ends its npm, the removal deletes the folder once it
// did, and nothing an installation does afterwards brings the folder back.
TEST_F(PartsInstall, ARemovalEndsAnInstallationUnderWayAndTheFolderStaysGone) {
    const auto parts = parts_of(runtime("v9.1.0"), connector("2026.1.1"));
    write(data / "state.json", "{}");
    env.set("FAKE_NPM_HOLD", (dir / "release").string());
    Background installing;
    installing.start(data, parts);
    wait_until([&] { return fs::exists(dir / "release.running"); }, "npm of the installation");

    fakes::Journal journal;
    fakes::FakeAccount account(journal);
    fakes::FakeServices services(journal);
    fakes::MemorySecrets secrets;
    const uninstall::StopWait quick{std::chrono::milliseconds(50), std::chrono::milliseconds(1)};
    const auto removal = uninstall::uninstall_all(account, services, secrets, State{}, data, quick);
    // An npm still running would now finish, as a real one does, into its --prefix folder.
    write(dir / "release", "");
    installing.thread.join();

    EXPECT_EQ(removal.lines.back(), "Deleted Corvane's folder");
    ASSERT_TRUE(installing.result.has_value());
    ASSERT_FALSE(installing.result->has_value()) << "the installation went on";
    EXPECT_EQ(installing.result->error().text(), removal_mark::kStopped);
    EXPECT_FALSE(fs::exists(data)) << "the installation brought the folder back";

    // An installation started after the removal makes nothing.
    const auto later = install(parts);
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error().text(), paths::no_data_dir(data).text());
    EXPECT_FALSE(fs::exists(data));
}

// The real runtime (this machine's node and npm, laid out like the release) and the real
// engine package from the registry. npm takes minutes, longer than a unit test may: the
// end-to-end suite parts-install runs this with CORVANE_FULL_INSTALL=1.
class PartsFullInstall : public PartsInstall {
protected:
    bool with_node_runtime() const override { return true; }
};

TEST_F(PartsFullInstall, TheRealRuntimeInstallsTheRealEngine) {
    if (std::getenv("CORVANE_FULL_INSTALL") == nullptr) GTEST_SKIP() << "run by the end-to-end suite parts-install";
    // better-sqlite3 finds Node's headers through this (root's ~/.npmrc says the same).
    env.set("npm_config_nodedir", "/usr");
    const auto& served = info["parts"];
    const auto download = [&](const char* part, std::optional<std::string> kind) {
        return parts::Download{served[part]["version"].get<std::string>(),
                               served[part]["redirectUrl"].get<std::string>(),
                               served[part]["sha256"].get<std::string>(), std::move(kind)};
    };
    parts::Parts parts{download("node", std::nullopt),
                       download("connector", "exe"),
                       std::nullopt,
                       {"@cloudcli-ai/cloudcli", "1.37.3"},
                       {"@novnc/novnc", "1.7.0"}};
    Steps steps;
    auto versions = install(parts, &steps);
    ASSERT_TRUE(versions.has_value()) << versions.error().text();
    EXPECT_EQ(steps, kFullRun);
    EXPECT_EQ(*versions, (parts::Versions{{"connector", "2026.10.5"},
                                          {"engine", "1.37.3"},
                                          {"node", served["node"]["version"].get<std::string>()},
                                          {"viewer", "1.7.0"}}));
    EXPECT_TRUE(parts::outdated(*versions, parts).empty());
    EXPECT_TRUE(fs::exists(data / "engine/node_modules/@cloudcli-ai/cloudcli/dist-server/server/modules/cli/cli.js"));
    EXPECT_TRUE(fs::exists(data / "engine/node_modules/@novnc/novnc/core/rfb.js"));
    expect_no_leftovers(data);
}

}  // namespace
}  // namespace corvane
