// The real engine (the npm package the parts installation puts in place), started for one
// test on a free loopback port with a fresh database and home folder, and stopped with it.
#pragma once

#include "stand_in_server.hpp"
#include "testkit.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace corvane::testkit {

class RealEngine {
public:
    // The engine in the test cache that tests/support/prepare-cache.sh fills: the cache is
    // CORVANE_TEST_CACHE, as for the node suites, and its default and the engine's version
    // come from the file that the script and the node suites read.
    static fs::path package_dir() {
        const char* cache = std::getenv("CORVANE_TEST_CACHE");
        const fs::path root =
            cache != nullptr && *cache != '\0' ? fs::path(cache) : fs::path(world_fact("default_cache"));
        return root / ("engine-" + world_fact("engine_version")) / "node_modules/@cloudcli-ai/cloudcli";
    }
    static fs::path cli() { return package_dir() / "dist-server/server/modules/cli/cli.js"; }
    static bool installed() { return fs::exists(cli()); }

    RealEngine() : port_(free_port()) {
        fs::create_directories(dir_ / "home");
        RunOptions options;
        options.env = {{"HOST", "127.0.0.1"},
                       {"SERVER_PORT", std::to_string(port_)},
                       {"DATABASE_PATH", (dir_ / "auth.db").string()},
                       {"HOME", (dir_ / "home").string()},
                       {"npm_config_nodedir", "/usr"}};
        options.cwd = dir_.path();
        child_ = std::make_unique<Child>(
            std::vector<std::string>{"sh", "-c", "exec node \"$0\" start >engine.log 2>&1", cli().string()}, options);
    }

    std::uint16_t port() const noexcept { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // What the engine printed, for a failing test's message.
    std::string log() const {
        std::ifstream in(dir_ / "engine.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    // A line "<key>=<value>" of tests/support/world.env.
    static std::string world_fact(const std::string& key) {
        const fs::path file = source_dir() / "tests/support/world.env";
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
        }
        throw std::runtime_error(file.string() + " has no " + key);
    }

    TempDir dir_;
    std::uint16_t port_;
    std::unique_ptr<Child> child_;
};

}  // namespace corvane::testkit
