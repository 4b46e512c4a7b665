// The parts' download servers as the C++ suites run them: the HTTPS stand-in
// (tests/e2e/lib/download-server.mjs) in a folder of the test's, and parts built for it: a
// Node runtime whose npm is a recording stand-in, and connector programs.
#pragma once

#include "json_util.hpp"
#include "parts.hpp"
#include "testkit.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace corvane::testkit {

class DownloadWorld {
public:
    // Starts the server in `dir`/server and trusts its certificate authority. With
    // `node_runtime`, it also serves a runtime made from this machine's node and npm.
    explicit DownloadWorld(const fs::path& dir, bool node_runtime = false);

    // Serves a file; answers a Download for it through the redirect.
    parts::Download serve(const std::string& name, const std::string& bytes, const std::string& version,
                          std::optional<std::string> kind = std::nullopt);
    // A runtime archive whose `node` answers --version and whose npm-cli.js records its
    // arguments in npm.log and installs package.json files the way npm would. npm fails
    // while FAKE_NPM_FAIL is set, and waits while FAKE_NPM_HOLD names a file that is missing
    // (after creating that name with ".running" added).
    parts::Download runtime(const std::string& version, std::size_t padding = 0);
    // `padding` bytes after the script's end make its download take a while.
    parts::Download connector(const std::string& version, std::size_t padding = 0);
    static parts::Parts parts_of(parts::Download node, parts::Download connector);

    // Writes a manifest document with `parts` as this platform's entry and answers its path,
    // for CORVANE_PARTS_MANIFEST.
    fs::path write_manifest(const parts::Parts& parts) const;

    std::string npm_log() const;

    const std::string& origin() const { return origin_; }
    const fs::path& files() const { return files_; }
    const json_util::ordered_json& info() const { return info_; }
    EnvOverride& env() { return env_; }

private:
    fs::path dir_;
    EnvOverride env_;
    std::optional<Child> server_;
    json_util::ordered_json info_;
    std::string origin_;
    fs::path files_;
};

}  // namespace corvane::testkit
