#include "gate/service.hpp"

#include "endpoints.hpp"
#include "gate/gate_state.hpp"
#include "gate/runtime.hpp"
#include "gate/server/server.hpp"
#include "heartbeat.hpp"
#include "paths.hpp"
#include "secrets.hpp"
#include "setup_record.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <csignal>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <span>
#include <thread>

namespace corvane::gate {
namespace {

// The descriptors a served connection may need: its own, and a second for its forwarded
// request's or its tunnel's connection to the engine, or its bridge's to the screen.
constexpr rlim_t kDescriptorsPerConnection = 2;

// Those the gate needs besides, for `threads` threads serving connections and the one that
// accepts: on each thread its poller (three) and hang-up watch, the engine connections it
// keeps idle for reuse (up to 64) and the accepted ones on their way to it, not admitted
// yet (up to 16); then the listener and its spare, the blocking pool's files, the
// heartbeat's and the engine session's connections, keep-awake's child and the standard
// streams, with a margin.
constexpr rlim_t own_descriptors(unsigned threads) { return 84 * (rlim_t{threads} + 1) + 256; }

constexpr unsigned kMostThreads = 16;
constexpr rlim_t kDescriptorsWanted =
    kDescriptorsPerConnection * server::kConnectionLimit + own_descriptors(kMostThreads);

// Every connection holds a descriptor or two: the limit is raised as far as the gate's
// connection limit needs, and no further, so that what outsiders make it hold is bounded
// by its own limit and not by the system's. Answers the limit.
rlim_t raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return RLIM_INFINITY;
    if (limit.rlim_cur < kDescriptorsWanted && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = std::min(kDescriptorsWanted, limit.rlim_max);
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur;
}

// The connections served at once: the gate's limit, or fewer when the system allows too
// few descriptors for it, so that the limit, not the system, turns newcomers away.
std::size_t connection_limit(rlim_t descriptors, unsigned threads) {
    if (descriptors == RLIM_INFINITY) return server::kConnectionLimit;
    const rlim_t own = own_descriptors(threads);
    const rlim_t spare = descriptors > own ? descriptors - own : 0;
    return std::clamp<std::size_t>(static_cast<std::size_t>(spare / kDescriptorsPerConnection), 16,
                                   server::kConnectionLimit);
}

// Threads to serve connections: one per core, each with its own poller; a poller costs
// three descriptors, so a gate allowed only a few keeps them for connections (a thread per
// 256 descriptors).
unsigned thread_count(rlim_t descriptors) {
    unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2u, kMostThreads);
    if (descriptors != RLIM_INFINITY) {
        threads = std::min<rlim_t>(threads, std::max<rlim_t>(1, descriptors / 256));
    }
    return threads;
}

// Blocks of 128 KiB and more (grown request heads, bodies) get mappings of their own,
// which go back to the system as soon as they are freed. A fixed threshold also keeps
// glibc from raising it for good once the first such block is freed.
void keep_large_blocks_apart() { ::mallopt(M_MMAP_THRESHOLD, 128 * 1024); }

}  // namespace

asio::awaitable<Error> serve(std::filesystem::path data_dir, std::span<const asio::any_io_executor> workers,
                             std::size_t connections) {
    const auto executor = co_await asio::this_coro::executor;
    const State state = State::load(data_dir / paths::kStateFile);
    const auto secrets = std::make_shared<const SecretsFile>(data_dir / paths::kSecretsFile);
    auto control_key = secrets->get("control-key");
    if (!control_key) co_return Error("There is no control key yet.");
    auto engine_password = secrets->get("engine-password");
    if (!engine_password) co_return Error("There is no engine account yet.");

    auto listener = server::listen(executor, state.gate_port.value_or(endpoints::kGatePorts.first));
    if (!listener) co_return listener.error();

    GateConfig config;
    config.data_dir = data_dir;
    config.control_key = std::move(*control_key);
    config.engine_password = std::move(*engine_password);
    config.engine_port = state.engine_port.value_or(endpoints::kEnginePort);
    config.connection_limit = connections;
    auto gate = std::make_shared<GateState>(executor, std::move(config));
    keep_awake::set_enabled(gate->keep_awake, gate->settings.settings().keep_awake);

    // The heartbeat runs on a thread of its own and only looks at the gate while it lives.
    const std::weak_ptr<GateState> weak = gate;
    heartbeat::GateHooks hooks;
    hooks.phone_count = [weak]() -> std::size_t {
        const auto alive = weak.lock();
        return alive ? alive->phones.snapshot().size() : 0;
    };
    hooks.update_signed_out = [weak](bool signed_out) {
        if (const auto alive = weak.lock()) alive->settings.update_signed_out(signed_out);
    };
    const auto beat = heartbeat::Heartbeat::start(data_dir, secrets, std::move(hooks));

    // The first thread accepts and keeps what the whole gate shares; the others serve the
    // connections. Its heap then holds little besides the record that each worker's poller
    // makes for each connection and keeps for reuse, and the heap of the others can go
    // back to the system whole once their connections have ended.
    co_return co_await server::accept_loop(*listener, std::move(gate), workers.subspan(1));
}

Status run(const std::filesystem::path& data_dir) {
    // Writes to a peer that has gone must fail, not end the gate.
    std::signal(SIGPIPE, SIG_IGN);
    const rlim_t descriptors = raise_descriptor_limit();
    keep_large_blocks_apart();

    const unsigned threads = thread_count(descriptors);
    Runtime runtime(threads + 1);
    std::optional<Error> ended;
    asio::co_spawn(runtime.first(), serve(data_dir, runtime.executors(), connection_limit(descriptors, threads)),
                   [&](std::exception_ptr failure, Error error) {
                       if (failure) {
                           try {
                               std::rethrow_exception(failure);
                           } catch (const std::exception& e) {
                               error = Error(e.what());
                           } catch (...) {
                               error = Error("The gate failed.");
                           }
                       }
                       ended = std::move(error);
                       runtime.stop();
                   });
    runtime.start();
    runtime.join();
    return std::unexpected(ended.value_or(Error("The gate failed.")));
}

}  // namespace corvane::gate
