/*
 * Runs a loopback HTTP/1.1 server for tests. One acceptor thread polls the listening socket and a
 * wake pipe, and hands each accepted socket to its own worker thread. The worker does the TLS
 * handshake when a context is set, reads one request, records it, and asks the handler for a
 * Reply, which it then writes, drops without a byte, or holds open until shutdown. The destructor
 * sets the shared stopping flag, shuts down open sockets and wakes the acceptor before joining
 * every thread. Certificates for the TLS tests come from running the openssl command.
 */
#include "http_test_server.hpp"

#include "testkit.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <thread>

namespace corvane::testkit {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// ASCII-only comparison that ignores case, so "Content-Length" matches "content-length"; strings
// of different lengths never match.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// Reason phrase for the status line; any status not listed gets the word "Status", e.g. 418
// becomes "418 Status".
const char* reason_of(unsigned status) {
    switch (status) {
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 401: return "Unauthorized";
        case 404: return "Not Found";
        case 422: return "Unprocessable Entity";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        default: return "Status";
    }
}

// One accepted connection, plain or TLS, read and written with blocking calls.
class Connection {
public:
    // With a TLS context each connection gets its own SSL object bound to the socket; without one
    // ssl_ stays null and every call below uses the plain socket. The socket itself is closed by
    // serve, not here.
    Connection(int fd, SSL_CTX* tls) : fd_(fd) {
        if (tls != nullptr) {
            ssl_ = SSL_new(tls);
            SSL_set_fd(ssl_, fd_);
        }
    }
    ~Connection() {
        if (ssl_ != nullptr) SSL_free(ssl_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Plain connections pass at once with server_name left empty. A failed TLS accept clears
    // OpenSSL's error queue for this thread and the request is never read. The SNI name is copied
    // only when the client sent one.
    bool handshake(std::string& server_name) {
        if (ssl_ == nullptr) return true;
        if (SSL_accept(ssl_) != 1) {
            ERR_clear_error();
            return false;
        }
        if (const char* name = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name)) server_name = name;
        return true;
    }

    // Returns the byte count, or zero or less at end of stream or error; a plain read interrupted
    // by a signal is retried rather than reported.
    long read_some(char* data, std::size_t size) {
        if (ssl_ != nullptr) {
            const int got = SSL_read(ssl_, data, static_cast<int>(size));
            if (got <= 0) ERR_clear_error();
            return got;
        }
        for (;;) {
            const ssize_t got = ::read(fd_, data, size);
            if (got < 0 && errno == EINTR) continue;
            return got;
        }
    }

    // Loops because one send or SSL_write may take only part of the data; on any failure it
    // returns without reporting and leaves the rest unsent.
    void write_all(std::string_view data) {
        while (!data.empty()) {
            long wrote = 0;
            if (ssl_ != nullptr) {
                wrote = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
                if (wrote <= 0) ERR_clear_error();
            } else {
                wrote = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
                if (wrote < 0 && errno == EINTR) continue;
            }
            if (wrote <= 0) return;
            data.remove_prefix(static_cast<std::size_t>(wrote));
        }
    }

private:
    int fd_;
    SSL* ssl_ = nullptr;
};

// Reads one request: the head up to the blank line, then Content-Length bytes.
std::optional<Received> read_request(Connection& connection) {
    char chunk[16384];
    const auto more = [&](std::string& bytes) {
        const long got = connection.read_some(chunk, sizeof chunk);
        if (got <= 0) return false;
        bytes.append(chunk, static_cast<std::size_t>(got));
        return true;
    };
    std::string data;
    // take_head reads through `more` until the blank line; whatever bytes it leaves in data past
    // the head are the start of the body.
    auto head = take_head(data, more);
    if (!head) return std::nullopt;
    Received request;
    // Fills the RawRequest part from the parsed head, leaving server_name for serve to set.
    static_cast<RawRequest&>(request) = std::move(*head);
    const auto length = request.header("content-length");
    // No content-length field means an empty body, as for a plain GET.
    const std::size_t want = length ? std::stoul(*length) : 0;
    request.body = std::move(data);
    // Reads until the body has the declared length; a peer that closes early yields no request at
    // all.
    while (request.body.size() < want) {
        if (!more(request.body)) return std::nullopt;
    }
    // Drops anything read past the declared length, such as the start of a second request on the
    // same connection.
    request.body.resize(want);
    return request;
}

}  // namespace

// Builds the whole response text. A Content-Length is added only when the caller passed neither
// that nor Transfer-Encoding, in any case: reply(404, "gone") gives "HTTP/1.1 404 Not Found",
// "Content-Length: 4", "Connection: close", a blank line and "gone".
Reply reply(unsigned status, std::string_view body, const std::vector<std::pair<std::string, std::string>>& headers) {
    std::string raw = "HTTP/1.1 " + std::to_string(status) + " " + reason_of(status) + "\r\n";
    bool has_length = false;
    for (const auto& [name, value] : headers) {
        raw += name + ": " + value + "\r\n";
        has_length = has_length || iequals(name, "content-length") || iequals(name, "transfer-encoding");
    }
    if (!has_length) raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    raw += "Connection: close\r\n\r\n";
    raw += body;
    return Reply{std::move(raw), false, false};
}

// State shared by the acceptor and the workers. lock guards stopping, received, open_fds and
// workers; wake is a pipe whose read end the acceptor polls so the destructor can break its wait.
struct HttpTestServer::Impl {
    Handler handler;
    SSL_CTX* tls = nullptr;
    int listen_fd = -1;
    int wake[2] = {-1, -1};
    std::uint16_t port = 0;
    std::thread acceptor;

    mutable std::mutex lock;
    std::condition_variable stopped_signal;
    bool stopping = false;
    std::vector<Received> received;
    std::set<int> open_fds;
    std::vector<std::thread> workers;

    // Runs on a worker thread for one connection and ends by closing fd whether the handshake, the
    // read or the handler succeeded or not.
    void serve(int fd) {
        Connection connection(fd, tls);
        std::string server_name;
        if (connection.handshake(server_name)) {
            if (auto request = read_request(connection)) {
                request->server_name = server_name;
                {
                    // The request is recorded before the handler runs, so requests() shows it even
                    // while a hanging reply holds the connection.
                    const std::lock_guard guard(lock);
                    received.push_back(*request);
                }
                const Reply answer = handler(*request);
                if (answer.hang) {
                    // A hanging reply parks the worker until the destructor sets stopping, then
                    // the connection closes without a byte written.
                    std::unique_lock guard(lock);
                    stopped_signal.wait(guard, [&] { return stopping; });
                } else if (!answer.close_silently) {
                    connection.write_all(answer.raw);
                }
            }
        }
        {
            // Removed from open_fds under the lock before close, so the destructor never shuts
            // down a number the system has already given to a new socket.
            const std::lock_guard guard(lock);
            open_fds.erase(fd);
        }
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }

    void accept_loop() {
        for (;;) {
            pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
            // Blocks with no timeout until a connection arrives or the wake pipe is written; an
            // interrupted poll restarts, any other poll error ends the loop.
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // A byte on the wake pipe means shutdown, and it wins over a pending connection.
            if (fds[1].revents != 0) return;
            const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            const std::lock_guard guard(lock);
            // Checked under the same lock the destructor takes to set stopping, so a connection
            // that arrives during shutdown is closed instead of getting a worker.
            if (stopping) {
                ::close(fd);
                return;
            }
            open_fds.insert(fd);
            workers.emplace_back([this, fd] { serve(fd); });
        }
    }
};

HttpTestServer::HttpTestServer(Handler handler, std::optional<TlsFiles> tls) : impl_(std::make_shared<Impl>()) {
    impl_->handler = std::move(handler);
    // A client that hangs up while the server writes must not end the test program.
    std::signal(SIGPIPE, SIG_IGN);
    // Loads the certificate chain and key when TLS files are given; a missing or unreadable file
    // throws before any socket is made.
    if (tls) {
        impl_->tls = SSL_CTX_new(TLS_server_method());
        if (impl_->tls == nullptr || SSL_CTX_use_certificate_chain_file(impl_->tls, tls->certificate.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(impl_->tls, tls->key.c_str(), SSL_FILETYPE_PEM) != 1) {
            throw std::runtime_error("test server: can't load " + tls->certificate.string());
        }
    }
    impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, so the kernel picks a free one, which getsockname
    // reads back for port().
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (impl_->listen_fd < 0 || ::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(impl_->listen_fd, 64) != 0 ||
        ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
        ::pipe2(impl_->wake, O_CLOEXEC) != 0) {
        throw std::runtime_error("test server: can't listen");
    }
    impl_->port = ntohs(address.sin_port);
    // The acceptor starts only once the socket listens and the wake pipe exists.
    impl_->acceptor = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

// Order matters: shutting down open sockets wakes workers blocked in reads, the notify releases
// hung replies, and the pipe byte ends the acceptor. The acceptor is joined before the worker list
// is taken, so no worker can be added after the swap.
HttpTestServer::~HttpTestServer() {
    {
        const std::lock_guard guard(impl_->lock);
        impl_->stopping = true;
        for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
    }
    impl_->stopped_signal.notify_all();
    [[maybe_unused]] const auto ignored = ::write(impl_->wake[1], "x", 1);
    impl_->acceptor.join();
    std::vector<std::thread> workers;
    {
        const std::lock_guard guard(impl_->lock);
        workers.swap(impl_->workers);
    }
    for (auto& worker : workers) worker.join();
    ::close(impl_->listen_fd);
    ::close(impl_->wake[0]);
    ::close(impl_->wake[1]);
    if (impl_->tls != nullptr) SSL_CTX_free(impl_->tls);
}

std::uint16_t HttpTestServer::port() const noexcept { return impl_->port; }

std::string HttpTestServer::url(std::string_view path, std::string_view host) const {
    return std::string(impl_->tls != nullptr ? "https://" : "http://") + std::string(host) + ":" +
           std::to_string(impl_->port) + std::string(path);
}

// A copy taken under the lock, so requests arriving later do not change it.
std::vector<Received> HttpTestServer::requests() const {
    const std::lock_guard guard(impl_->lock);
    return impl_->received;
}

// Runs the openssl program for each file and throws with its error output when any run fails.
TestCertificates make_test_certificates(const fs::path& dir) {
    fs::create_directories(dir);
    auto openssl = [](const std::vector<std::string>& args) {
        std::vector<std::string> argv{"openssl"};
        argv.insert(argv.end(), args.begin(), args.end());
        const RunResult result = run(argv);
        if (result.exit_code != 0) throw std::runtime_error("openssl failed: " + result.err);
    };
    const auto path = [&](const char* name) { return (dir / name).string(); };
    // Every key is a new unencrypted P-256 key, and every certificate below is valid for two days.
    const std::vector<std::string> ec_key{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};

    auto self_signed = [&](const char* name, const char* subject, const std::vector<std::string>& extensions) {
        std::vector<std::string> args{"req", "-x509"};
        args.insert(args.end(), ec_key.begin(), ec_key.end());
        args.insert(args.end(),
                    {"-keyout", path(name) + ".key", "-out", path(name) + ".crt", "-days", "2", "-subj", subject});
        for (const auto& extension : extensions) args.insert(args.end(), {"-addext", extension});
        openssl(args);
    };
    auto signed_by_ca = [&](const char* name, const std::string& alt_names) {
        std::vector<std::string> request{"req"};
        request.insert(request.end(), ec_key.begin(), ec_key.end());
        request.insert(request.end(),
                       {"-keyout", path(name) + ".key", "-out", path(name) + ".csr", "-subj", "/CN=test server"});
        openssl(request);
        // The extensions go through a file because x509 -req reads them with -extfile; CA:FALSE
        // marks the leaf as no authority.
        const fs::path extensions = dir / (std::string(name) + ".ext");
        {
            std::FILE* file = std::fopen(extensions.c_str(), "w");
            std::fputs(("subjectAltName=" + alt_names + "\nbasicConstraints=CA:FALSE\n").c_str(), file);
            std::fclose(file);
        }
        // -CAcreateserial creates the authority's serial file on first use, so the second signing
        // reuses it.
        openssl({"x509", "-req", "-in", path(name) + ".csr", "-CA", path("ca") + ".crt", "-CAkey", path("ca") + ".key",
                 "-CAcreateserial", "-out", path(name) + ".crt", "-days", "2", "-extfile", extensions.string()});
    };

    // The authority comes first because both signed certificates read ca.crt and ca.key.
    self_signed("ca", "/CN=Corvane test authority",
                {"basicConstraints=critical,CA:TRUE", "keyUsage=critical,keyCertSign,cRLSign"});
    signed_by_ca("good", "DNS:localhost,IP:127.0.0.1");
    signed_by_ca("wrong", "DNS:elsewhere.invalid");
    self_signed("untrusted", "/CN=localhost", {"subjectAltName=DNS:localhost,IP:127.0.0.1"});

    return TestCertificates{dir / "ca.crt",
                            {dir / "good.crt", dir / "good.key"},
                            {dir / "wrong.crt", dir / "wrong.key"},
                            {dir / "untrusted.crt", dir / "untrusted.key"}};
}

}  // namespace corvane::testkit
