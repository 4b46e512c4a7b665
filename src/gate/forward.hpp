// Forwarding phone requests to the engine, and the tunnels that carry upgraded
// connections (and the screen bridges) until they end or are cut.
#pragma once

#include "gate/http.hpp"

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::gate {

// The engine's answer: its head as soon as it arrived, the body still streaming. For a
// 101 answer `upgraded` holds the engine side of the tunnel and `body` is empty. (Held by
// pointer: the answer passes through coroutine frames by value on every request.)
struct EngineAnswer {
    bhttp::response_header<> head;
    std::unique_ptr<BodySource> body;
    std::shared_ptr<Upgraded> upgraded;
};

// The client for requests to the engine on the loopback interface, shared by all
// requests; it reuses idle connections while the engine keeps them open, each I/O
// context keeping its own so that an exchange never leaves its thread.
class Forwarder {
public:
    Forwarder(asio::any_io_executor executor, std::string engine_base);
    ~Forwarder();
    Forwarder(const Forwarder&) = delete;
    Forwarder& operator=(const Forwarder&) = delete;

    // Sends the phone's request to the engine signed with `engine_token` in place of the
    // phone's key (query pieces named token rewritten, authorization and x-corvane-key
    // dropped, framing headers set for `body`). The error is the sentence for the 502.
    // When the phone leaves before the engine's answer head has come, the exchange is
    // given up. `upgrade` is `asks_upgrade` of the request, worked out once by its caller.
    asio::awaitable<Result<EngineAnswer>> forward(const bhttp::request_header<>& phone_request, bool upgrade,
                                                  const std::string& body, const std::string& engine_token,
                                                  Departure* departure = nullptr);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Whether a phone's request asks for an upgrade (a WebSocket): it carries an upgrade field.
bool asks_upgrade(const bhttp::request_header<>& phone_request);

// The query rewriting of forwarded targets, apart for testing: the path as it came ("/"
// when empty), every query piece whose name, form-decoded, is `token` (the rule by which
// the phone's key is found) replaced by "token=" and the form-encoded engine token, every
// other piece (empty ones too) byte for byte.
std::string engine_target(std::string_view phone_target, std::string_view engine_token);
// application/x-www-form-urlencoded form of a value.
std::string form_encode(std::string_view value);

// The engine's base address taken apart: "http://host:port" and an optional path that
// every target is put under.
struct EngineBase {
    std::string host;
    std::string port;
    std::string path;  // no trailing "/"; empty for a bare address
};
// The error is the description of what does not parse.
Result<EngineBase> parse_engine_base(std::string_view base);

// Writes into `out` (reused from request to request) the head that goes to the engine for
// a phone's request, in one pass over the phone's head: the phone's headers without its
// key (authorization, x-corvane-key), without the fields of one hop (connection and the
// fields it names, keep-alive, proxy-connection, te, trailer, upgrade) and without the
// framing and expectation that the gate settles itself for this hop (transfer-encoding,
// content-length, expect); an upgrade request (`upgrade`, see asks_upgrade) keeps its
// upgrade field and gets "connection: upgrade"; a request without a host gets the engine's; then the engine's
// bearer token and the length of `body_size` bytes, when there are any. The error is the
// description of a target or token that cannot be sent.
Status engine_request(const bhttp::request_header<>& phone_request, bool upgrade, const EngineBase& base,
                      std::size_t body_size,
                      std::string_view engine_token, std::string& out);

// Lets its holder cut a running tunnel or bridge from any thread.
class TaskHandle {
public:
    virtual ~TaskHandle() = default;
    virtual void abort() = 0;
    virtual bool finished() const = 0;
};

// Copies bytes both ways between the two connections until both ends finish, either
// fails, or the handle aborts it. Starts at once, on the phone connection's executor,
// whose context (the engine side's too) one thread runs, as each of the gate's does.
std::shared_ptr<TaskHandle> start_tunnel(Upgraded phone, Upgraded engine);

// Live tunnels and bridges by phone id, so that removing a phone or pausing cuts them.
class TunnelRegistry {
public:
    void add(const std::string& phone_id, std::shared_ptr<TaskHandle> task);
    // Cuts one phone's tasks, or every phone's with none.
    void abort(std::optional<std::string_view> phone_id);
    std::size_t live_count(std::string_view phone_id) const;

private:
    mutable std::mutex lock_;
    std::map<std::string, std::vector<std::shared_ptr<TaskHandle>>, std::less<>> tasks_;
};

}  // namespace corvane::gate
