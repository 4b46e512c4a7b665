/*
 * Exercises the HTTP client from address parsing up to live exchanges against a local test server.
 * The server's handler returns either a built reply or raw response bytes written as given.
 * parse_url and resolve_location are checked on their own. send is then driven over plain HTTP,
 * through redirect chains, and over TLS with certificates made for the suite, while download
 * streams a body into a file with progress calls and a size cap. Each live test reads back what
 * the server recorded, to show what crossed the wire, or that nothing did when the client refused
 * first.
 */
#include "http_client.hpp"

#include "fsutil.hpp"
#include "http_test_server.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testkit::HttpTestServer;
using testkit::Received;
using testkit::Reply;
using testkit::reply;

// ---------------------------------------------------------------------------------------
// Addresses

struct UrlCase {
    // Expected parts of the parsed address; port holds the scheme's default when the text gives
    // none.
    const char* text;
    const char* scheme;
    const char* host;
    std::uint16_t port;
    const char* target;
};

// Scheme and host come back in lower case, and the fragment is dropped. An empty port or path
// falls back to the default port and "/", and IPv6 brackets are stripped from the host. Bytes
// outside ASCII in the path are percent-encoded in upper-case hex.
TEST(HttpUrl, TakesAddressesApart) {
    const UrlCase cases[] = {
        {"https://api.example.app/api", "https", "api.example.app", 443, "/api"},
        {"HTTP://Example.COM", "http", "example.com", 80, "/"},
        {"http://127.0.0.1:8080/a/b?x=1&y=2#frag", "http", "127.0.0.1", 8080, "/a/b?x=1&y=2"},
        {"https://[::1]:8443/p", "https", "::1", 8443, "/p"},
        {"https://[::1]/", "https", "::1", 443, "/"},
        {"http://host:/x", "http", "host", 80, "/x"},
        {"http://host?q=1", "http", "host", 80, "/?q=1"},
        {"https://h/caf\xc3\xa9", "https", "h", 443, "/caf%C3%A9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto url = http::parse_url(c.text);
        ASSERT_TRUE(url.has_value()) << url.error().text();
        EXPECT_EQ(url->scheme, c.scheme);
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->port, c.port);
        EXPECT_EQ(url->target, c.target);
    }
}

// Refused are: no scheme, or one other than http and https; a single slash; an empty host; user
// information; a port of 0, above 65535, signed, or with letters; an unclosed or non-address
// bracket; white space or control characters; a percent escape in the host; and more than one
// colon outside brackets.
TEST(HttpUrl, RefusesWhatItCannotSend) {
    const char* cases[] = {
        "",
        "api.example.app/api",
        "ftp://example.com/",
        "https:/example.com",
        "https://",
        "https://:443/",
        "https://user:pw@example.com/",
        "https://example.com:0/",
        "https://example.com:65536/",
        "https://example.com:-1/",
        "https://example.com:8x/",
        "https://[::1/",
        "https://[nonsense]/",
        "https://exa mple.com/",
        "https://example.com/a b",
        "https://example.com/\r\nX-Injected: 1",
        "https://exa%6dple.com/",
        "https://a:b:c/",
    };
    for (const char* text : cases) {
        EXPECT_FALSE(http::parse_url(text).has_value()) << text;
    }
}

TEST(HttpUrl, ResolvesLocations) {
    // The base has a non-default port and a query, so each case shows which parts a location
    // keeps.
    const auto base = http::parse_url("https://h.example:8443/a/b/c?q=1").value();
    // A scheme-relative location keeps https, and a relative one replaces the last segment c. Dot
    // segments are folded and cannot climb above the root, so ../d?k=v starts from /a/b/, climbs
    // to /a/, and gives /a/d?k=v. An empty or fragment-only location gives back the base with its
    // query.
    const std::pair<const char*, const char*> cases[] = {
        {"http://other/x", "http://other/x"},           {"//other/x", "https://other/x"},
        {"/x/y?z", "https://h.example:8443/x/y?z"},     {"d", "https://h.example:8443/a/b/d"},
        {"../d?k=v", "https://h.example:8443/a/d?k=v"}, {"../../../../d", "https://h.example:8443/d"},
        {"./", "https://h.example:8443/a/b/"},          {"?r=2", "https://h.example:8443/a/b/c?r=2"},
        {"/x/./y/../z", "https://h.example:8443/x/z"},  {"", "https://h.example:8443/a/b/c?q=1"},
        {"#top", "https://h.example:8443/a/b/c?q=1"},
    };
    for (const auto& [location, expected] : cases) {
        SCOPED_TRACE(location);
        auto next = http::resolve_location(base, location);
        ASSERT_TRUE(next.has_value()) << next.error().text();
        EXPECT_EQ(next->origin() + next->target, expected);
    }
    // Other schemes, and a control character in the location, are refused rather than followed.
    EXPECT_FALSE(http::resolve_location(base, "mailto:x@y").has_value());
    EXPECT_FALSE(http::resolve_location(base, "/a\nb").has_value());
}

// ---------------------------------------------------------------------------------------
// Exchanges over plain HTTP

http::Request get(std::string url) {
    http::Request request;
    request.url = std::move(url);
    request.timeout = 20s;
    return request;
}

TEST(HttpSend, SendsTheRequestAndReadsTheAnswer) {
    // The reply carries X-Two twice under different case, showing that lookup ignores case and
    // returns the first value, a.
    HttpTestServer server([](const Received&) {
        return reply(201, R"({"ok":true})", {{"Content-Type", "application/json"}, {"X-Two", "a"}, {"x-two", "b"}});
    });
    http::Request request = get(server.url("/api/computers?x=1"));
    request.method = "POST";
    request.headers = {{"Accept", "application/json"}, {"Authorization", "Bearer t0k"}};
    request.body = R"({"name":"pc"})";
    auto response = http::send(request);
    ASSERT_TRUE(response.has_value()) << response.error().text();
    EXPECT_EQ(response->status, 201u);
    EXPECT_EQ(response->reason, "Created");
    EXPECT_EQ(response->body, R"({"ok":true})");
    EXPECT_EQ(response->header("content-type"), "application/json");
    EXPECT_EQ(response->header("X-TWO"), "a");
    EXPECT_FALSE(response->header("missing").has_value());

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/api/computers?x=1");
    EXPECT_EQ(seen[0].body, R"({"name":"pc"})");
    EXPECT_EQ(seen[0].header("host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(seen[0].header("authorization"), "Bearer t0k");
    // 13 is the byte length of the body {"name":"pc"}, and Host carries the port the URL named.
    EXPECT_EQ(seen[0].header("content-length"), "13");
}

// Error statuses are answers, not failures: send returns them with a value.
TEST(HttpSend, AnswersEveryStatusAsItCame) {
    for (unsigned status : {204u, 404u, 500u}) {
        HttpTestServer server(
            [status](const Received&) { return reply(status, status == 204 ? "" : "<html>no</html>"); });
        auto response = http::send(get(server.url("/")));
        ASSERT_TRUE(response.has_value()) << response.error().text();
        EXPECT_EQ(response->status, status);
    }
}

TEST(HttpSend, ReadsAnswersWithoutLengthAndChunked) {
    // HTTP/1.0 with no length: the body is whatever arrives before the server closes.
    HttpTestServer until_close([](const Received&) {
        return Reply{"HTTP/1.0 200 OK\r\n\r\nto the end", false, false};
    });
    auto whole = http::send(get(until_close.url("/")));
    ASSERT_TRUE(whole.has_value()) << whole.error().text();
    EXPECT_EQ(whole->body, "to the end");

    HttpTestServer chunked([](const Received&) {
        // Chunks of 3 and 2 bytes end at the zero chunk and are joined into abcde.
        return Reply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", false,
                     false};
    });
    auto pieces = http::send(get(chunked.url("/")));
    ASSERT_TRUE(pieces.has_value()) << pieces.error().text();
    EXPECT_EQ(pieces->body, "abcde");
}

TEST(HttpSend, SkipsInterimAnswers) {
    HttpTestServer server([](const Received&) {
        // The interim 100 answer and its blank line are read past, and the final answer that
        // follows on the same connection is returned.
        return Reply{"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, false};
    });
    auto response = http::send(get(server.url("/")));
    ASSERT_TRUE(response.has_value()) << response.error().text();
    EXPECT_EQ(response->status, 200u);
    EXPECT_EQ(response->body, "ok");
}

TEST(HttpSend, HeadReadsNoBody) {
    HttpTestServer server([](const Received&) {
        // The server sends only the head, so a client that read a body after HEAD would wait for
        // 500 bytes that never come.
        return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n", false, false};
    });
    http::Request request = get(server.url("/"));
    request.method = "HEAD";
    auto response = http::send(request);
    ASSERT_TRUE(response.has_value()) << response.error().text();
    EXPECT_EQ(response->header("content-length"), "500");
    EXPECT_TRUE(response->body.empty());
}

TEST(HttpSend, RefusesAnAnswerBeyondTheCap) {
    HttpTestServer server([](const Received&) {
        // Only three body bytes are sent, so the refusal comes from the declared length, one over
        // kMaxSendBody, before the body is read.
        return Reply{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(http::kMaxSendBody + 1) + "\r\n\r\nabc",
                     false, false};
    });
    auto response = http::send(get(server.url("/")));
    ASSERT_FALSE(response.has_value());
    EXPECT_NE(response.error().text().find("too large"), std::string::npos) << response.error().text();
}

TEST(HttpSend, RefusesHeaderInjectionBeforeSending) {
    // Counts requests reaching the handler; it must stay 0, because each bad request is refused
    // before any byte is sent.
    std::atomic<int> calls = 0;
    HttpTestServer server([&](const Received&) {
        ++calls;
        return reply(200);
    });
    // The cases are a CR LF inside a value, a NUL inside a value, a space in a name and an empty
    // name. The NUL survives only because its string is built with an explicit length of 10.
    const std::vector<std::pair<std::string, std::string>> bad_headers[] = {
        {{"Authorization", "Bearer a\r\nX-Evil: 1"}},
        {{"Authorization", std::string("Bearer a\0b", 10)}},
        {{"Bad Name", "x"}},
        {{"", "x"}},
    };
    for (const auto& headers : bad_headers) {
        http::Request request = get(server.url("/"));
        request.headers = headers;
        EXPECT_FALSE(http::send(request).has_value());
    }
    http::Request bad_method = get(server.url("/"));
    // A method carrying its own request line and line break.
    bad_method.method = "GET /evil HTTP/1.1\r\n";
    EXPECT_FALSE(http::send(bad_method).has_value());
    EXPECT_EQ(calls, 0);
}

TEST(HttpSend, FailsOnAClosedPortAndASilentHangUp) {
    // The server's port is kept after the server is destroyed, so the connect finds nothing
    // listening.
    std::uint16_t closed_port = 0;
    {
        HttpTestServer gone([](const Received&) { return reply(200); });
        closed_port = gone.port();
    }
    auto refused = http::send(get("http://127.0.0.1:" + std::to_string(closed_port) + "/"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().text().find("can't connect"), std::string::npos) << refused.error().text();

    // Reply::close ends the connection with no answer at all.
    HttpTestServer silent([](const Received&) { return Reply::close(); });
    EXPECT_FALSE(http::send(get(silent.url("/"))).has_value());

    // A status line that is not HTTP.
    HttpTestServer garbage([](const Received&) { return Reply{"SSH-2.0-nope\r\n\r\n", false, false}; });
    EXPECT_FALSE(http::send(get(garbage.url("/"))).has_value());
}

TEST(HttpSend, GivesUpAtTheDeadline) {
    HttpTestServer server([](const Received&) { return Reply::hang_up(); });
    http::Request request = get(server.url("/"));
    // The handler never answers, and the error names the deadline in milliseconds.
    request.timeout = 300ms;
    auto response = http::send(request);
    ASSERT_FALSE(response.has_value());
    EXPECT_NE(response.error().text().find("within 300 ms"), std::string::npos) << response.error().text();
}

TEST(HttpSend, ResolvesNames) {
    HttpTestServer server([](const Received&) { return reply(200, "named"); });
    // Reached through the name localhost, and the Host header keeps that name.
    auto response = http::send(get(server.url("/", "localhost")));
    ASSERT_TRUE(response.has_value()) << response.error().text();
    EXPECT_EQ(response->body, "named");
    EXPECT_EQ(server.requests().at(0).header("host"), "localhost:" + std::to_string(server.port()));

    // The .invalid top-level name is reserved never to resolve, so this fails either at resolution
    // or at the 3 s deadline.
    http::Request nowhere = get("http://no-such-host.invalid/");
    nowhere.timeout = 3s;
    auto unknown = http::send(nowhere);
    ASSERT_FALSE(unknown.has_value());
    // Refused at once where names are answered, or at the deadline where they aren't.
    EXPECT_NE(unknown.error().text().find("no-such-host.invalid"), std::string::npos) << unknown.error().text();
}

// ---------------------------------------------------------------------------------------
// Redirects

TEST(HttpRedirect, FollowsRelativeAndAbsoluteLocationsForGet) {
    HttpTestServer other([](const Received& request) { return reply(200, "final " + request.target); });
    const std::string other_url = other.url("/end?x=1");
    // The first hop is a relative Location resolved against /start, giving /next/step on the same
    // server. The second is absolute and points to the other server, a different origin because
    // its port differs.
    HttpTestServer first([&](const Received& request) {
        if (request.target == "/start") return reply(302, "", {{"Location", "next/step"}});
        if (request.target == "/next/step") return reply(301, "", {{"Location", other_url}});
        return reply(404);
    });
    http::Request request = get(first.url("/start"));
    request.headers = {{"Authorization", "Bearer secret"}, {"Accept", "*/*"}};
    auto response = http::send(request);
    ASSERT_TRUE(response.has_value()) << response.error().text();
    EXPECT_EQ(response->status, 200u);
    EXPECT_EQ(response->body, "final /end?x=1");

    // Credentials stay with the origin they were meant for.
    const auto at_first = first.requests();
    ASSERT_EQ(at_first.size(), 2u);
    EXPECT_EQ(at_first[1].target, "/next/step");
    // Within the same origin, Authorization goes along on the followed request.
    EXPECT_EQ(at_first[1].header("authorization"), "Bearer secret");
    const auto at_other = other.requests();
    ASSERT_EQ(at_other.size(), 1u);
    // Across origins, Authorization is dropped while Accept still travels.
    EXPECT_FALSE(at_other[0].header("authorization").has_value());
    EXPECT_EQ(at_other[0].header("accept"), "*/*");
}

TEST(HttpRedirect, LeavesOtherMethodsAndMissingLocationsAlone) {
    HttpTestServer server([](const Received& request) {
        if (request.target == "/no-location") return reply(302, "moved");
        return reply(303, "see", {{"Location", "/elsewhere"}});
    });
    // A POST to /form gets a 303 with a Location, and it is returned as it came, not followed.
    http::Request post = get(server.url("/form"));
    post.method = "POST";
    post.body = "x";
    auto posted = http::send(post);
    ASSERT_TRUE(posted.has_value()) << posted.error().text();
    EXPECT_EQ(posted->status, 303u);
    EXPECT_EQ(posted->body, "see");

    // A redirect status with no Location is returned as-is.
    auto bare = http::send(get(server.url("/no-location")));
    ASSERT_TRUE(bare.has_value()) << bare.error().text();
    EXPECT_EQ(bare->status, 302u);

    http::Request not_followed = get(server.url("/form"));
    // max_redirects 0 turns following off, so even this request keeps the 303.
    not_followed.max_redirects = 0;
    auto as_it_came = http::send(not_followed);
    ASSERT_TRUE(as_it_came.has_value()) << as_it_came.error().text();
    EXPECT_EQ(as_it_came->status, 303u);
    // Three requests in all: one per send, none of them followed.
    EXPECT_EQ(server.requests().size(), 3u);
}

TEST(HttpRedirect, StopsALoopAtTheLimit) {
    HttpTestServer server([](const Received&) { return reply(307, "", {{"Location", "/again"}}); });
    http::Request request = get(server.url("/"));
    // The first request plus three followed redirects make four requests. The fourth 307 would
    // need a fourth follow, so send fails.
    request.max_redirects = 3;
    auto response = http::send(request);
    ASSERT_FALSE(response.has_value());
    EXPECT_NE(response.error().text().find("more than 3 redirects"), std::string::npos) << response.error().text();
    EXPECT_EQ(server.requests().size(), 4u);
}

// ---------------------------------------------------------------------------------------
// TLS

class HttpTls : public ::testing::Test {
protected:
    // Certificates are made once for the suite and kept in static pointers that TearDownTestSuite
    // deletes. Each test then points SSL_CERT_FILE at the suite's authority through its own
    // EnvOverride.
    static void SetUpTestSuite() {
        dir_ = new testkit::TempDir();
        certificates_ = new testkit::TestCertificates(testkit::make_test_certificates(dir_->path()));
    }
    static void TearDownTestSuite() {
        delete certificates_;
        delete dir_;
    }
    void SetUp() override { env_.set("SSL_CERT_FILE", certificates_->ca.string()); }

    static testkit::TempDir* dir_;
    static testkit::TestCertificates* certificates_;
    testkit::EnvOverride env_;
};

testkit::TempDir* HttpTls::dir_ = nullptr;
testkit::TestCertificates* HttpTls::certificates_ = nullptr;

TEST_F(HttpTls, TrustsACertificateForTheNameOrAddress) {
    HttpTestServer server([](const Received&) { return reply(200, "secure"); }, certificates_->good);
    // The good certificate serves both the name localhost and the address 127.0.0.1.
    for (const char* host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        auto response = http::send(get(server.url("/", host)));
        ASSERT_TRUE(response.has_value()) << response.error().text();
        EXPECT_EQ(response->body, "secure");
    }
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].server_name, "localhost");
    EXPECT_EQ(seen[1].server_name, "");  // no SNI for an address
}

TEST_F(HttpTls, RefusesCertificatesThatDoNotVerify) {
    struct Case {
        const char* what;
        testkit::TlsFiles files;
        const char* reason;
    };
    // Each refusal names the trust failure and the verifier's reason, and the handler is never
    // reached, as the empty requests shows.
    const Case cases[] = {
        {"another host's certificate", certificates_->wrong_host, "mismatch"},
        {"a certificate nobody vouches for", certificates_->untrusted, "self-signed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HttpTestServer server([](const Received&) { return reply(200, "should not be read"); }, c.files);
        for (const char* host : {"localhost", "127.0.0.1"}) {
            auto response = http::send(get(server.url("/", host)));
            ASSERT_FALSE(response.has_value());
            EXPECT_NE(response.error().text().find("can't be trusted"), std::string::npos) << response.error().text();
            EXPECT_NE(response.error().text().find(c.reason), std::string::npos) << response.error().text();
        }
        EXPECT_TRUE(server.requests().empty());
    }
}

TEST_F(HttpTls, TrustsOnlyWhatTheBundleHolds) {
    // Without the test authority the good certificate is as foreign as any other.
    env_.set("SSL_CERT_FILE", certificates_->untrusted.certificate.string());
    HttpTestServer server([](const Received&) { return reply(200); }, certificates_->good);
    EXPECT_FALSE(http::send(get(server.url("/", "localhost"))).has_value());

    // A bundle path that does not exist fails with an error naming SSL_CERT_FILE.
    env_.set("SSL_CERT_FILE", (dir_->path() / "missing.pem").string());
    auto missing = http::send(get(server.url("/", "localhost")));
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().text().find("SSL_CERT_FILE"), std::string::npos) << missing.error().text();
}

TEST_F(HttpTls, RefusesARedirectDownToPlainHttp) {
    HttpTestServer plain([](const Received&) { return reply(200, "plain"); });
    const std::string plain_url = plain.url("/");
    // A secure server redirects to the plain one; the client refuses the downgrade before
    // contacting it, so plain records no request.
    HttpTestServer secure(
        [&](const Received&) {
            return reply(302, "", {{"Location", plain_url}});
        },
        certificates_->good);
    auto response = http::send(get(secure.url("/", "localhost")));
    ASSERT_FALSE(response.has_value());
    EXPECT_NE(response.error().text().find("https down to http"), std::string::npos) << response.error().text();
    EXPECT_TRUE(plain.requests().empty());
}

TEST_F(HttpTls, SpeaksToAServerThatDoesNotAnswerTheHandshake) {
    HttpTestServer plain([](const Received&) { return reply(200); });
    // https to a server that speaks only plain HTTP: the handshake cannot finish, and the 1 s
    // timeout bounds the attempt.
    http::Request request = get("https://127.0.0.1:" + std::to_string(plain.port()) + "/");
    request.timeout = 1s;
    EXPECT_FALSE(http::send(request).has_value());
}

// ---------------------------------------------------------------------------------------
// Downloads

TEST(HttpDownload, StreamsALargeBodyIntoTheFile) {
    // Larger than any in-memory body limit of the parser.
    std::string body(12u << 20, '\0');
    // A repeating a-to-z pattern, so a misplaced byte would show in the comparison.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    HttpTestServer origin([&](const Received&) { return reply(200, body); });
    const std::string origin_url = origin.url("/node.tar.xz");
    HttpTestServer redirector([&](const Received&) { return reply(302, "", {{"Location", origin_url}}); });

    testkit::TempDir dir;
    const auto file = dir / "download.part";
    std::uint64_t last_received = 0;
    std::optional<std::uint64_t> last_total;
    bool ordered = true;
    // The download starts at a redirector, so the body comes from the followed hop. The callback
    // records whether received ever went backwards, and keeps the last values seen.
    auto response = http::download(get(redirector.url("/latest")), file,
                                   [&](std::uint64_t received, std::optional<std::uint64_t> total) {
                                       ordered = ordered && received >= last_received;
                                       last_received = received;
                                       last_total = total;
                                   });
    ASSERT_TRUE(response.has_value()) << response.error().text();
    EXPECT_EQ(response->status, 200u);
    // The body went to the file, so the response's body is empty.
    EXPECT_TRUE(response->body.empty());
    EXPECT_TRUE(ordered);
    EXPECT_EQ(last_received, body.size());
    // The final progress call reports the full size as both received and total.
    EXPECT_EQ(last_total, body.size());
    auto written = fsutil::read_file(file);
    ASSERT_TRUE(written.has_value());
    EXPECT_TRUE(*written == body);
}

TEST(HttpDownload, LeavesTheFileEmptyForAnErrorAnswer) {
    HttpTestServer server([](const Received&) { return reply(404, "Not here"); });
    testkit::TempDir dir;
    const auto file = dir / "download.part";
    // The file holds old bytes first, so finding it empty afterwards shows the download truncated
    // it. The 404's text comes back in the response body instead.
    ASSERT_TRUE(fsutil::write_atomic(file, "old bytes").has_value());
    auto response = http::download(get(server.url("/")), file);
    ASSERT_TRUE(response.has_value()) << response.error().text();
    EXPECT_EQ(response->status, 404u);
    EXPECT_EQ(response->body, "Not here");
    EXPECT_EQ(fsutil::read_file(file).value_or("?"), "");
}

// The download's file has a fixed name: a link planted there is replaced, so the body
// never lands in a file elsewhere.
TEST(HttpDownload, ALinkAtTheFilesNameIsReplacedNotFollowed) {
    HttpTestServer server([](const Received&) { return reply(200, "the part"); });
    testkit::TempDir dir;
    const auto outside = dir / "elsewhere";
    ASSERT_TRUE(fsutil::write_atomic(outside, "precious").has_value());
    const auto file = dir / "download.part";
    // The download path is a symbolic link to a file the download must not touch.
    std::filesystem::create_symlink(outside, file);
    auto response = http::download(get(server.url("/")), file);
    ASSERT_TRUE(response.has_value()) << response.error().text();
    EXPECT_EQ(response->status, 200u);
    // symlink_status does not follow links, so this checks that the path itself is now a regular
    // file.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file)));
    EXPECT_EQ(fsutil::read_file(file).value_or("?"), "the part");
    EXPECT_EQ(fsutil::read_file(outside).value_or("?"), "precious");
}

TEST(HttpDownload, WritesNoMoreThanTheCapWhateverTheBodysFraming) {
    // kCap is 64 KiB, 65536 bytes, which the error text checked below names.
    constexpr std::uint64_t kCap = 64u << 10;
    // Splits the body into 10000-byte chunks with lower-case hex sizes. 65536 bytes becomes six
    // 10000-byte chunks and a last one of 15a0, that is 5536, then the zero chunk.
    const auto chunked = [](const std::string& body) {
        std::string out;
        for (std::size_t at = 0; at < body.size(); at += 10000) {
            const std::string part = body.substr(at, 10000);
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", part.size());
            out += size + part + "\r\n";
        }
        return out + "0\r\n\r\n";
    };
    struct Case {
        const char* what;
        std::string framing;  // header fields
        std::size_t size;
        bool over;
    };
    // Each framing is tried one byte over the cap and exactly at it. The cap is inclusive, so
    // at-cap bodies arrive whole.
    const Case cases[] = {
        {"a declared length over the cap", "Content-Length: " + std::to_string(kCap + 1) + "\r\n", kCap + 1, true},
        {"a chunked body over the cap", "Transfer-Encoding: chunked\r\n", 4 * kCap, true},
        {"a body up to the close, over the cap", "", 4 * kCap, true},
        {"a declared length at the cap", "Content-Length: " + std::to_string(kCap) + "\r\n", kCap, false},
        {"a chunked body at the cap", "Transfer-Encoding: chunked\r\n", kCap, false},
        {"a body up to the close, at the cap", "", kCap, false},
    };
    for (const auto& c : cases) {
        std::string body(c.size, '\0');
        for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
        const std::string wire = c.framing.starts_with("Transfer-Encoding") ? chunked(body) : body;
        HttpTestServer server([&](const Received&) {
            // Connection: close lets the close-delimited cases end their bodies when the
            // connection closes.
            return Reply{"HTTP/1.1 200 OK\r\n" + c.framing + "Connection: close\r\n\r\n" + wire, false, false};
        });
        testkit::TempDir dir;
        const auto file = dir / "download.part";
        std::uint64_t most = 0;
        // The fourth argument is the cap; the callback keeps the last received count, which must
        // never exceed it.
        auto response = http::download(
            get(server.url("/")), file, [&](std::uint64_t received, std::optional<std::uint64_t>) { most = received; },
            kCap);
        if (!c.over) {
            ASSERT_TRUE(response.has_value()) << c.what << ": " << response.error().text();
            EXPECT_TRUE(fsutil::read_file(file).value_or("") == body) << c.what;
            continue;
        }
        ASSERT_FALSE(response.has_value()) << c.what;
        EXPECT_EQ(response.error().text(),
                  "the answer from 127.0.0.1:" + std::to_string(server.port()) + " is larger than 64 KiB")
            << c.what;
        EXPECT_LE(most, kCap) << c.what;
        // A declared length over the cap is refused from the head, before the file is created.
        // Chunked and close-delimited bodies are refused while streaming, leaving at most kCap
        // bytes written.
        if (c.framing.starts_with("Content-Length")) {
            EXPECT_FALSE(std::filesystem::exists(file)) << c.what << ": the file was touched before the refusal";
        } else {
            EXPECT_LE(std::filesystem::file_size(file), kCap) << c.what;
        }
    }
}

TEST(HttpDownload, FailsOnATruncatedBody) {
    HttpTestServer server([](const Received&) {
        // The head promises 100 bytes but only 9 arrive before the close, so the download fails.
        return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this", false, false};
    });
    testkit::TempDir dir;
    auto response = http::download(get(server.url("/")), dir / "f");
    EXPECT_FALSE(response.has_value());
}

}  // namespace
}  // namespace corvane
