/*
 * Builds a download world for tests around a Node HTTPS server script. The constructor starts that
 * script under setpriv with a KILL parent-death signal, then waits for it to write server.json and
 * reads its origin, files folder and CA file from it. serve, runtime and connector write files
 * into that folder. Each answers a Download that points at the server's /redirect/ path and
 * carries the file's sha256. parts_of and write_manifest then turn those Downloads into a
 * parts.json keyed by this platform.
 */
#include "download_world.hpp"

#include "archives.hpp"

#include <chrono>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace corvane::testkit {
namespace {

constexpr const char* kFakeNpm = R"(
{ echo "PATH=$PATH"; echo "$0"; for a in "$@"; do echo "$a"; done; } >> "$FAKE_NPM_LOG"
if [ -n "$FAKE_NPM_FAIL" ]; then
  printf 'npm error one\nnpm error two\nnpm error three\nnpm error four\n' >&2
  exit 1
fi
if [ -n "$FAKE_NPM_HOLD" ]; then
  : > "$FAKE_NPM_HOLD.running"
  while [ ! -e "$FAKE_NPM_HOLD" ]; do sleep 0.05; done
fi
for spec in "$8" "$9"; do
  name=${spec%@*}
  mkdir -p "$3/node_modules/$name"
  printf '{"name": "%s", "version": "%s"}\n' "$name" "${spec##*@}" > "$3/node_modules/$name/package.json"
done
)";

nlohmann::ordered_json download_json(const parts::Download& download) {
    nlohmann::ordered_json out{{"version", download.version}, {"url", download.url}, {"sha256", download.sha256}};
    // Leaves "kind" out entirely when the Download has none.
    if (download.kind) out["kind"] = *download.kind;
    return out;
}

}  // namespace

DownloadWorld::DownloadWorld(const fs::path& dir, bool node_runtime) : dir_(dir) {
    const fs::path server_dir = dir / "server";
    fs::create_directories(server_dir);
    std::vector<std::string> argv{"setpriv",
                                  "--pdeathsig",
                                  "KILL",
                                  "node",
                                  (source_dir() / "tests/e2e/lib/download-server.mjs").string(),
                                  server_dir.string()};
    if (node_runtime) argv.push_back("--node-runtime");
    server_.emplace(argv);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls every 20 ms for up to 60 s; server.json appearing is the only sign that the server is
    // ready.
    while (!fs::exists(server_dir / "server.json")) {
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the download server did not start");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    info_ = *json_util::parse(read(server_dir / "server.json"));
    origin_ = info_["origin"].get<std::string>();
    files_ = info_["filesDir"].get<std::string>();
    env_.set("SSL_CERT_FILE", info_["caFile"].get<std::string>());
    env_.set("FAKE_NPM_LOG", (dir / "npm.log").string());
    // Clears any inherited values so that npm neither fails nor holds unless a test sets them.
    env_.unset("FAKE_NPM_FAIL").unset("FAKE_NPM_HOLD");
}

parts::Download DownloadWorld::serve(const std::string& name, const std::string& bytes, const std::string& version,
                                     std::optional<std::string> kind) {
    write(files_ / name, bytes);
    return parts::Download{version, origin_ + "/redirect/" + name, sha256_file(files_ / name), std::move(kind)};
}

parts::Download DownloadWorld::runtime(const std::string& version, std::size_t padding) {
    const std::string top = "node-" + version + "-linux-x64/";
    // The fake node prints the version for --version and otherwise runs its arguments with
    // /bin/sh. That lets the bin/npm symlink run kFakeNpm as a shell script.
    std::vector<ArchiveEntry> entries{
        ArchiveEntry::folder(top),
        ArchiveEntry::file(
            top + "bin/node",
            "#!/bin/sh\nif [ \"$1\" = --version ]; then echo " + version + "; exit 0; fi\nexec /bin/sh \"$@\"\n", 0755),
        ArchiveEntry::file(top + "lib/node_modules/npm/bin/npm-cli.js", kFakeNpm),
        ArchiveEntry::symlink(top + "bin/npm", "../lib/node_modules/npm/bin/npm-cli.js"),
    };
    if (padding > 0) {
        std::string noise(padding, '\0');
        // Fixed seed 42 gives the same padding bytes, and so the same sha256, on each run. Random
        // bytes also stay about `padding` bytes long if compressed.
        std::mt19937_64 random(42);
        for (auto& c : noise) c = static_cast<char>(random());
        entries.push_back(ArchiveEntry::file(top + "lib/padding.bin", noise));
    }
    const std::string name = "node-" + version + ".tar.gz";
    write_archive(files_ / name, entries);
    return parts::Download{version, origin_ + "/redirect/" + name, sha256_file(files_ / name), std::nullopt};
}

parts::Download DownloadWorld::connector(const std::string& version, std::size_t padding) {
    // The '#' padding follows "exit 0", so it lengthens the download without changing what the
    // script prints.
    return serve(
        "cloudflared-" + version,
        "#!/bin/sh\necho \"cloudflared version " + version + " (built today)\"\nexit 0\n" + std::string(padding, '#'),
        version, "exe");
}

parts::Parts DownloadWorld::parts_of(parts::Download node, parts::Download connector) {
    return parts::Parts{std::move(node),
                        std::move(connector),
                        std::nullopt,
                        {"@cloudcli-ai/cloudcli", "1.37.5"},
                        {"@novnc/novnc", "1.7.0"}};
}

fs::path DownloadWorld::write_manifest(const parts::Parts& parts) const {
    nlohmann::ordered_json entry{{"node", download_json(parts.node)},
                                 {"connector", download_json(parts.connector)},
                                 {"engine", {{"name", parts.engine.name}, {"version", parts.engine.version}}},
                                 {"viewer", {{"name", parts.viewer.name}, {"version", parts.viewer.version}}}};
    if (parts.git) entry["git"] = download_json(*parts.git);
    const fs::path file = dir_ / "parts.json";
    // Dumps with two-space indent, with this platform's key as the only top-level member.
    write(file, nlohmann::ordered_json{{std::string(parts::platform_key()), entry}}.dump(2));
    return file;
}

std::string DownloadWorld::npm_log() const { return read(dir_ / "npm.log"); }

}  // namespace corvane::testkit
