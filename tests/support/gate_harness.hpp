// An in-process gate on a loopback port (and its router, reached with bytes alone), a plain
// HTTP/1 client that shows the bytes the gate wrote, and a scriptable stand-in for the
// engine, for the gate's suites.
#pragma once

#include "gate/gate_state.hpp"
#include "gate/router.hpp"
#include "gate/runtime.hpp"
#include "gate/server/server.hpp"
#include "gate_bytes.hpp"
#include "json_util.hpp"
#include "stand_in_server.hpp"
#include "testkit.hpp"
#include "waiting.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace corvane::gate::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// One answer as it came off the wire.
struct Reply {
    int status = 0;
    std::string head;  // status line and header lines, as written
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [n, v] : headers) {
            if (lower(n) == lower(name)) return v;
        }
        return std::nullopt;
    }
};

// A blocking loopback client connection; every read gives up after 30 s so that a
// broken gate fails a test instead of hanging it.
class Client {
public:
    explicit Client(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval limit{30, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() { close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }
    int fd() const { return fd_; }

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Reads one answer; none when the connection ended before a whole one arrived.
    std::optional<Reply> read_reply(bool head_request = false) {
        Reply reply;
        std::size_t end;
        while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill()) return std::nullopt;
        }
        reply.head = pending_.substr(0, end + 2);
        pending_.erase(0, end + 4);
        std::string_view rest = reply.head;
        const auto first_line = rest.substr(0, rest.find("\r\n"));
        if (first_line.size() < 12) return std::nullopt;
        reply.status = std::stoi(std::string(first_line.substr(9, 3)));
        rest.remove_prefix(first_line.size() + 2);
        while (!rest.empty()) {
            const auto line = rest.substr(0, rest.find("\r\n"));
            rest.remove_prefix(line.size() + 2);
            const auto colon = line.find(':');
            std::string value(line.substr(colon + 1));
            value.erase(0, value.find_first_not_of(' '));
            reply.headers.emplace_back(std::string(line.substr(0, colon)), value);
        }
        if (head_request || reply.status < 200 || reply.status == 204 || reply.status == 304) return reply;
        if (const auto length = reply.header("content-length")) {
            const auto n = std::stoull(*length);
            while (pending_.size() < n) {
                if (!fill()) return std::nullopt;
            }
            reply.body = pending_.substr(0, n);
            pending_.erase(0, n);
        } else if (reply.header("transfer-encoding")) {
            for (;;) {
                auto chunk = read_chunk();
                if (!chunk) return std::nullopt;
                if (chunk->empty()) break;
                reply.body += *chunk;
            }
        } else {
            while (fill()) {}
            reply.body = std::move(pending_);
            pending_.clear();
        }
        return reply;
    }

    // Reads only the head of an answer; its body stays to be read.
    std::optional<Reply> read_head() {
        Reply reply;
        std::size_t end;
        while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill()) return std::nullopt;
        }
        reply.head = pending_.substr(0, end + 2);
        pending_.erase(0, end + 4);
        reply.status = std::stoi(reply.head.substr(9, 3));
        return reply;
    }

    // One chunk of a chunked body; empty at its end.
    std::optional<std::string> read_chunk() {
        std::size_t line_end;
        while ((line_end = pending_.find("\r\n")) == std::string::npos) {
            if (!fill()) return std::nullopt;
        }
        const auto size = std::stoull(pending_.substr(0, line_end), nullptr, 16);
        while (pending_.size() < line_end + 2 + size + 2) {
            if (!fill()) return std::nullopt;
        }
        std::string chunk = pending_.substr(line_end + 2, size);
        pending_.erase(0, line_end + 2 + size + 2);
        return chunk;
    }

    // Bytes that arrive after an upgrade.
    std::optional<std::string> read_some() {
        if (!pending_.empty()) return std::exchange(pending_, {});
        if (!fill()) return std::nullopt;
        return std::exchange(pending_, {});
    }

    // Whether the gate has taken every byte sent on this connection off its socket: the
    // kernel holds none of them unread at the gate's end.
    bool gate_took_everything() const { return unread_at_gate() == 0; }

    // How many of the bytes sent on this connection wait unread at the gate's end, as the
    // kernel counts them; nothing when the connection is not found.
    std::optional<std::size_t> unread_at_gate() const {
        sockaddr_in mine{};
        sockaddr_in theirs{};
        socklen_t length = sizeof mine;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&mine), &length);
        length = sizeof theirs;
        ::getpeername(fd_, reinterpret_cast<sockaddr*>(&theirs), &length);
        const auto address = [](const sockaddr_in& a) {
            char text[16];
            std::snprintf(text, sizeof text, "%08X:%04X", a.sin_addr.s_addr, ntohs(a.sin_port));
            return std::string(text);
        };
        // Each line: number, local address, remote address, state, "send queue:receive queue".
        std::ifstream table("/proc/net/tcp");
        std::string line;
        std::getline(table, line);
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string number, local, remote, state, queues;
            fields >> number >> local >> remote >> state >> queues;
            if (local == address(theirs) && remote == address(mine)) {
                return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
            }
        }
        return std::nullopt;
    }

    // Whether the gate closed the connection (reads until the end, dropping bytes).
    bool closed_by_peer() {
        while (fill()) {}
        return !timed_out_;
    }

private:
    bool fill() {
        char buffer[65536];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) timed_out_ = true;
        if (n <= 0) return false;
        pending_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
    bool timed_out_ = false;
    std::string pending_;
};

inline std::optional<Reply> roundtrip(std::uint16_t port, std::string_view raw, bool head_request = false) {
    Client client(port);
    if (!client.send(raw)) return std::nullopt;
    return client.read_reply(head_request);
}

// "GET <target>" with the given extra header lines (each ending in \r\n).
inline std::string get(std::string_view target, std::string_view headers = "", std::string_view method = "GET") {
    return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nhost: gate\r\n" + std::string(headers) +
           "\r\n";
}

inline std::string with_body(std::string_view method, std::string_view target, std::string_view headers,
                             std::string_view body) {
    return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nhost: gate\r\n" + std::string(headers) +
           "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// What arrives on `fd` until the other side closes it, when it does within `limit`.
inline std::optional<std::string> bytes_until_closed(int fd, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string got;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return std::nullopt;
        pollfd watch{fd, POLLIN, 0};
        if (::poll(&watch, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        char scratch[4096];
        const ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n == 0) return got;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return got;
        if (n > 0) got.append(scratch, static_cast<std::size_t>(n));
    }
}

// Whether the other side closes `fd` within `limit` (bytes that arrive are dropped).
inline bool closes_within(int fd, std::chrono::milliseconds limit) { return bytes_until_closed(fd, limit).has_value(); }

// The gate's server on an ephemeral loopback port, with its own data folder.
// An answer's body as JSON (null when it is not JSON).
inline json_util::ordered_json json_of(const std::optional<Reply>& reply) {
    return json_util::parse(reply.value().body).value_or(json_util::ordered_json());
}

class GateServer {
public:
    static constexpr const char* kControlKey = "control-key-for-tests";

    static constexpr std::size_t kWorkers = 4;

    // Four contexts as the gate runs them, so that connections land on different threads
    // and share the gate's state the way they do in the real service. With `workers` 1,
    // every connection is served on the first: its limit and its account are the gate's
    // whole, in one order of ending.
    explicit GateServer(std::function<void(GateConfig&)> adjust = {}, std::size_t workers = kWorkers)
        : runtime_(std::make_unique<Runtime>(kWorkers)) {
        GateConfig config;
        config.data_dir = dir_.path();
        config.control_key = kControlKey;
        config.engine_password = "engine-password-for-tests";
        config.engine_port = 9;  // nothing listens there unless a test says otherwise
        config.vnc_port = unused_port();
        if (adjust) adjust(config);
        const auto executor = runtime_->first().get_executor();
        state_ = std::make_shared<GateState>(executor, std::move(config));
        auto listener = server::listen(executor, 0);
        if (!listener) throw std::runtime_error(listener.error().text());
        listener_ = std::make_unique<tcp::acceptor>(std::move(*listener));
        port_ = listener_->local_endpoint().port();
        asio::co_spawn(runtime_->first(), server::accept_loop(*listener_, state_, runtime_->executors().first(workers)),
                       asio::detached);
        runtime_->start();
    }

    ~GateServer() {
        runtime_->stop();
        runtime_->join();
        // Everything registered with the runtime goes before the runtime itself.
        listener_.reset();
        state_.reset();
        runtime_.reset();
    }

    std::uint16_t port() const { return port_; }
    GateState& state() { return *state_; }

    // The router's answer to the request in `bytes`, taken without a socket; nothing when
    // the gate's parser would not hand it to the router.
    std::optional<server::Response> route(std::string_view bytes) {
        auto parsed = parse_request(bytes);
        if (!parsed) return std::nullopt;
        auto request = parsed->request();
        return asio::co_spawn(runtime_->first(), router::handle_request(state_, request), asio::use_future).get();
    }
    const fs::path& dir() const { return dir_.path(); }

    std::optional<Reply> control(std::string_view method, std::string_view rest, std::string_view body = "") {
        const std::string headers = std::string("x-corvane-control: ") + kControlKey + "\r\n";
        return roundtrip(port_, with_body(method, "/__corvane/control/" + std::string(rest), headers, body));
    }

    // The control API's status.
    json_util::ordered_json status() { return json_of(control("GET", "status")); }

    // What a phone with the key is answered on a route behind the phone gate.
    int screen_status(const std::string& key) {
        return roundtrip(port_, get("/__screen/status", "authorization: Bearer " + key + "\r\n")).value().status;
    }

    // Pairs a phone through the whole flow (code, request, consent) and answers its key
    // and id.
    std::pair<std::string, std::string> pair_phone(std::string name = "Test phone") {
        const auto code = control("POST", "code");
        const auto code_text = json_util::parse(code.value().body).value().at("code").get<std::string>();
        std::optional<Reply> answer;
        std::thread phone([&] {
            answer = roundtrip(port_, with_body("POST", "/__corvane/pair", "",
                                                R"({"code":")" + code_text + R"(","name":")" + name + R"("})"));
        });
        std::string request_id;
        testkit::comes_true([&] {
            const auto status = json_util::parse(control("GET", "status").value().body).value();
            for (const auto& pending : status.at("pending")) {
                if (pending.at("name").get<std::string>() == name) request_id = pending.at("id").get<std::string>();
            }
            return !request_id.empty();
        });
        control("POST", "pairing/" + request_id, R"({"allow":true})");
        phone.join();
        const auto body = json_util::parse(answer.value().body).value();
        return {body.at("key").get<std::string>(), body.at("phone_id").get<std::string>()};
    }

    static std::uint16_t unused_port() {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        ::close(fd);
        return ntohs(address.sin_port);
    }

private:
    testkit::TempDir dir_;
    std::unique_ptr<Runtime> runtime_;
    std::shared_ptr<GateState> state_;
    std::unique_ptr<tcp::acceptor> listener_;
    std::uint16_t port_ = 0;
};

// A stand-in for the engine: answers the gate's sign-in with numbered tokens and every
// other request with `answer`, which may write anything on the raw connection.
class FakeEngine {
public:
    // A request as the engine received it.
    using Seen = testkit::RawRequest;
    // Writes the answer to `seen` on `fd`; answers whether the connection may go on.
    using Answer = std::function<bool(const Seen& seen, int fd)>;

    static bool write_all(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    static bool json_answer(int fd, int status, std::string_view body, std::string_view extra = "") {
        return write_all(fd, "HTTP/1.1 " + std::to_string(status) + " X\r\ncontent-type: application/json\r\n" +
                                 std::string(extra) + "content-length: " + std::to_string(body.size()) + "\r\n\r\n" +
                                 std::string(body));
    }

    // With `read_bodies` false, `answer` is called once a request's head is in and its
    // body is left unread, as an engine would that never takes it.
    explicit FakeEngine(Answer answer = {}, bool read_bodies = true)
        : answer_(std::move(answer)),
          read_bodies_(read_bodies),
          server_([this](testkit::StandInConnection& connection) { serve(connection); }) {}

    std::uint16_t port() const { return server_.port(); }

    std::vector<Seen> seen() const {
        const std::lock_guard guard(lock_);
        return seen_;
    }
    int sign_ins() const { return sign_ins_.load(); }
    int connections() const { return server_.accepted(); }

private:
    void serve(testkit::StandInConnection& connection) {
        for (;;) {
            auto request = connection.read_head();
            if (!request) return;
            const bool sign_in = request->target == "/api/auth/login";
            if ((read_bodies_ || sign_in) && !connection.read_body(*request)) return;
            bool go_on;
            if (sign_in) {
                const int n = ++sign_ins_;
                go_on = json_answer(connection.fd(), 200, R"({"token":"engine-token-)" + std::to_string(n) + R"("})");
            } else {
                {
                    const std::lock_guard guard(lock_);
                    seen_.push_back(*request);
                }
                go_on = answer_ ? answer_(*request, connection.fd())
                                : json_answer(connection.fd(), 200, R"({"engine":true})");
            }
            if (!go_on) return;
        }
    }

    Answer answer_;
    bool read_bodies_ = true;
    std::atomic<int> sign_ins_{0};
    mutable std::mutex lock_;
    std::vector<Seen> seen_;
    // Last, so that its connections end before what they use.
    testkit::StandInServer server_;
};

// A gate whose engine is `engine`.
inline std::function<void(GateConfig&)> engine_at(const FakeEngine& engine) {
    return [port = engine.port()](GateConfig& config) { config.engine_port = port; };
}

// The header line that carries a phone's key.
inline std::string bearer(const std::string& key) { return "authorization: Bearer " + key + "\r\n"; }

// An engine's answer that takes every upgrade (101) and then echoes every byte until the
// phone's side ends; a plain request gets a small JSON answer.
inline bool echo_upgrades(const FakeEngine::Seen& seen, int fd) {
    if (seen.all("upgrade").empty()) return FakeEngine::json_answer(fd, 200, R"({"plain":true})");
    if (!FakeEngine::write_all(
            fd, "HTTP/1.1 101 Switching Protocols\r\nconnection: Upgrade\r\nupgrade: websocket\r\n\r\n")) {
        return false;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0 || !FakeEngine::write_all(fd, std::string_view(buffer, static_cast<std::size_t>(n)))) return false;
    }
}

// A phone's upgraded connection through the gate to an engine that takes upgrades;
// nothing when the gate did not answer 101.
inline std::unique_ptr<Client> open_tunnel(const GateServer& gate, const std::string& key) {
    auto client = std::make_unique<Client>(gate.port());
    client->send(get("/ws", bearer(key) + "connection: Upgrade\r\nupgrade: websocket\r\n"));
    const auto head = client->read_reply();
    if (!head || head->status != 101) return nullptr;
    return client;
}

}  // namespace corvane::gate::testing
