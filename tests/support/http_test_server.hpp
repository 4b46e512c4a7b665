// A scripted HTTP/1.1 server on 127.0.0.1 for the C++ suites, plain or with TLS, and a
// throw-away certificate authority made with the openssl command at test time.
#pragma once

#include "stand_in_server.hpp"

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::testkit {

namespace fs = std::filesystem;

// A request as the stand-ins read it, and the name the TLS client asked for.
struct Received : RawRequest {
    std::string server_name;  // the TLS client's SNI, empty when none was sent
};

// What the server does with one request.
struct Reply {
    std::string raw;            // bytes written back, as they stand
    bool hang = false;          // say nothing and keep the connection open until the server stops
    bool close_silently = false;  // close the connection without a byte

    static Reply hang_up() { return Reply{{}, true, false}; }
    static Reply close() { return Reply{{}, false, true}; }
};

// A complete answer with Content-Length and "Connection: close".
Reply reply(unsigned status, std::string_view body = {},
            const std::vector<std::pair<std::string, std::string>>& headers = {});

struct TlsFiles {
    fs::path certificate;
    fs::path key;
};

class HttpTestServer {
public:
    using Handler = std::function<Reply(const Received&)>;

    explicit HttpTestServer(Handler handler, std::optional<TlsFiles> tls = std::nullopt);
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    std::uint16_t port() const noexcept;
    // "http(s)://<host>:<port><path>".
    std::string url(std::string_view path = "/", std::string_view host = "127.0.0.1") const;
    // Every request read so far, in order of arrival.
    std::vector<Received> requests() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// A certificate authority and certificates signed by it, plus one signed by nobody.
struct TestCertificates {
    fs::path ca;              // trust this (SSL_CERT_FILE) to accept `good` and `wrong_host`
    TlsFiles good;            // localhost and 127.0.0.1
    TlsFiles wrong_host;      // elsewhere.invalid only
    TlsFiles untrusted;       // localhost and 127.0.0.1, self-signed
};

// Creates the files under `dir` with the openssl program; throws when that fails.
TestCertificates make_test_certificates(const fs::path& dir);

}  // namespace corvane::testkit
