#include "gate/forward.hpp"

#include "bytes.hpp"
#include "gate/engine_head.hpp"
#include "gate/phones.hpp"
#include "gate/tunnels.hpp"

#include "async_loop.hpp"
#include "stand_in_server.hpp"
#include "waiting.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <gtest/gtest.h>

#include <cctype>
#include <condition_variable>
#include <future>
#include <latch>

namespace corvane::gate {
namespace {

using namespace std::chrono_literals;
using testkit::AsyncLoop;
using testkit::RawRequest;
using testkit::StandInConnection;
using testkit::StandInServer;

struct TargetCase {
    std::string phone_target;
    std::string engine_token;
    std::string expected;
};

TEST(EngineTarget, RewritesOnlyTokenPiecesAndKeepsEverythingElseByteForByte) {
    // Each case is a phone target, an engine token and the target the engine must get. An empty
    // target becomes "/", and a bare "token" gains "=abc". The value is form-encoded, so "eng tok"
    // becomes "eng+tok". Only pieces whose name decodes to exactly "token" change, and every other
    // byte stays, including empty pieces and percent escapes.
    const std::vector<TargetCase> cases = {
        {"/", "tok", "/"},
        {"", "tok", "/"},
        {"/api/files?path=%2Fhome%2Fme&token=cvn_phonekey&x=1", "eng tok",
         "/api/files?path=%2Fhome%2Fme&token=eng+tok&x=1"},
        {"/ws?token", "abc", "/ws?token=abc"},
        {"/ws?token=", "abc", "/ws?token=abc"},
        {"/a?mytoken=1&tokens=2&token_x=3&Token=4", "abc", "/a?mytoken=1&tokens=2&token_x=3&Token=4"},
        {"/a?&&token=1&", "t", "/a?&&token=t&"},
        {"/a?", "t", "/a?"},
        {"?token=1", "t", "/?token=t"},
        {"/%7Euser/a%20b?q=%26", "t", "/%7Euser/a%20b?q=%26"},
        {"/a?token=1&token=2", "t", "/a?token=t&token=t"},
        // Any spelling that decodes to the name: the rule by which the phone's key is found.
        {"/a?%74oken=cvn_key&b", "t", "/a?token=t&b"},
        {"/a?t%6Fken&%74%6F%6B%65%6E=cvn_key", "t", "/a?token=t&token=t"},
        {"/a?token%3D=1&to+ken=2", "t", "/a?token%3D=1&to+ken=2"},
    };
    for (const auto& c : cases) {
        // The streamed phone_target names the failing case.
        EXPECT_EQ(engine_target(c.phone_target, c.engine_token), c.expected) << c.phone_target;
    }
}

// The engine never sees a key the gate found: a piece is kept from it exactly when the
// phone's key is looked for there, whatever the spelling of its name.
TEST(EngineTarget, RewritesExactlyThePiecesAPhoneKeyIsFoundIn) {
    // A key made of the prefix and plain letters, so find_key accepts it wherever the name counts.
    const std::string key = std::string(kPhoneKeyPrefix) + "abcdefghijklmnopqrstuvwxyz";
    // Escapes that decode to lowercase "token" count. Different case, extra characters, an encoded
    // '=', a '+', an escape decoding to 'T', a bad escape, a NUL and an empty name do not.
    const std::vector<std::pair<std::string, bool>> names = {
        {"token", true},     {"%74oken", true},   {"t%6Fken", true},   {"%74%6F%6B%65%6E", true}, {"tok%65n", true},
        {"Token", false},    {"tokens", false},   {"token%3D", false}, {"to+ken", false},         {"token+", false},
        {"%2Btoken", false}, {"tok%ZZen", false}, {"%54oken", false},  {"token%00", false},       {"", false},
    };
    for (const auto& [name, carries] : names) {
        const std::string target = "/a?" + name + "=" + key;
        phones::KeySources sources;
        sources.target = target;
        // One name decides both questions: where the key is found, that piece is rewritten. So a
        // piece carrying the phone's key never reaches the engine as it came.
        EXPECT_EQ(phones::find_key(sources).has_value(), carries) << name;
        EXPECT_EQ(engine_target(target, "t") == "/a?token=t", carries) << name;
    }
}

TEST(FormEncode, KeepsTheUnreservedSetAndEncodesTheRest) {
    // Letters, digits and *-._ pass through, and a space becomes '+'. Every other byte becomes %XX
    // in upper-case hex: NUL, 0x7F, 0xFF, '~' and each byte of a two-byte UTF-8 character. Empty
    // input stays empty.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"AZaz09*-._", "AZaz09*-._"},
        {"a b", "a+b"},
        {"a+b=c&d/e?f%~", "a%2Bb%3Dc%26d%2Fe%3Ff%25%7E"},
        {"eyJ.x-y_z", "eyJ.x-y_z"},
        {std::string("\x00\x7f\xff", 3), "%00%7F%FF"},
        {"é", "%C3%A9"},
        {"", ""},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(bytes::form_encode(value, bytes::kFormUnreserved), expected) << value;
}

TEST(EngineBase, TakesTheAddressApart) {
    // Trailing slashes are stripped, leaving an empty path. A path keeps its leading slash and
    // loses its trailing one.
    auto plain = parse_engine_base("http://127.0.0.1:3101//");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->host, "127.0.0.1");
    EXPECT_EQ(plain->port, "3101");
    EXPECT_EQ(plain->path, "");
    auto with_path = parse_engine_base("http://localhost:8080/engine/");
    ASSERT_TRUE(with_path);
    EXPECT_EQ(with_path->path, "/engine");
    // Rejected: a scheme other than http, an empty host, a port above 65535, no scheme at all, and
    // a non-numeric port.
    for (const char* bad :
         {"ftp://127.0.0.1:1", "http://:80", "http://127.0.0.1:99999", "127.0.0.1:3101", "http://127.0.0.1:x"}) {
        EXPECT_FALSE(parse_engine_base(bad)) << bad;
    }
}

// Builds an HTTP/1.1 head the way a phone would send it. insert keeps repeated fields in the order
// given.
bhttp::request_header<> phone_request(bhttp::verb method, std::string target,
                                      std::vector<std::pair<std::string, std::string>> fields) {
    bhttp::request_header<> head;
    head.method(method);
    head.target(target);
    head.version(11);
    for (const auto& [name, value] : fields) head.insert(name, value);
    return head;
}

// Every value of a field, in order, with the name matched regardless of case.
std::vector<std::string> values(const bhttp::request_header<>& head, std::string_view name) {
    std::vector<std::string> out;
    for (const auto& field : head) {
        if (beast::iequals(field.name_string(), name)) out.emplace_back(field.value());
    }
    return out;
}

// The engine request's bytes read back as a head, the way the engine reads them.
Result<bhttp::request_header<>> built(const bhttp::request_header<>& phone, const EngineBase& base,
                                      std::size_t body_size, std::string_view token) {
    // If engine_request appended to this output instead of replacing it, the stale text would make
    // the parse below fail.
    std::string bytes = "stale bytes of an earlier request";
    // asks_upgrade decides from the phone's head whether this is an upgrade, the same way fetch
    // does below.
    if (auto status = engine_request(phone, asks_upgrade(phone), base, body_size, token, bytes); !status) {
        return std::unexpected(status.error());
    }
    bhttp::request_parser<bhttp::empty_body> parser;
    // skip(true) tells the parser to expect no body, so only the head is parsed.
    parser.skip(true);
    boost::system::error_code ec;
    const std::size_t used = parser.put(asio::buffer(bytes), ec);
    // Every byte must belong to the head. Anything after it means more than a head was written.
    if (ec || !parser.is_header_done() || used != bytes.size()) return fail("unreadable: " + bytes);
    return parser.release().base();
}

TEST(EngineRequest, SignsWithTheEngineTokenAndDropsThePhonesKeyAndHopByHopFields) {
    const auto phone = phone_request(bhttp::verb::post, "/api/x?token=cvn_key",
                                     {{"Host", "phone.example"},
                                      {"Authorization", "Bearer cvn_key"},
                                      {"X-Corvane-Key", "cvn_key"},
                                      {"Accept", "text/html"},
                                      {"Accept", "application/json"},
                                      {"Connection", "keep-alive"},
                                      {"Keep-Alive", "timeout=5"},
                                      {"Proxy-Connection", "keep-alive"},
                                      {"TE", "trailers"},
                                      {"Trailer", "x"},
                                      {"Transfer-Encoding", "chunked"},
                                      {"Content-Length", "999"},
                                      {"Upgrade", "h2c"},
                                      {"X-Custom", "kept"}});
    // An Upgrade field alone asks for an upgrade; this one drops it to test the plain case.
    auto plain = phone;
    plain.erase("Upgrade");
    // The body size of 5 replaces the phone's Content-Length of 999.
    auto head = built(plain, EngineBase{"127.0.0.1", "3101", ""}, 5, "engine-token");
    ASSERT_TRUE(head) << head.error().text();
    EXPECT_EQ(head->method_string(), "POST");
    // The phone's key in the query is swapped for the engine token.
    EXPECT_EQ(head->target(), "/api/x?token=engine-token");
    EXPECT_EQ(head->version(), 11);
    // The phone's Authorization is replaced by a bearer of the engine token, and the phone's own
    // key field is dropped.
    EXPECT_EQ(values(*head, "authorization"), std::vector<std::string>{"Bearer engine-token"});
    EXPECT_EQ(values(*head, "accept"), (std::vector<std::string>{"text/html", "application/json"}));
    EXPECT_EQ(values(*head, "content-length"), std::vector<std::string>{"5"});
    // The plain request keeps the phone's Host as sent.
    EXPECT_EQ(values(*head, "host"), std::vector<std::string>{"phone.example"});
    EXPECT_EQ(values(*head, "x-custom"), std::vector<std::string>{"kept"});
    // These fields describe the phone's own connection or framing, so none of them is passed on.
    for (const char* gone : {"x-corvane-key", "connection", "keep-alive", "proxy-connection", "te", "trailer",
                             "transfer-encoding", "upgrade"}) {
        EXPECT_TRUE(values(*head, gone).empty()) << gone;
    }
}

TEST(EngineRequest, AnUpgradeKeepsItsFieldsAndABodilessRequestHasNoLength) {
    const auto phone = phone_request(bhttp::verb::get, "/ws?token=cvn_key",
                                     {{"Connection", "Upgrade, keep-alive"},
                                      {"Upgrade", "websocket"},
                                      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                      {"Sec-WebSocket-Version", "13"}});
    // The base path "/base" is put in front of the target.
    auto head = built(phone, EngineBase{"127.0.0.1", "3101", "/base"}, 0, "t");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->target(), "/base/ws?token=t");
    // For an upgrade, Connection becomes the single value "upgrade", and keep-alive is dropped.
    EXPECT_EQ(values(*head, "connection"), std::vector<std::string>{"upgrade"});
    EXPECT_EQ(values(*head, "upgrade"), std::vector<std::string>{"websocket"});
    EXPECT_EQ(values(*head, "sec-websocket-key"), std::vector<std::string>{"dGhlIHNhbXBsZSBub25jZQ=="});
    // A body size of zero adds no Content-Length.
    EXPECT_TRUE(values(*head, "content-length").empty());
    // The phone sent no Host, so the host and port from the base fill it.
    EXPECT_EQ(values(*head, "host"), std::vector<std::string>{"127.0.0.1:3101"});
}

TEST(EngineRequest, DropsTheFieldsTheConnectionHeaderNamesAndTheExpectationTheGateMet) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> fields;
        std::string expected;  // field names in order, lower case
    };
    // Each expected string lists the surviving names in order. The phone's kept fields come first,
    // then the connection field the gate adds for an upgrade, then the authorization it always
    // adds.
    const std::vector<Case> cases = {
        {"a plain request loses every hop-by-hop field, named ones too",
         {{"Host", "x"},
          {"Connection", "keep-alive, X-Private"},
          {"X-Private", "1"},
          {"Expect", "100-continue"},
          {"Content-Length", "12"},
          {"Transfer-Encoding", "chunked"},
          {"TE", "trailers"},
          {"Keep-Alive", "300"},
          {"Accept", "a"},
          {"Accept", "b"}},
         "host;accept;accept;authorization;"},
        {"an upgrade keeps its upgrade field and names the connection itself",
         {{"Host", "x"},
          {"Connection", "Upgrade, X-Private"},
          {"Upgrade", "websocket"},
          {"X-Private", "1"},
          {"Content-Length", "12"},
          {"Accept", "a"}},
         "host;upgrade;accept;connection;authorization;"},
        {"names in several connection fields, spaced and in any case",
         {{"Host", "x"},
          {"Connection", " x-one ,\tclose"},
          {"connection", "X-TWO"},
          {"X-One", "1"},
          {"x-two", "2"},
          {"X-Three", "3"}},
         "host;x-three;authorization;"},
    };
    for (const auto& c : cases) {
        const auto phone = phone_request(bhttp::verb::get, "/", c.fields);
        auto head = built(phone, EngineBase{"127.0.0.1", "3101", ""}, 0, "t");
        ASSERT_TRUE(head) << c.name << ": " << head.error().text();
        std::string names;
        // Names are lower-cased, so the comparison ignores the case the phone used.
        for (const auto& field : *head) {
            for (const char ch : field.name_string())
                names += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            names += ';';
        }
        EXPECT_EQ(names, c.expected) << c.name;
    }
}

// A page opened with the phone's key in its query (the viewer page always is) names that
// address in the referer of the requests it makes: the key's pieces are taken out of it by
// the rule that finds the key, and everything else passes as it came.
TEST(EngineRequest, TakesThePhonesKeyOutOfTheReferer) {
    // Token pieces are removed together with their '&', and an empty piece before them stays. When
    // no piece remains, the '?' goes too, and a fragment is kept. Non-matching names stay, and
    // "token=" inside the path is not a query piece.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://h.example/?token=cvn_key", "https://h.example/"},
        {"https://h.example/__screen?token=cvn_key&view=1", "https://h.example/__screen?view=1"},
        {"https://h.example/p?a=1&token=cvn_key&b=2", "https://h.example/p?a=1&b=2"},
        {"https://h.example/p?a=1&%74oken=cvn_key&token&b", "https://h.example/p?a=1&b"},
        {"https://h.example/p?a=1&&token=cvn_key", "https://h.example/p?a=1&"},
        {"https://h.example/p?token=cvn_key#part", "https://h.example/p#part"},
        {"https://h.example/p?mytoken=1&Token=2&tokens=3", "https://h.example/p?mytoken=1&Token=2&tokens=3"},
        {"https://h.example/p?a=1", "https://h.example/p?a=1"},
        {"https://h.example/token=cvn_key", "https://h.example/token=cvn_key"},
    };
    for (const auto& [referer, expected] : cases) {
        const auto phone = phone_request(bhttp::verb::get, "/api/x", {{"Host", "h"}, {"Referer", referer}});
        auto head = built(phone, EngineBase{"127.0.0.1", "3101", ""}, 0, "t");
        ASSERT_TRUE(head) << referer;
        EXPECT_EQ(values(*head, "referer"), std::vector<std::string>{expected}) << referer;
    }
}

TEST(EngineRequest, ATokenThatCannotBeSentIsRefusedWithTheLibrarysWords) {
    const auto phone = phone_request(bhttp::verb::get, "/", {});
    // CR LF in the token would split the head. The error must be non-empty and must not be the
    // unreachable-engine sentence, so it comes from building the request, not from sending it.
    auto head = built(phone, EngineBase{"127.0.0.1", "3101", ""}, 0, "bad\r\ninjected: yes");
    ASSERT_FALSE(head);
    EXPECT_FALSE(head.error().text().starts_with("The engine didn't answer"));
    EXPECT_FALSE(head.error().text().empty());
}

// Reads a whole streamed body.
asio::awaitable<Result<std::string>> drain(server::BodySource& body) {
    // Reads in 1 KiB pieces until a read returns zero bytes, which marks the end. Any error ends
    // the drain and is returned.
    std::string all;
    std::array<char, 1024> buffer;
    for (;;) {
        auto got = co_await body.read(asio::buffer(buffer));
        if (!got) co_return std::unexpected(got.error());
        if (*got == 0) co_return all;
        all.append(buffer.data(), *got);
    }
}

struct Fetched {
    unsigned status = 0;
    std::optional<std::uint64_t> length;
    std::string body;
};

// Forwards one request and collects its status, its announced length and its whole body.
asio::awaitable<Result<Fetched>> fetch(Forwarder& forwarder, bhttp::request_header<> request, std::string body,
                                       std::string token) {
    auto answer = co_await forwarder.forward(request, asks_upgrade(request), body, token);
    if (!answer) co_return std::unexpected(answer.error());
    Fetched fetched;
    fetched.status = answer->head.result_int();
    // Empty when the answer announced no length, as with chunked or close-delimited bodies.
    fetched.length = answer->body->content_length();
    auto text = co_await drain(*answer->body);
    if (!text) co_return std::unexpected(text.error());
    fetched.body = std::move(*text);
    co_return fetched;
}

// Records every request and answers each with its own target as the body.
class EchoEngine {
public:
    // Echoing the target lets each test see exactly which target the engine received.
    EchoEngine()
        : server_([this](StandInConnection& connection) {
              while (auto request = connection.read_request()) {
                  {
                      const std::lock_guard guard(lock_);
                      requests_.push_back(*request);
                  }
                  if (!connection.write(testkit::answer(200, request->target, "text/plain"))) return;
              }
          }) {}

    std::string base() const { return server_.base(); }
    // The number of accepted connections, which the tests use to see whether a connection was
    // reused.
    int connections() const { return server_.accepted(); }
    std::vector<RawRequest> requests() const {
        const std::lock_guard guard(lock_);
        return requests_;
    }

private:
    mutable std::mutex lock_;
    std::vector<RawRequest> requests_;
    // Declared last, so it is built after the fields its handler uses and destroyed before them.
    StandInServer server_;
};

TEST(Forwarder, SendsTheRewrittenRequestAndReusesItsConnection) {
    AsyncLoop loop;
    EchoEngine engine;
    // The trailing slash on the base must not double the slash in front of the target.
    Forwarder forwarder(loop.executor(), engine.base() + "/");

    auto first = loop.wait(fetch(forwarder,
                                 phone_request(bhttp::verb::get, "/one?token=cvn_k",
                                               {{"Authorization", "Bearer cvn_k"}, {"Accept", "a"}, {"Accept", "b"}}),
                                 "", "eng"));
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->status, 200u);
    EXPECT_EQ(first->body, "/one?token=eng");
    // 14 is the length of "/one?token=eng".
    EXPECT_EQ(first->length, std::optional<std::uint64_t>(14));

    auto second = loop.wait(fetch(forwarder, phone_request(bhttp::verb::post, "/two", {}), "payload", "eng"));
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(second->body, "/two");

    // Both requests travelled over one connection.
    EXPECT_EQ(engine.connections(), 1);
    const auto requests = engine.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].all("authorization"), std::vector<std::string>{"Bearer eng"});
    EXPECT_EQ(requests[0].all("accept"), (std::vector<std::string>{"a", "b"}));
    // A request with an empty body carries no Content-Length.
    EXPECT_FALSE(requests[0].header("content-length"));
    EXPECT_EQ(requests[0].body, "");
    EXPECT_EQ(requests[1].method, "POST");
    // 7 is the size of "payload".
    EXPECT_EQ(requests[1].header("content-length"), "7");
    EXPECT_EQ(requests[1].body, "payload");
}

TEST(Forwarder, WithTheEngineStoppedSaysItDidntAnswer) {
    AsyncLoop loop;
    Forwarder forwarder(loop.executor(), "http://127.0.0.1:" + std::to_string(testkit::free_port()));
    auto answer = loop.wait(fetch(forwarder, phone_request(bhttp::verb::get, "/", {}), "", "t"));
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().text().starts_with("The engine didn't answer: ")) << answer.error().text();
}

TEST(Forwarder, EachIoContextKeepsItsOwnEngineConnections) {
    // One loop per thread, as the gate runs them: a connection opened on one context is
    // reused there and never lent to another.
    AsyncLoop first(1);
    AsyncLoop second(1);
    EchoEngine engine;
    Forwarder forwarder(first.executor(), engine.base());
    for (int round = 0; round < 3; ++round) {
        for (AsyncLoop* loop : {&first, &second}) {
            const std::string target = "/r" + std::to_string(round) + (loop == &first ? "a" : "b");
            auto fetched = loop->wait(fetch(forwarder, phone_request(bhttp::verb::get, target, {}), "", "eng"));
            ASSERT_TRUE(fetched) << fetched.error().text();
            EXPECT_EQ(fetched->body, target);
        }
    }
    // The three rounds on each loop share that loop's connection, so six requests used two
    // connections.
    EXPECT_EQ(engine.connections(), 2);
    EXPECT_EQ(engine.requests().size(), 6u);
}

TEST(Forwarder, AContextMadeLaterAtAnEarlierOnesAddressGetsNoneOfItsConnections) {
    // An I/O context's connections die with it: one made afterwards in the same storage
    // is a new context and opens its own, never touching the dead one's sockets.
    AsyncLoop home;
    EchoEngine engine;
    Forwarder forwarder(home.executor(), engine.base());
    // Raw storage, so that each io_context is built in the same bytes and the second sits at the
    // destroyed first one's address.
    alignas(asio::io_context) std::byte storage[sizeof(asio::io_context)];
    const auto fetch_on_fresh_context = [&](const std::string& target) {
        auto* context = new (storage) asio::io_context(1);
        std::optional<Result<Fetched>> fetched;
        asio::co_spawn(
            *context,
            [&]() -> asio::awaitable<void> {
                fetched = co_await fetch(forwarder, phone_request(bhttp::verb::get, target, {}), "", "eng");
            },
            asio::detached);
        // run returns once the coroutine has finished and no work is left.
        context->run();
        // Destroyed by hand, since placement new ties it to no scope. The next call builds a new
        // context in the same bytes.
        context->~io_context();
        return fetched;
    };
    for (const std::string target : {"/first", "/second"}) {
        const auto fetched = fetch_on_fresh_context(target);
        ASSERT_TRUE(fetched && *fetched) << target;
        EXPECT_EQ((*fetched)->body, target);
    }
    // Two connections: the later context opened its own and did not pick up one kept for the dead
    // context.
    EXPECT_EQ(engine.connections(), 2);
}

// A gate between a client and a handshake: lets a script wait for the test's signal.
class Signal {
public:
    void raise() {
        // raised_ is set under the lock, so a waiter cannot miss it between checking it and
        // sleeping.
        const std::lock_guard guard(lock_);
        raised_ = true;
        changed_.notify_all();
    }
    // True when raised, false when the generous limit passed first.
    bool wait() {
        std::unique_lock guard(lock_);
        // The predicate covers a raise that came before the wait and any spurious wake-up.
        return changed_.wait_for(guard, 20s, [this] { return raised_; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool raised_ = false;
};

TEST(Forwarder, PassesAStreamedAnswerOnPieceByPiece) {
    AsyncLoop loop;
    Signal first_piece_seen;
    // Atomic because the server's handler writes it on its own thread and the test thread reads
    // it.
    std::atomic<bool> held_back_until_seen{false};
    StandInServer engine([&](StandInConnection& connection) {
        if (!connection.read_request()) return;
        // Chunked with no length, so the size of the body is not known ahead.
        connection.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
        // The chunk size "d" is 13, the length of "data: first\n\n".
        connection.write("d\r\ndata: first\n\n\r\n");
        // The rest goes only once the test has seen the first event arrive.
        held_back_until_seen = first_piece_seen.wait();
        // "e" is 14, the length of "data: second\n\n", followed by the zero-size last chunk.
        connection.write("e\r\ndata: second\n\n\r\n0\r\n\r\n");
    });
    Forwarder forwarder(loop.executor(), engine.base());

    auto answer = loop.wait(forwarder.forward(phone_request(bhttp::verb::get, "/events", {}), false, "", "t"));
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(answer->head.result_int(), 200u);
    EXPECT_FALSE(answer->body->content_length());

    std::array<char, 256> buffer;
    // This read must return the first event while the engine is still blocked on the signal. That
    // shows the forwarder passes pieces on without waiting for the whole body.
    auto first = loop.wait(answer->body->read(asio::buffer(buffer)));
    ASSERT_TRUE(first);
    EXPECT_EQ(std::string(buffer.data(), *first), "data: first\n\n");
    first_piece_seen.raise();
    auto rest = loop.wait(drain(*answer->body));
    ASSERT_TRUE(rest) << rest.error().text();
    EXPECT_EQ(*rest, "data: second\n\n");
    // Only true if the test raised the signal, not if the 20-second limit ran out.
    EXPECT_TRUE(held_back_until_seen);
}

TEST(Forwarder, ReadsABodyThatEndsWhenTheEngineCloses) {
    AsyncLoop loop;
    StandInServer engine([](StandInConnection& connection) {
        if (!connection.read_request()) return;
        // No length and no chunking, so the body runs until the engine shuts its writing side.
        connection.write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall of ");
        connection.write("it");
        connection.shutdown_write();
    });
    Forwarder forwarder(loop.executor(), engine.base());
    auto first = loop.wait(fetch(forwarder, phone_request(bhttp::verb::get, "/", {}), "", "t"));
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->body, "all of it");
    EXPECT_FALSE(first->length);
    // That connection is spent: the next request needs a new one.
    auto second = loop.wait(fetch(forwarder, phone_request(bhttp::verb::get, "/", {}), "", "t"));
    ASSERT_TRUE(second) << second.error().text();
    // The second request needed a new connection, because the first one ended with its body.
    EXPECT_EQ(engine.accepted(), 2);
}

TEST(Forwarder, SendsAgainOnAFreshConnectionWhenAnIdleOneWasClosedUnderIt) {
    AsyncLoop loop;
    // The first connection answers once, then takes the next request and closes without
    // a word, as the engine does when its idle time runs out just as a request arrives.
    std::atomic<int> connection_number{0};
    StandInServer engine([&](StandInConnection& connection) {
        // The count tells the handler which connection it is serving: the first or a later one.
        const int number = ++connection_number;
        auto request = connection.read_request();
        if (!request) return;
        connection.write(testkit::answer(200, "from " + std::to_string(number), "text/plain"));
        if (number == 1) {
            // Takes the second request whole, then closes without answering.
            connection.read_request();
            connection.close();
            return;
        }
        while (connection.read_request()) connection.write(testkit::answer(200, "again", "text/plain"));
    });
    Forwarder forwarder(loop.executor(), engine.base());
    auto first = loop.wait(fetch(forwarder, phone_request(bhttp::verb::get, "/", {}), "", "t"));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body, "from 1");
    // A PUT with a body: after the reused connection fails, it is sent again on a new one, which
    // answers "from 2".
    auto second = loop.wait(fetch(forwarder, phone_request(bhttp::verb::put, "/", {}), "body", "t"));
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(second->body, "from 2");
    // The reused connection failed, and a second connection served the resend.
    EXPECT_EQ(engine.accepted(), 2);
}

TEST(Forwarder, ARequestThatMayNotRunTwiceIsNotSentAgainOnceTheEngineHadItWhole) {
    // Both are methods that HTTP does not treat as idempotent.
    for (const auto method : {bhttp::verb::post, bhttp::verb::patch}) {
        AsyncLoop loop;
        // The engine takes the second request whole, then its connection breaks before
        // any answer: whatever it did may already be done.
        std::atomic<int> requests{0};
        StandInServer engine([&](StandInConnection& connection) {
            if (!connection.read_request()) return;
            ++requests;
            connection.write(testkit::answer(200, "first", "text/plain"));
            if (!connection.read_request()) return;
            ++requests;
            connection.close();
        });
        Forwarder forwarder(loop.executor(), engine.base());
        ASSERT_TRUE(loop.wait(fetch(forwarder, phone_request(bhttp::verb::get, "/", {}), "", "t")));
        auto second = loop.wait(fetch(forwarder, phone_request(method, "/", {}), "charge the card", "t"));
        ASSERT_FALSE(second);
        EXPECT_TRUE(second.error().text().starts_with("The engine didn't answer: ")) << second.error().text();
        // Both requests reached the engine, and no second connection was opened, so nothing was
        // resent.
        EXPECT_EQ(requests.load(), 2);
        EXPECT_EQ(engine.accepted(), 1);
    }
}

TEST(Forwarder, LeavesAnIdleConnectionTheEngineHasClosedAndOpensANewOne) {
    AsyncLoop loop;
    Signal closed;
    StandInServer engine([&](StandInConnection& connection) {
        if (!connection.read_request()) return;
        connection.write(testkit::answer(200, "ok", "text/plain"));
        // The connection is closed right after the first answer. The signal then tells the test
        // the idle connection is dead.
        connection.close();
        closed.raise();
        while (connection.read_request()) connection.write(testkit::answer(200, "never", "text/plain"));
    });
    Forwarder forwarder(loop.executor(), engine.base());
    auto first = loop.wait(fetch(forwarder, phone_request(bhttp::verb::get, "/", {}), "", "t"));
    ASSERT_TRUE(first);
    // Waiting here makes sure the connection the forwarder kept is already closed before the next
    // request.
    ASSERT_TRUE(closed.wait());
    auto second = loop.wait(fetch(forwarder, phone_request(bhttp::verb::get, "/", {}), "", "t"));
    ASSERT_TRUE(second) << second.error().text();
    // "ok" can only be the first answer from a new connection's handler.
    EXPECT_EQ(second->body, "ok");
    EXPECT_EQ(engine.accepted(), 2);
}

TEST(Forwarder, AFreshConnectionThatFailsIsNotTriedAgain) {
    // Closing without a word, an answer that is not HTTP, and a body cut short.
    for (const std::string reply :
         {"", "SSH-2.0-OpenSSH\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort"}) {
        AsyncLoop loop;
        StandInServer engine([&](StandInConnection& connection) {
            connection.read_request();
            connection.write(reply);
            connection.close();
        });
        Forwarder forwarder(loop.executor(), engine.base());
        // A POST on a fresh connection. Whichever way the engine fails, the error is the
        // unreachable-engine sentence and only one connection is accepted. In the third reply,
        // only 5 of the promised 10 bytes arrive.
        auto answer = loop.wait(fetch(forwarder, phone_request(bhttp::verb::post, "/", {}), "once", "t"));
        ASSERT_FALSE(answer) << reply;
        EXPECT_TRUE(answer.error().text().starts_with("The engine didn't answer: ")) << answer.error().text();
        EXPECT_EQ(engine.accepted(), 1);
    }
}

TEST(Forwarder, SkipsInterimAnswersAndKnowsAHeadAnswerHasNoBody) {
    AsyncLoop loop;
    // For HEAD, the Content-Length of 1234 describes a body that is never sent. Other methods get
    // a 103 interim head before the real answer.
    StandInServer engine([](StandInConnection& connection) {
        while (auto request = connection.read_request()) {
            if (request->method == "HEAD") {
                connection.write("HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n");
            } else {
                connection.write("HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n");
                connection.write(testkit::answer(201, "made", "text/plain"));
            }
        }
    });
    Forwarder forwarder(loop.executor(), engine.base());
    auto head = loop.wait(fetch(forwarder, phone_request(bhttp::verb::head, "/", {}), "", "t"));
    ASSERT_TRUE(head) << head.error().text();
    EXPECT_EQ(head->status, 200u);
    // No body is read after a HEAD answer despite the length field. Otherwise the forwarder would
    // wait for 1234 bytes that never come.
    EXPECT_EQ(head->body, "");
    auto made = loop.wait(fetch(forwarder, phone_request(bhttp::verb::post, "/", {}), "x", "t"));
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_EQ(made->status, 201u);
    EXPECT_EQ(made->body, "made");
    // Both requests went over one connection, so the HEAD answer and the interim head left it in
    // step.
    EXPECT_EQ(engine.accepted(), 1);
}

// Two ends of one loopback connection.
std::pair<tcp::socket, tcp::socket> connected_pair(asio::io_context& context) {
    // Port 0 lets the system pick a free port. The blocking connect completes against the
    // listening acceptor before accept takes the other end.
    tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(context);
    client.connect(acceptor.local_endpoint());
    tcp::socket server = acceptor.accept();
    return {std::move(client), std::move(server)};
}

// Wraps a socket as one side of an upgrade, with leftover standing for bytes already read from it
// before the handover.
server::Upgraded upgraded(tcp::socket socket, std::string_view leftover = "") {
    server::Upgraded side{std::move(socket), {}};
    // prepare and commit move the text into the readable part of the leftover buffer.
    auto room = side.leftover.prepare(leftover.size());
    asio::buffer_copy(room, asio::buffer(leftover));
    side.leftover.commit(leftover.size());
    return side;
}

std::string read_exactly(tcp::socket& socket, std::size_t size) {
    std::string out(size, '\0');
    asio::read(socket, asio::buffer(out));
    return out;
}

// What a blocking read sees next: the bytes, or the end.
boost::system::error_code read_end(tcp::socket& socket) {
    // Reads at most one byte. The returned code is empty when a byte came and eof on an orderly
    // end.
    char byte;
    boost::system::error_code ec;
    socket.read_some(asio::buffer(&byte, 1), ec);
    return ec;
}

using testkit::comes_true;

TEST(Tunnel, CarriesBytesBothWaysLeftoversFirstAndHonoursHalfClose) {
    AsyncLoop loop(1);  // one thread, as each of the gate's contexts has
    auto [phone_peer, phone_side] = connected_pair(loop.context());
    auto [engine_peer, engine_side] = connected_pair(loop.context());
    // Each side's leftover must reach the other peer before anything read from the socket later.
    auto tunnel = start_tunnel(upgraded(std::move(phone_side), "early-from-phone;"),
                               upgraded(std::move(engine_side), "early-from-engine;"));

    // 17 and 18 are the lengths of the two leftover strings.
    EXPECT_EQ(read_exactly(engine_peer, 17), "early-from-phone;");
    EXPECT_EQ(read_exactly(phone_peer, 18), "early-from-engine;");
    asio::write(phone_peer, asio::buffer(std::string_view("ping")));
    EXPECT_EQ(read_exactly(engine_peer, 4), "ping");
    // 100000 bytes in one write, so the tunnel must carry a large transfer through to the other
    // side whole.
    const std::string big(100000, 'z');
    asio::write(engine_peer, asio::buffer(big));
    EXPECT_EQ(read_exactly(phone_peer, big.size()), big);

    // The phone stops sending: the engine sees the end, and can still answer.
    phone_peer.shutdown(tcp::socket::shutdown_send);
    // The phone's half-close reaches the engine as eof, and the tunnel keeps running for the other
    // direction.
    EXPECT_EQ(read_end(engine_peer), asio::error::eof);
    EXPECT_FALSE(tunnel->finished());
    asio::write(engine_peer, asio::buffer(std::string_view("last words")));
    EXPECT_EQ(read_exactly(phone_peer, 10), "last words");
    engine_peer.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(read_end(phone_peer), asio::error::eof);
    // comes_true polls until the tunnel reports finished, once both directions have ended.
    EXPECT_TRUE(comes_true([&] { return tunnel->finished(); }));
}

TEST(Tunnel, AbortCutsBothConnectionsAtOnce) {
    AsyncLoop loop(1);  // one thread, as each of the gate's contexts has
    auto [phone_peer, phone_side] = connected_pair(loop.context());
    auto [engine_peer, engine_side] = connected_pair(loop.context());
    TunnelRegistry registry;
    registry.add("aaaaaaaaaaaaaaaa", start_tunnel(upgraded(std::move(phone_side)), upgraded(std::move(engine_side))));
    asio::write(phone_peer, asio::buffer(std::string_view("hi")));
    EXPECT_EQ(read_exactly(engine_peer, 2), "hi");
    EXPECT_EQ(registry.live_count("aaaaaaaaaaaaaaaa"), 1u);

    // Aborting by the phone's key cuts both sockets without waiting for either peer.
    registry.abort(std::string_view("aaaaaaaaaaaaaaaa"));
    // Both peers see their connection end while neither side has sent or closed anything.
    EXPECT_TRUE(read_end(phone_peer));
    EXPECT_TRUE(read_end(engine_peer));
    EXPECT_EQ(registry.live_count("aaaaaaaaaaaaaaaa"), 0u);
}

TEST(Tunnel, AFailedSideEndsTheWholeTunnel) {
    AsyncLoop loop(1);  // one thread, as each of the gate's contexts has
    auto [phone_peer, phone_side] = connected_pair(loop.context());
    auto [engine_peer, engine_side] = connected_pair(loop.context());
    auto tunnel = start_tunnel(upgraded(std::move(phone_side)), upgraded(std::move(engine_side)));
    // A reset (not an orderly end) on the engine's side.
    engine_peer.set_option(asio::socket_base::linger(true, 0));
    engine_peer.close();
    // The phone's peer sees its connection end too.
    EXPECT_TRUE(read_end(phone_peer));
    EXPECT_TRUE(comes_true([&] { return tunnel->finished(); }));
}

// A task whose finish the test sets by hand and whose aborts it counts, standing in for a tunnel
// in the registry.
class FakeTask final : public TaskHandle {
public:
    void abort() override { ++aborts; }
    bool finished() const override { return done; }
    std::atomic<int> aborts{0};
    std::atomic<bool> done{false};
};

TEST(TunnelRegistry, DropsFinishedTasksOnTheNextRegistrationAndAbortsByPhone) {
    TunnelRegistry registry;
    auto first = std::make_shared<FakeTask>();
    auto other_phone = std::make_shared<FakeTask>();
    registry.add("1111111111111111", first);
    registry.add("2222222222222222", other_phone);
    first->done = true;
    auto second = std::make_shared<FakeTask>();
    registry.add("1111111111111111", second);
    // Adding a task for the same phone released the one already marked done.
    EXPECT_EQ(first.use_count(), 1);  // the registry let go of the finished one
    EXPECT_EQ(second.use_count(), 2);

    registry.abort(std::string_view("1111111111111111"));
    EXPECT_EQ(second->aborts, 1);
    EXPECT_EQ(other_phone->aborts, 0);
    // After the abort, the registry no longer holds the task.
    EXPECT_EQ(second.use_count(), 1);
    registry.abort(std::string_view("3333333333333333"));  // unknown: nothing happens

    auto third = std::make_shared<FakeTask>();
    registry.add("1111111111111111", third);
    // nullopt aborts the tasks of every phone.
    registry.abort(std::nullopt);
    EXPECT_EQ(third->aborts, 1);
    EXPECT_EQ(other_phone->aborts, 1);
    EXPECT_EQ(registry.live_count("2222222222222222"), 0u);
}

TEST(Forwarder, HandsOverTheEngineSideOfAnUpgradeWithItsEarlyBytes) {
    AsyncLoop loop(1);  // one thread, as each of the gate's contexts has
    StandInServer engine([](StandInConnection& connection) {
        auto request = connection.read_request();
        // The engine answers only if the forwarder sent exactly "websocket" and "upgrade".
        // Otherwise it closes and the test fails.
        if (!request || request->header("upgrade") != "websocket" || request->header("connection") != "upgrade") return;
        // "hello" follows the 101 in the same write, so it can arrive with the head and must be
        // handed over as leftover.
        connection.write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\nhello");
        // Echo what comes through the tunnel, then end.
        std::string got = connection.read_some();
        connection.write("echo:" + got);
        connection.shutdown_write();
        // Reads until the tunnel's side closes, keeping the connection open until then.
        while (!connection.read_some().empty()) {}
    });
    Forwarder forwarder(loop.executor(), engine.base());
    auto answer = loop.wait(forwarder.forward(
        phone_request(bhttp::verb::get, "/ws?token=k", {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}}), true, "",
        "t"));
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(answer->head.result_int(), 101u);
    ASSERT_TRUE(answer->upgraded);
    EXPECT_EQ(beast::buffers_to_string(answer->upgraded->leftover.data()), "hello");

    auto [phone_peer, phone_side] = connected_pair(loop.context());
    // The engine side comes with its leftover, so "hello" is the first thing the phone's peer
    // reads.
    auto tunnel = start_tunnel(upgraded(std::move(phone_side)), std::move(*answer->upgraded));
    EXPECT_EQ(read_exactly(phone_peer, 5), "hello");
    asio::write(phone_peer, asio::buffer(std::string_view("frame")));
    EXPECT_EQ(read_exactly(phone_peer, 10), "echo:frame");
    // After its echo the engine shut its writing side, which reaches the phone's peer as eof.
    EXPECT_EQ(read_end(phone_peer), asio::error::eof);
    phone_peer.shutdown(tcp::socket::shutdown_send);
    EXPECT_TRUE(comes_true([&] { return tunnel->finished(); }));
}

}  // namespace
}  // namespace corvane::gate
