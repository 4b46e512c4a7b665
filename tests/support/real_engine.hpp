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
#include <thread>

namespace corvane::testkit {

class RealEngine {
public:
    static fs::path package_dir() {
        return "/var/cache/corvane-tests/engine-1.37.3/node_modules/@cloudcli-ai/cloudcli";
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
    TempDir dir_;
    std::uint16_t port_;
    std::unique_ptr<Child> child_;
};

}  // namespace corvane::testkit
