/*
 * Serves scripted HTTP on the loopback address. The constructor binds a listener on a port the
 * kernel picks and starts an acceptor thread, and that thread hands each accepted socket to the
 * script on a thread of its own. A connection keeps the bytes received beyond the last request in
 * pending_, so read_head, read_body and read_some give out those leftovers before asking the
 * socket for more. The destructor stops accepting, shuts every connection down and joins the
 * script threads before it closes their descriptors.
 */
#include "stand_in_server.hpp"

#include "bytes.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace corvane::testkit {

namespace {

int bound_listener(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 128) != 0) {
        ::close(fd);
        throw std::runtime_error("bind");
    }
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
    return fd;
}

}  // namespace

// Walks the headers in the order they were sent and keeps every value whose name matches without
// regard to case, so a header sent twice yields two entries.
std::vector<std::string> RawRequest::all(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& [key, value] : headers) {
        if (ascii::iequals(key, name)) values.push_back(value);
    }
    return values;
}

// Answers the first match only; a later header with the same name is ignored.
std::optional<std::string> RawRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (ascii::iequals(key, name)) return value;
    }
    return std::nullopt;
}

StandInConnection::~StandInConnection() { close(); }

// Bytes left in pending_ by read_head or read_body come first, handed out whole and then cleared,
// so a script that mixes request reads with raw reads loses nothing.
std::string StandInConnection::read_some() {
    if (!pending_.empty()) return std::exchange(pending_, {});
    return read_some_from_socket();
}

// An empty string means the peer closed or recv failed; EINTR is retried. A call yields at most
// 16384 bytes.
std::string StandInConnection::read_some_from_socket() {
    if (fd_ < 0) return {};
    char buffer[16384];
    for (;;) {
        const auto got = ::recv(fd_, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return {};
        return std::string(buffer, static_cast<std::size_t>(got));
    }
}

// Splits the request line at its first two spaces into method and target, and drops the version.
// Each following CRLF-separated line is then split at its first colon. Example: "GET /x
// HTTP/1.1\r\nHost: a" gives method GET, target /x and the header (Host, a). A line without a
// colon, an empty one included, makes the whole head invalid.
std::optional<RawRequest> parse_head(std::string_view head) {
    auto line_end = head.find("\r\n");
    const std::string_view first = head.substr(0, line_end);
    const auto space = first.find(' ');
    const auto second_space = first.find(' ', space + 1);
    // Both checks are needed: when there is no space at all, space + 1 wraps to 0, and the second
    // find could still succeed.
    if (space == std::string_view::npos || second_space == std::string_view::npos) return std::nullopt;
    RawRequest request;
    request.method = first.substr(0, space);
    request.target = first.substr(space + 1, second_space - space - 1);
    // line_end becomes npos after the last line, which runs to the end of `head` because take_head
    // has already cut the blank line off.
    while (line_end != std::string_view::npos) {
        const std::size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        const std::string_view line =
            head.substr(start, line_end == std::string_view::npos ? line_end : line_end - start);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        // Names are stored as sent; values are stored without the spaces and tabs at either end.
        request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return request;
}

// take_head buffers in pending_, so body bytes that arrived together with the head stay there for
// read_body. The callback answers false at end of stream, which makes the result nothing.
std::optional<RawRequest> StandInConnection::read_head() {
    return take_head(pending_, [this](std::string& bytes) {
        std::string more = read_some_from_socket();
        bytes += more;
        return !more.empty();
    });
}

// Without a content-length header the body stays empty and the call succeeds. Example:
// content-length 5 with 3 bytes pending reads until at least 5 bytes are held, keeps the first 5
// as the body and leaves any extra in pending_ for the next request.
bool StandInConnection::read_body(RawRequest& request) {
    const auto length = request.header("content-length");
    if (!length) return true;
    const std::size_t want = std::stoul(*length);
    while (pending_.size() < want) {
        const std::string more = read_some_from_socket();
        if (more.empty()) return false;
        pending_ += more;
    }
    request.body = pending_.substr(0, want);
    pending_.erase(0, want);
    return true;
}

std::optional<RawRequest> StandInConnection::read_request() {
    auto request = read_head();
    if (!request || !read_body(*request)) return std::nullopt;
    return request;
}

// Loops until every byte has gone, since send may take only part of them. MSG_NOSIGNAL turns a
// closed peer into an error return instead of a SIGPIPE that would end the test process.
bool StandInConnection::write(std::string_view bytes) {
    while (!bytes.empty()) {
        if (fd_ < 0) return false;
        const auto sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// A half-close: the peer sees end of stream while this side can still read.
void StandInConnection::shutdown_write() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

// fd_ stays set; the server's destructor closes the descriptor later through open_.
void StandInConnection::close() {
    // The server cuts connections by shutting them down, never by closing a descriptor
    // that a script may still be using.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

// Sets Content-Length to the body's size, so a client finds the end of the response without a
// close. The reason phrase is the same for every status. extra_headers is inserted as given, so
// each of its lines must end in CRLF. Example: answer(404, "") gives the status line,
// Content-Type: application/json, Content-Length: 0 and a blank line.
std::string answer(unsigned status, std::string_view body, std::string_view content_type,
                   std::string_view extra_headers) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " Whatever\r\n";
    if (!content_type.empty()) out += "Content-Type: " + std::string(content_type) + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += extra_headers;
    out += "\r\n";
    out += body;
    return out;
}

// The listener is bound before the acceptor starts, so port() is valid once construction ends and
// a client may connect at once.
StandInServer::StandInServer(Script script) : script_(std::move(script)) {
    listener_ = bound_listener(port_);
    acceptor_ = std::thread([this] { accept_loop(); });
}

// stopping_ is set before the listener is shut down, so the failing accept4 makes the loop return
// instead of retry; shutdown, not close, is what wakes the blocked accept. Connections are shut
// down under lock_. The threads are joined next, and only then are the descriptors closed, when no
// script can use them any more.
StandInServer::~StandInServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    {
        const std::lock_guard guard(lock_);
        for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& thread : threads_) thread.join();
    for (const int fd : open_) ::close(fd);
}

// stopping_ is checked again under lock_ after each accept, so a connection accepted once stopping
// has begun is closed and not served.
void StandInServer::accept_loop() {
    for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (stopping_) return;
            // EINTR and ECONNABORTED are passing errors; any other error ends accepting.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        const std::lock_guard guard(lock_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        ++accepted_;
        open_.push_back(fd);
        // Each thread owns its StandInConnection, but script_ is shared by every thread and may
        // run several times at once.
        threads_.emplace_back([this, fd] {
            StandInConnection connection(fd);
            script_(connection);
            connection.close();
        });
    }
}

// The port is bound and released at once: it is free at that moment, yet another process may take
// it afterwards.
std::uint16_t free_port() {
    std::uint16_t port = 0;
    ::close(bound_listener(port));
    return port;
}

}  // namespace corvane::testkit
