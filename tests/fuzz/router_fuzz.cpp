// Whole requests, as bytes, through the gate's parser and then its router, without a
// socket: health, pairing, the control API and its bodies, the screen routes and the
// phone gate in front of forwarding. In the bytes, "cvn_FUZZKEY" stands for the key of
// a paired phone and "FUZZCONTROL" for the control key, so that every route is reachable.
#include "../support/gate_bytes.hpp"
#include "gate/gate_state.hpp"
#include "gate/router.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace {

namespace fs = std::filesystem;
using namespace corvane;
using namespace corvane::gate;

constexpr std::string_view kControlKey = "fuzz-control-key";

struct World {
    asio::io_context io;
    std::shared_ptr<GateState> state;
    std::string phone_key;

    World() {
        char pattern[] = "/tmp/corvane-fuzz-gate-XXXXXX";
        GateConfig config;
        config.data_dir = ::mkdtemp(pattern);
        config.control_key = std::string(kControlKey);
        config.engine_password = "engine-password";
        config.engine_port = 9;  // nothing answers: forwarding ends in the engine's 502
        config.vnc_port = 9;
        config.pairing_wait = std::chrono::milliseconds(1);
        state = std::make_shared<GateState>(io.get_executor(), std::move(config));
        phone_key = state->phones.add("Fuzz phone", 1).value().key;
    }
};

World& world() {
    static World made;
    return made;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& w = world();
    std::string bytes(reinterpret_cast<const char*>(data), size);
    replace_all(bytes, "cvn_FUZZKEY", w.phone_key);
    replace_all(bytes, "FUZZCONTROL", kControlKey);

    auto parsed = testing::parse_request(bytes);
    if (!parsed) return 0;
    auto& head = parsed->parser.head();
    // Turning the inhibitor on would start a process, and removing the fuzz phone would
    // make the forwarding routes unreachable for the inputs after this one.
    if (head.target().find("settings") != beast::string_view::npos) return -1;
    if (head.method() == bhttp::verb::delete_) return -1;

    auto request = parsed->request();
    bool answered = false;
    asio::co_spawn(
        w.io,
        [&]() -> asio::awaitable<void> {
            server::Response response = co_await router::handle_request(w.state, request);
            const unsigned status = response.head.result_int();
            if (status < 100 || status > 599) __builtin_trap();
            answered = true;
        },
        asio::detached);
    w.io.restart();
    w.io.run();
    if (!answered) __builtin_trap();
    return 0;
}
