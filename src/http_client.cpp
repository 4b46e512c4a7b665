/*
 * A blocking HTTP/1.1 client for http and https. send and download both go to perform, which
 * parses the address and, for each hop, builds the message, resolves the host against a deadline
 * and runs one exchange coroutine on a fresh single-threaded io_context. exchange connects, may
 * vet the connection, adds TLS with name or address verification for https, and talk writes the
 * request and reads the answer through read_body, into memory or into a file. One deadline, taken
 * at the start, bounds every step of every hop; redirects are followed only for GET and HEAD.
 */
#include "http_client.hpp"

#include "bytes.hpp"
#include "fsutil.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace corvane::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto kTupleAwaitable = asio::as_tuple(asio::use_awaitable);
// A header is capped at 64 KiB, and a download's body is read in 64 KiB chunks.
constexpr std::uint32_t kHeaderLimit = 64u << 10;
constexpr std::size_t kChunkSize = 64u << 10;

// ---------------------------------------------------------------------------------------
// Addresses

using ascii::iequals;
using ascii::is_alpha;
using ascii::is_digit;
using ascii::lowercase;

bool has_control_or_space(std::string_view text) noexcept {
    return std::any_of(text.begin(), text.end(), ascii::is_control_or_space);
}

std::uint16_t default_port(std::string_view scheme) noexcept { return scheme == "https" ? 443 : 80; }

// The scheme of an absolute reference ("https" of "https://x"), or nothing.
std::optional<std::string_view> scheme_of(std::string_view reference) noexcept {
    // A scheme is a letter, then letters, digits, "+", "-" or "."; text with no colon, or another
    // character before the first colon, is a relative reference: "a/b:c" gives none.
    if (reference.empty() || !is_alpha(reference[0])) return std::nullopt;
    for (std::size_t i = 1; i < reference.size(); ++i) {
        const char c = reference[i];
        if (c == ':') return reference.substr(0, i);
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    return std::nullopt;
}

// RFC 3986, 5.2.4.
std::string remove_dot_segments(std::string_view path) {
    // For example "/a/b/../c/./d" becomes "/a/c/d": "/a" and "/b" move to the output, "/../" takes
    // "/b" back off it, "/c" moves, "/./" shortens to "/d", which moves last.
    std::string out;
    while (!path.empty()) {
        if (path.starts_with("../")) {
            path.remove_prefix(3);
        } else if (path.starts_with("./")) {
            path.remove_prefix(2);
        } else if (path.starts_with("/./")) {
            path.remove_prefix(2);
        } else if (path == "/.") {
            path = "/";
        } else if (path.starts_with("/../") || path == "/..") {
            path = path.size() == 3 ? std::string_view("/") : path.substr(3);
            const auto slash = out.rfind('/');
            // Drops the output from its last slash on, or all of it when it holds no slash.
            out.erase(slash == std::string::npos ? 0 : slash);
        } else if (path == "." || path == "..") {
            path = {};
        } else {
            // A segment runs from the start, a leading slash included, up to the next slash:
            // "/c/d" moves "/c".
            const auto next = path.find('/', 1);
            const auto segment = path.substr(0, next);
            out += segment;
            path.remove_prefix(segment.size());
        }
    }
    return out;
}

std::string host_for_header(const Url& url) {
    // IPv6 hosts are kept without brackets and only they can hold a colon, so a colon means the
    // brackets go back; the port is written only when it isn't the scheme's default: https on 8443
    // gives "host:8443".
    std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    if (url.port != default_port(url.scheme)) host += ":" + std::to_string(url.port);
    return host;
}

// ---------------------------------------------------------------------------------------
// Certificates

// Static OpenSSL only knows the place of the system it was built on; these are the
// places where the common distributions keep their bundle of trusted authorities.
constexpr std::array<const char*, 4> kCaBundles = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Arch, Gentoo
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // Fedora, RHEL (newer layout)
    "/etc/ssl/ca-bundle.pem",                             // openSUSE
};

std::string openssl_error_text() {
    // Takes the oldest queued OpenSSL error and clears the rest, so a later failure isn't
    // described by a stale entry.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown TLS error";
    std::array<char, 256> text{};
    ERR_error_string_n(code, text.data(), text.size());
    return text.data();
}

Result<std::shared_ptr<ssl::context>> build_tls_context(const std::optional<std::string>& cert_file) {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX* native = context->native_handle();
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) return fail("TLS setup: " + openssl_error_text());
    // Peer verification with no callback: a certificate that doesn't verify fails the handshake.
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
    if (cert_file) {
        // A set SSL_CERT_FILE replaces every other source, and a file that can't be loaded fails
        // the setup instead of falling back.
        if (SSL_CTX_load_verify_locations(native, cert_file->c_str(), nullptr) != 1) {
            return fail("the certificate file named by SSL_CERT_FILE can't be read: " + openssl_error_text());
        }
    } else {
        bool loaded = false;
        for (const char* bundle : kCaBundles) {
            // Only the first readable bundle that loads is used; a failed load clears its error
            // and the next place is tried.
            if (::access(bundle, R_OK) != 0) continue;
            if (SSL_CTX_load_verify_locations(native, bundle, nullptr) == 1) {
                loaded = true;
                break;
            }
            ERR_clear_error();
        }
        // OpenSSL's own default places (and SSL_CERT_DIR) in addition, or instead when
        // no bundle was found.
        if (SSL_CTX_set_default_verify_paths(native) != 1 && !loaded) {
            return fail("no trusted certificates were found on this computer");
        }
        // Drops any error a default place left while a bundle did load.
        ERR_clear_error();
    }
    return context;
}

// One context per certificate source, shared by all calls: loading a bundle parses a few
// hundred certificates.
Result<std::shared_ptr<ssl::context>> tls_context() {
    static std::mutex lock;
    static std::optional<std::string> cached_for;
    static std::shared_ptr<ssl::context> cached;

    std::optional<std::string> cert_file;
    // SSL_CERT_FILE is read on every call; a changed value builds a new context, and an empty one
    // counts as unset.
    if (const char* env = std::getenv("SSL_CERT_FILE"); env != nullptr && *env != '\0') cert_file = env;

    const std::lock_guard guard(lock);
    if (cached && cached_for == cert_file) return cached;
    auto built = build_tls_context(cert_file);
    // A failed build keeps the earlier context and its source, and is tried again on the next
    // call.
    if (!built) return built;
    cached = *built;
    cached_for = cert_file;
    return cached;
}

// ---------------------------------------------------------------------------------------
// Name resolution

// getaddrinfo cannot be cancelled, so it runs on a thread of its own that may outlive a
// call whose time ran out; the shared record keeps its answer alive until it is done.
struct Lookup {
    std::mutex lock;
    std::condition_variable done_signal;
    // done, code, saved_errno and endpoints are written by the lookup thread under lock and read
    // by the caller only once done is seen.
    bool done = false;
    int code = 0;
    int saved_errno = 0;
    std::vector<tcp::endpoint> endpoints;
};

Result<std::vector<tcp::endpoint>> resolve(const Url& url, Clock::time_point deadline) {
    boost::system::error_code ec;
    const auto numeric = asio::ip::make_address(url.host, ec);
    if (!ec) return std::vector<tcp::endpoint>{tcp::endpoint(numeric, url.port)};

    auto lookup = std::make_shared<Lookup>();
    try {
        // The thread holds its own copy of the host and a share of the record, so neither goes
        // away if the caller returns first.
        std::thread([lookup, host = url.host, port = url.port] {
            addrinfo hints{};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_STREAM;
            hints.ai_protocol = IPPROTO_TCP;
            addrinfo* found = nullptr;
            const int code = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
            // errno is taken at once: it explains only EAI_SYSTEM, and later calls may change it.
            const int saved_errno = errno;
            std::vector<tcp::endpoint> endpoints;
            if (code == 0) {
                for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
                    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
                    tcp::endpoint endpoint;
                    // The sockaddr is copied as it is into the endpoint's storage and its length
                    // set, which keeps the port getaddrinfo filled in.
                    std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
                    endpoint.resize(entry->ai_addrlen);
                    endpoints.push_back(endpoint);
                }
                ::freeaddrinfo(found);
            }
            const std::lock_guard guard(lookup->lock);
            lookup->code = code;
            lookup->saved_errno = saved_errno;
            lookup->endpoints = std::move(endpoints);
            lookup->done = true;
            lookup->done_signal.notify_all();
        }).detach();
    } catch (const std::system_error& error) {
        return fail("can't look up " + url.host + ": " + error.what());
    }

    std::unique_lock guard(lookup->lock);
    // The predicate also covers a lookup that ended before the wait began; at the deadline the
    // thread is left to finish alone.
    if (!lookup->done_signal.wait_until(guard, deadline, [&] { return lookup->done; })) {
        return fail("looking up " + url.host + " took longer than the time limit");
    }
    if (lookup->code != 0) {
        const std::string why =
            lookup->code == EAI_SYSTEM ? os_error_text(lookup->saved_errno) : ::gai_strerror(lookup->code);
        return fail("can't look up " + url.host + ": " + why);
    }
    // A lookup that found only families other than IPv4 and IPv6 ends here too.
    if (lookup->endpoints.empty()) return fail("can't look up " + url.host + ": no address");
    return std::move(lookup->endpoints);
}

// ---------------------------------------------------------------------------------------
// One exchange with one server

// Where the body of the final answer goes.
struct Sink {
    // Null for send, so every answer then goes to memory.
    const std::filesystem::path* file = nullptr;  // download: a 2xx body streams here
    const DownloadProgress* progress = nullptr;
    // Counts only a 2xx body streamed to the file; a body read into memory has kMaxSendBody as its
    // limit.
    std::uint64_t max_bytes = UINT64_MAX;  // the most of such a body that is written
};

class OutputFile {
public:
    Status open(const std::filesystem::path& path) {
        // Made new, never opened through a link planted at its name.
        fd_ = fsutil::create_new(path, 0644);
        if (!fd_.valid()) return fail("can't write " + path.string() + ": " + os_error_text(errno));
        path_ = path;
        return {};
    }

    Status write(const char* data, std::size_t size) { return about_file(bytes::write_all(fd_.get(), {data, size})); }

    Status close() { return about_file(fd_.close()); }

private:
    // The system's words, after the file that could not be written.
    Status about_file(Status done) const {
        if (!done) return fail("can't write " + path_.string() + ": " + done.error().text());
        return {};
    }

    bytes::Fd fd_;
    std::filesystem::path path_;
};

std::string where(const Url& url) { return url.host + ":" + std::to_string(url.port); }

std::string read_failure(const Url& url, const boost::system::error_code& ec, std::chrono::milliseconds timeout) {
    // A timeout is reported with the limit, for example "no complete answer from host:443 within
    // 5000 ms".
    if (ec == beast::error::timeout) {
        return "no complete answer from " + where(url) + " within " + std::to_string(timeout.count()) + " ms";
    }
    if (ec == bhttp::error::body_limit) return "the answer from " + where(url) + " is too large";
    return "reading the answer from " + where(url) + ": " + ec.message();
}

// Told apart from other failures: a body over the cap is not what the caller asked for.
Error oversize_failure(const Url& url, std::uint64_t max_bytes) {
    return Error("the answer from " + where(url) + " is larger than " + bytes::size_text(max_bytes),
                 ErrorKind::too_large);
}

Response to_response(const bhttp::response_header<>& header) {
    Response response;
    response.status = header.result_int();
    response.reason = std::string(header.reason());
    for (const auto& field : header)
        response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    return response;
}

bool is_redirect(unsigned status) noexcept {
    // Only these five are followed; 300 and 304 are final answers.
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Reads the rest of an answer whose header has been read: into memory, or, for a
// download's 2xx answer, into the file.
template <class Stream>
asio::awaitable<Result<Response>> read_body(Stream& stream, beast::flat_buffer& buffer,
                                            bhttp::response_parser<bhttp::empty_body>& head, const Url& url,
                                            const Request& request, const Sink& sink, bool final_answer) {
    Response response = to_response(head.get());
    // Only a 2xx final answer to a download streams to the file; a redirect that will be followed,
    // an error answer and every send answer are read into memory.
    const bool to_file = sink.file != nullptr && final_answer && response.status >= 200 && response.status < 300;
    if (!to_file) {
        bhttp::response_parser<bhttp::string_body> parser(std::move(head));
        // The parser weighs a declared length only while it reads the header, which ran
        // without a limit so that a download can take any size.
        if (auto length = parser.content_length(); length && *length > kMaxSendBody) {
            co_return fail(read_failure(url, bhttp::error::body_limit, request.timeout));
        }
        // A body without a declared length meets the same cap while it is read.
        parser.body_limit(kMaxSendBody);
        // A header-only answer, such as one to HEAD or one with a zero length, is already done and
        // needs no read.
        if (!parser.is_done()) {
            auto [ec, bytes] = co_await bhttp::async_read(stream, buffer, parser, kTupleAwaitable);
            if (ec) co_return fail(read_failure(url, ec, request.timeout));
        }
        response.body = std::move(parser.get().body());
        // A download whose final answer isn't 2xx still leaves the file behind, created empty,
        // before the caller sees the status.
        if (sink.file != nullptr && final_answer) {
            OutputFile file;
            CO_TRY(file.open(*sink.file));
            CO_TRY(file.close());
        }
        co_return response;
    }

    bhttp::response_parser<bhttp::buffer_body> parser(std::move(head));
    // No parser limit on the streamed body; its cap is Sink::max_bytes, applied below.
    parser.body_limit(boost::none);
    std::optional<std::uint64_t> total;
    if (auto length = parser.content_length()) total = *length;
    // A declared length over the cap fails before the file is created.
    if (total && *total > sink.max_bytes) co_return fail(oversize_failure(url, sink.max_bytes));
    OutputFile file;
    CO_TRY(file.open(*sink.file));
    std::uint64_t received = 0;
    std::vector<char> chunk(kChunkSize);
    // Progress is called once with 0 before any byte arrives, then after each chunk written; total
    // stays empty without a Content-Length.
    if (sink.progress != nullptr && *sink.progress) (*sink.progress)(received, total);
    while (!parser.is_done()) {
        // Each read gets the whole chunk again; the parser lowers size by what it filled.
        parser.get().body().data = chunk.data();
        parser.get().body().size = chunk.size();
        auto [ec, bytes] = co_await bhttp::async_read(stream, buffer, parser, kTupleAwaitable);
        // need_buffer only says the chunk is full, the normal end of one read here.
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec) co_return fail(read_failure(url, ec, request.timeout));
        const std::size_t got = chunk.size() - parser.get().body().size;
        // An empty read writes nothing. The cap test below subtracts instead of adding, so it
        // can't overflow: with a cap of 100, 90 received and 20 more read, 20 > 10 fails before
        // any of the 20 bytes is written.
        if (got == 0) continue;
        // A body without a declared length (chunked, or up to the close) is cut at the cap.
        if (got > sink.max_bytes - received) co_return fail(oversize_failure(url, sink.max_bytes));
        CO_TRY(file.write(chunk.data(), got));
        received += got;
        if (sink.progress != nullptr && *sink.progress) (*sink.progress)(received, total);
    }
    CO_TRY(file.close());
    co_return response;
}

template <class Stream>
asio::awaitable<Result<Response>> talk(Stream& stream, const bhttp::request<bhttp::string_body>& message,
                                       const Url& url, const Request& request, const Sink& sink, bool head_request,
                                       bool may_redirect) {
    {
        // Header and body go out in one write; a timeout here means the stream's deadline passed.
        auto [ec, bytes] = co_await bhttp::async_write(stream, message, kTupleAwaitable);
        if (ec == beast::error::timeout)
            co_return fail("sending the request to " + where(url) + " took longer than the time limit");
        if (ec) co_return fail("sending the request to " + where(url) + ": " + ec.message());
    }
    // One buffer for all header reads, since bytes after an interim answer may already sit in it.
    beast::flat_buffer buffer;
    for (;;) {
        bhttp::response_parser<bhttp::empty_body> head;
        head.header_limit(kHeaderLimit);
        head.body_limit(boost::none);
        // For HEAD the parser is told no body follows, whatever Content-Length says.
        head.skip(head_request);
        auto [ec, bytes] = co_await bhttp::async_read_header(stream, buffer, head, kTupleAwaitable);
        if (ec) co_return fail(read_failure(url, ec, request.timeout));
        const unsigned status = head.get().result_int();
        // 101 is not skipped: it counts as the final answer.
        if (status >= 100 && status < 200 && status != 101) {
            // An interim answer; the real one follows on the same connection.
            continue;
        }
        // A redirect is not final only when perform will follow it: a redirect status with a
        // Location, to a GET or HEAD that allows redirects.
        const bool final_answer =
            !(may_redirect && is_redirect(status) && head.get().count(bhttp::field::location) > 0);
        co_return co_await read_body(stream, buffer, head, url, request, sink, final_answer);
    }
}

std::string tls_failure(SSL* ssl_handle, const Url& url, const boost::system::error_code& ec) {
    // A failed certificate check leaves its reason in the verify result, which makes a plainer
    // sentence than the handshake's error code.
    const long verify = ::SSL_get_verify_result(ssl_handle);
    if (verify != X509_V_OK) {
        return "the certificate of " + url.host + " can't be trusted: " + ::X509_verify_cert_error_string(verify);
    }
    return "TLS with " + where(url) + ": " + ec.message();
}

asio::awaitable<Result<Response>> exchange(const std::vector<tcp::endpoint>& endpoints, const Url& url,
                                           const bhttp::request<bhttp::string_body>& message, const Request& request,
                                           const Sink& sink, Clock::time_point deadline, bool may_redirect) {
    const bool head_request = message.method() == bhttp::verb::head;
    beast::tcp_stream tcp_stream(co_await asio::this_coro::executor);
    // The deadline on the TCP stream bounds connect, handshake, write and every read, the TLS ones
    // included, since the TLS stream wraps this one.
    tcp_stream.expires_at(deadline);
    {
        // Tries each resolved endpoint in turn and answers the one that took the connection.
        auto [ec, endpoint] = co_await tcp_stream.async_connect(endpoints, kTupleAwaitable);
        if (ec == beast::error::timeout)
            co_return fail("connecting to " + where(url) + " took longer than the time limit");
        if (ec) co_return fail("can't connect to " + where(url) + ": " + ec.message());
        if (request.vet_connection) {
            const auto local = tcp_stream.socket().local_endpoint(ec);
            // The hook sees the local port and the peer's port; a refusal, or a local port that
            // can't be read, ends the attempt before a byte is written.
            if (ec || !request.vet_connection(local.port(), endpoint.port())) {
                co_return fail("the connection to " + where(url) + " was refused before sending");
            }
        }
    }
    if (url.scheme == "http") {
        co_return co_await talk(tcp_stream, message, url, request, sink, head_request, may_redirect);
    }

    auto context = tls_context();
    CO_TRY(context);
    ssl::stream<beast::tcp_stream> tls(std::move(tcp_stream), **context);
    SSL* handle = tls.native_handle();
    boost::system::error_code ip_ec;
    asio::ip::make_address(url.host, ip_ec);
    const bool literal_address = !ip_ec;
    // Verification of the name (or address) the certificate must carry, checked by
    // OpenSSL during the handshake; SNI only for names, as the standard asks.
    X509_VERIFY_PARAM* param = ::SSL_get0_param(handle);
    ::X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const int set = literal_address ? ::X509_VERIFY_PARAM_set1_ip_asc(param, url.host.c_str())
                                    : ::X509_VERIFY_PARAM_set1_host(param, url.host.c_str(), url.host.size());
    if (set != 1) co_return fail("TLS setup for " + url.host + ": " + openssl_error_text());
    if (!literal_address && ::SSL_set_tlsext_host_name(handle, url.host.c_str()) != 1) {
        co_return fail("TLS setup for " + url.host + ": " + openssl_error_text());
    }
    {
        auto [ec] = co_await tls.async_handshake(ssl::stream_base::client, kTupleAwaitable);
        if (ec == beast::error::timeout)
            co_return fail("the TLS handshake with " + where(url) + " took longer than the time limit");
        if (ec) co_return fail(tls_failure(handle, url, ec));
    }
    co_return co_await talk(tls, message, url, request, sink, head_request, may_redirect);
}

bool header_name_ok(std::string_view name) noexcept {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        // The token characters of HTTP; used for the method too, so "GET /x" or an empty method is
        // refused.
        return is_alpha(c) || is_digit(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
}

Result<bhttp::request<bhttp::string_body>> build_message(const Request& request, const Url& url,
                                                         std::string_view method, bool carry_credentials) {
    if (method.empty() || !header_name_ok(method)) return fail("the request method isn't valid");
    bhttp::request<bhttp::string_body> message;
    message.method_string(method);
    message.target(url.target);
    message.version(11);
    // Host and User-Agent are set first; a caller's header of the same name replaces them, since
    // set drops earlier values.
    message.set(bhttp::field::host, host_for_header(url));
    message.set(bhttp::field::user_agent, "corvane");
    for (const auto& [name, value] : request.headers) {
        if (!header_name_ok(name)) return fail("a request header has an invalid name");
        if (!ascii::field_value_ok(value)) return fail("the request header " + name + " holds a control character");
        // On a hop to another origin, Authorization and Cookie are dropped; every other header
        // still goes.
        if (!carry_credentials && (iequals(name, "authorization") || iequals(name, "cookie"))) continue;
        message.set(name, value);
    }
    if (request.body) {
        message.body() = *request.body;
        // Sets Content-Length from the body; without a body no length is sent.
        message.prepare_payload();
    }
    return message;
}

Result<Response> perform(const Request& request, const Sink& sink) {
    // One deadline for the whole call: lookups, connections and every redirect hop share
    // request.timeout.
    const auto deadline = Clock::now() + request.timeout;
    auto url = TRY(parse_url(request.url));
    const std::string method = request.method;
    // Only GET and HEAD follow redirects, and only when max_redirects is above zero; other methods
    // get the 3xx answer itself.
    const bool may_redirect = (method == "GET" || method == "HEAD") && request.max_redirects > 0;
    const Url first = url;

    for (int hop = 0;; ++hop) {
        const bool same_origin = url.origin() == first.origin();
        auto message = TRY(build_message(request, url, method, same_origin));
        auto endpoints = TRY(resolve(url, deadline));

        std::optional<Result<Response>> outcome;
        // A fresh single-threaded context per hop; run returns once the exchange has finished.
        asio::io_context context(1);
        asio::co_spawn(context, exchange(endpoints, url, message, request, sink, deadline, may_redirect),
                       [&outcome](std::exception_ptr error, Result<Response> result) {
                           // An exception out of the coroutine becomes a failure carrying its
                           // text, so none reaches the caller.
                           if (error) {
                               try {
                                   std::rethrow_exception(error);
                               } catch (const std::exception& caught) {
                                   outcome = fail(std::string("HTTP exchange failed: ") + caught.what());
                               } catch (...) {
                                   outcome = fail("HTTP exchange failed");
                               }
                               return;
                           }
                           outcome = std::move(result);
                       });
        try {
            context.run();
        } catch (const std::exception& caught) {
            return fail(std::string("HTTP exchange failed: ") + caught.what());
        }
        if (!outcome) return fail("HTTP exchange ended without an answer");
        if (!*outcome) return std::move(*outcome);

        Response& response = **outcome;
        const auto location = response.header("location");
        if (!may_redirect || !is_redirect(response.status) || !location) return std::move(*outcome);
        // With max_redirects 2, hops 0 and 1 may redirect; a redirect answered at hop 2 fails.
        if (hop >= request.max_redirects) {
            return fail("more than " + std::to_string(request.max_redirects) + " redirects from " + first.host);
        }
        auto next = resolve_location(url, *location);
        if (!next) return fail("a redirect from " + url.host + " leads to an invalid address: " + next.error().text());
        // A redirect from https down to http is refused; http up to https is followed.
        if (url.scheme == "https" && next->scheme == "http") {
            return fail("refused a redirect from https down to http at " + url.host);
        }
        url = std::move(*next);
    }
}

}  // namespace

std::string Url::origin() const {
    // Brackets go back around an IPv6 host, and the port appears only when it isn't the scheme's
    // default.
    std::string text = scheme + "://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host);
    if (port != default_port(scheme)) text += ":" + std::to_string(port);
    return text;
}

Result<Url> parse_url(std::string_view text) {
    // Any space or control character anywhere rejects the address; nothing is trimmed.
    if (has_control_or_space(text)) return fail("the address holds white space or a control character");
    const auto scheme = scheme_of(text);
    if (!scheme) return fail("the address has no scheme");
    Url url;
    url.scheme = lowercase(*scheme);
    if (url.scheme != "http" && url.scheme != "https") return fail("the address isn't http or https");
    std::string_view rest = text.substr(scheme->size() + 1);
    if (!rest.starts_with("//")) return fail("the address has no host");
    rest.remove_prefix(2);

    const auto authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
    // The authority ends at the first "/", "?" or "#"; user information in it is refused outright.
    if (authority.find('@') != std::string_view::npos) return fail("addresses with a user name aren't supported");

    std::string_view host;
    std::string_view port;
    if (authority.starts_with("[")) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return fail("the address has an unclosed [");
        // A bracketed host is kept without its brackets and must be a valid IPv6 address; text
        // after "]" must be a port.
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return fail("the address has text after its host");
            port = after.substr(1);
        }
        boost::system::error_code ec;
        asio::ip::make_address_v6(std::string(host), ec);
        if (ec) return fail("the address holds an invalid IPv6 address");
    } else {
        // Without brackets the last colon starts the port, and the host may hold only letters,
        // digits, "-", "." and "_": "a:b:c" leaves "a:b" as host, which fails.
        const auto colon = authority.rfind(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
        const bool host_ok = std::all_of(host.begin(), host.end(), [](char c) {
            return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_';
        });
        if (!host_ok) return fail("the address's host name isn't valid");
    }
    if (host.empty()) return fail("the address has no host");
    url.host = lowercase(host);

    url.port = default_port(url.scheme);
    // An empty port ("host:") names the default one.
    if (!port.empty()) {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        // Port 0, a port over 65535 or trailing text fails: "x:8080" passes, "x:80a" and "x:0" do
        // not.
        if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
            return fail("the address's port isn't valid");
        }
        url.port = static_cast<std::uint16_t>(value);
    }

    const auto fragment = rest.find('#');
    rest = rest.substr(0, fragment);
    // Bytes beyond ASCII become %XX; everything else is kept as the address gave it.
    std::string target = bytes::percent_encode(rest, bytes::kAsciiBytes);
    if (target.empty() || target[0] == '?') target.insert(0, "/");
    url.target = std::move(target);
    return url;
}

Result<Url> resolve_location(const Url& base, std::string_view location) {
    if (has_control_or_space(location)) return fail("the address holds white space or a control character");
    // The fragment is dropped before the form of the reference is judged.
    location = location.substr(0, location.find('#'));
    if (scheme_of(location)) return parse_url(location);
    // A network-path reference ("//host/p") takes the base's scheme.
    if (location.starts_with("//")) return parse_url(base.scheme + ":" + std::string(location));
    // An empty reference, or one that was only a fragment, means the base address again.
    if (location.empty()) {
        Url same = base;
        return same;
    }

    const std::string_view base_target = base.target;
    // The base's query never carries over: a path reference brings its own or none, and a
    // query-only one replaces it.
    const std::string_view base_path = base_target.substr(0, base_target.find('?'));
    std::string target;
    if (location.starts_with("/")) {
        const auto query = location.find('?');
        target = remove_dot_segments(location.substr(0, query));
        if (query != std::string_view::npos) target += location.substr(query);
    } else if (location.starts_with("?")) {
        target = std::string(base_path) + std::string(location);
    } else {
        const auto query = location.find('?');
        const auto slash = base_path.rfind('/');
        // Merging keeps the base path up to its last slash: base "/a/b?q" with "c?z" gives "/a/c",
        // then "?z" is added back unchanged.
        const std::string merged = std::string(base_path.substr(0, slash == std::string_view::npos ? 0 : slash + 1)) +
                                   std::string(location.substr(0, query));
        target = remove_dot_segments(merged.starts_with("/") ? merged : "/" + merged);
        if (query != std::string_view::npos) target += location.substr(query);
    }
    // The result goes through parse_url again, so the host, port and percent-encoding rules of a
    // first address apply to it too.
    return parse_url(base.origin() + target);
}

std::optional<std::string_view> Response::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        // Case-insensitive; of repeated fields, the first is answered.
        if (iequals(key, name)) return std::string_view(value);
    }
    return std::nullopt;
}

// A send has no file sink, so every body is read into memory under kMaxSendBody.
Result<Response> send(const Request& request) { return perform(request, Sink{}); }

Result<Response> download(const Request& request, const std::filesystem::path& file, DownloadProgress progress,
                          std::uint64_t max_bytes) {
    // The sink points at the file and progress parameters, which live until perform returns.
    return perform(request, Sink{&file, &progress, max_bytes});
}

}  // namespace corvane::http
