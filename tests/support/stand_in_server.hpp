// A scripted HTTP peer on 127.0.0.1 for the suites that talk to local services (the
// engine, the gate): every accepted connection runs the test's script on a thread of its
// own, so a script can answer slowly, in pieces, or not at all. Its way of reading a
// request is the one every HTTP stand-in of the suites uses.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace corvane::testkit {

struct RawRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // names as sent
    std::string body;                                          // by content-length only

    // Every value of a header (names compared without regard to case).
    std::vector<std::string> all(std::string_view name) const;
    std::optional<std::string> header(std::string_view name) const;
};

// A request's head (its request line and header lines, without the blank line after
// them); nothing when it is not one. Header values lose the blanks around them.
std::optional<RawRequest> parse_head(std::string_view head);

// Takes one head off the front of `bytes`, calling `more` for bytes while the blank line
// that ends it has not come: nothing when `more` gives none first, when the head grows past
// `limit` or is not one.
template <class More>
std::optional<RawRequest> take_head(std::string& bytes, More&& more, std::size_t limit = std::size_t{1} << 20) {
    std::size_t end;
    while ((end = bytes.find("\r\n\r\n")) == std::string::npos) {
        if (bytes.size() > limit || !more(bytes)) return std::nullopt;
    }
    auto request = parse_head(std::string_view(bytes).substr(0, end));
    bytes.erase(0, end + 4);
    return request;
}

class StandInConnection {
public:
    explicit StandInConnection(int fd) : fd_(fd) {}
    ~StandInConnection();
    StandInConnection(const StandInConnection&) = delete;
    StandInConnection& operator=(const StandInConnection&) = delete;

    // One request head and its body; nothing when the peer closed or sent garbage.
    std::optional<RawRequest> read_request();
    // The head alone, its body left on the connection; `read_body` reads it into the request
    // (its content-length's worth), false when the peer closed first.
    std::optional<RawRequest> read_head();
    bool read_body(RawRequest& request);
    // Raw bytes as they come; empty at the end.
    std::string read_some();
    bool write(std::string_view bytes);
    void shutdown_write();
    void close();
    int fd() const noexcept { return fd_; }

private:
    std::string read_some_from_socket();

    int fd_;
    std::string pending_;
};

// Simple answers for scripts.
std::string answer(unsigned status, std::string_view body, std::string_view content_type = "application/json",
                   std::string_view extra_headers = "");

class StandInServer {
public:
    using Script = std::function<void(StandInConnection&)>;
    explicit StandInServer(Script script);
    // Stops accepting, cuts every open connection and waits for the scripts to end.
    ~StandInServer();
    StandInServer(const StandInServer&) = delete;
    StandInServer& operator=(const StandInServer&) = delete;

    std::uint16_t port() const noexcept { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int accepted() const noexcept { return accepted_.load(); }

private:
    void accept_loop();

    Script script_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::mutex lock_;
    std::vector<int> open_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

// A port on 127.0.0.1 that nothing listens on at the moment.
std::uint16_t free_port();

}  // namespace corvane::testkit
