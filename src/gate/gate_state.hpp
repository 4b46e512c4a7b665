// What the whole gate shares: built once at start-up and held, by reference counting, by
// the accept loop, every connection and the tasks they start. The parts that change are
// each thread-safe on their own and take their own lock for one short step at a time.
#pragma once

#include "endpoints.hpp"
#include "gate/engine_session.hpp"
#include "gate/forward.hpp"
#include "gate/keep_awake.hpp"
#include "gate/pairing.hpp"
#include "gate/phones.hpp"
#include "gate/server/site.hpp"
#include "gate/settings.hpp"
#include "gate/tunnels.hpp"
#include "outage.hpp"

#include <boost/asio/thread_pool.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace corvane::gate {

// What the gate is built from; the defaults are those of a real gate.
struct GateConfig {
    std::filesystem::path data_dir;
    std::string control_key;
    std::string engine_password;
    std::uint16_t engine_port = endpoints::kEnginePort;
    std::chrono::milliseconds pairing_wait{120000};
    // How long a consent waits for the phone's record to be saved before it answers. Saving
    // is one small local file write; this stays below the control client's own 5 s limit,
    // so the client hears the gate's answer rather than giving up on it.
    std::chrono::milliseconds consent_wait{4000};
    std::uint16_t vnc_port = endpoints::kScreenPort;
    keep_awake::WorkerOptions keep_awake;
    std::size_t account_size = server::MemoryAccount::kStandard;
    // How many connections are served at once (see kConnectionLimit).
    std::size_t connection_limit = server::kConnectionLimit;
};

// The site that the gate's server serves: the router answers each request, and the keys it
// knows are the control key and the paired phones'.
class GateState final : public server::Site {
public:
    GateState(asio::any_io_executor executor, GateConfig config);
    ~GateState() override;

    // The router's answer (router.cpp).
    asio::awaitable<server::Response> answer(server::Incoming& request) override;
    // Whether the phone gate knows a key offered (admission.cpp).
    bool knows_key(const server::OfferedKeys& keys) const override;

    // Whether `presented` is the control key; in constant time, and never for an empty key.
    bool control_key_matches(std::string_view presented) const noexcept;

    const std::filesystem::path data_dir;
    const std::string engine_base;  // "http://127.0.0.1:<port>"
    const std::filesystem::path viewer_dir;
    const std::chrono::milliseconds pairing_wait;
    const std::chrono::milliseconds consent_wait;
    const std::uint16_t vnc_port;

    SettingsStore settings;
    PhoneStore phones;
    PairingState pairing;
    TunnelRegistry tunnels;
    keep_awake::KeepAwake keep_awake;
    EngineSession engine;
    Forwarder forwarder;
    // A write of the phones' last_seen is queued on `blocking`.
    std::atomic<bool> flush_scheduled{false};
    // Its failures, written once when they begin: a full disk fails it every minute.
    Outages last_seen_saves;

private:
    bool control_key_set_;
    std::array<unsigned char, 32> control_digest_{};
};

using GateRef = std::shared_ptr<GateState>;

}  // namespace corvane::gate
