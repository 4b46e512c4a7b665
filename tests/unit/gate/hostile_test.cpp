// Requests an outsider could send to hurt the gate: connections that would never be let
// go, heads that cost far more memory than their bytes, framing that smuggles a second
// request, a key that slips through to the engine, and exchanges left behind by a phone
// that hung up.
#include "allocated.hpp"
#include "gate/forward.hpp"
#include "gate/replies.hpp"
#include "gate/screen.hpp"
#include "gate/server/charge.hpp"
#include "gate_harness.hpp"
#include "json_util.hpp"
#include "phone_requests.hpp"
#include "waiting.hpp"

#include <boost/beast/core/buffers_to_string.hpp>
#include <gtest/gtest.h>

#include <poll.h>

#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace corvane::gate::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::bearer;
using testing::bytes_until_closed;
using testing::Client;
using testing::closes_within;
using testing::engine_at;
using testing::FakeEngine;
using testing::GateServer;
using testing::get;
using testing::roundtrip;
using testing::with_body;

// Whether the gate keeps the connection open without a word: its peer is still waiting.
bool still_waiting(const Client& client) {
    char byte;
    return ::recv(client.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Whether the gate ends the connection within a generous limit (bytes it sends are dropped).
bool ended_by_gate(const Client& client) { return closes_within(client.fd(), 20s); }

// Which of `clients` the gate has ended so far, as a line of 'x' (ended) and '.' (waiting).
std::string ended_pattern(const std::vector<std::unique_ptr<Client>>& clients) {
    std::string pattern;
    for (const auto& client : clients) pattern += still_waiting(*client) ? '.' : 'x';
    return pattern;
}

// How many of `clients` the gate ended, once those it ended are the first ones: those
// chosen end on their own threads, a moment after the newcomer was served. None when the
// ended ones never come to be the first ones.
std::optional<std::size_t> oldest_ended(const std::vector<std::unique_ptr<Client>>& clients) {
    std::string pattern;
    const bool in_order = comes_true(
        [&] {
            pattern = ended_pattern(clients);
            return pattern.find('x', pattern.find('.')) == std::string::npos;
        },
        10s);
    if (!in_order) {
        ADD_FAILURE() << "not the oldest first: " << pattern;
        return std::nullopt;
    }
    return pattern.find('.') == std::string::npos ? pattern.size() : pattern.find('.');
}

// A request head of exactly `size` bytes, padded with filler fields of 30,000 bytes at most.
std::string head_of_size(std::size_t size, std::string head = "GET /__corvane/health HTTP/1.1\r\nhost: gate\r\n") {
    const std::string_view field = "x-fill: ";
    while (head.size() + 2 < size) {
        const std::size_t room = size - head.size() - 2;  // the final blank line
        const std::size_t value = std::min<std::size_t>(30000, room - field.size() - 2);
        head += std::string(field) + std::string(value, 'a') + "\r\n";
    }
    return head + "\r\n";
}

struct HalfCloseCase {
    const char* what;
    std::string target;
    bool paired;
};

void PrintTo(const HalfCloseCase& c, std::ostream* out) { *out << c.what; }

class HalfClosedShortBodies : public ::testing::TestWithParam<HalfCloseCase> {};

// A body that ends early at the peer's end-of-file can never be finished, and a peer that
// closed its side loses the answer to its request: the connection is closed at once, or
// every such peer would hold a descriptor for good.
TEST_P(HalfClosedShortBodies, AreClosedWithoutAnAnswer) {
    const auto& c = GetParam();
    FakeEngine engine;
    GateServer gate(engine_at(engine));
    std::string headers;
    if (c.paired) headers = bearer(gate.pair_phone().first);
    if (c.target.starts_with("/__corvane/control/")) {
        headers = std::string("x-corvane-control: ") + GateServer::kControlKey + "\r\n";
    }
    for (int attempt = 0; attempt < 5; ++attempt) {
        Client client(gate.port());
        ASSERT_TRUE(client.send("POST " + c.target + " HTTP/1.1\r\nhost: gate\r\n" + headers +
                                "content-length: 100\r\n\r\n{\"code\":"));
        ::shutdown(client.fd(), SHUT_WR);
        const auto answers = bytes_until_closed(client.fd(), 5s);
        ASSERT_TRUE(answers) << c.what << ", attempt " << attempt << ": the gate kept the connection";
        EXPECT_EQ(*answers, "") << c.what;
    }
    EXPECT_TRUE(engine.seen().empty());
}

INSTANTIATE_TEST_SUITE_P(Gate, HalfClosedShortBodies,
                         ::testing::Values(HalfCloseCase{"pairing", "/__corvane/pair", false},
                                           HalfCloseCase{"forwarding", "/api/x", true},
                                           HalfCloseCase{"control", "/__corvane/control/pairing/none", false}),
                         [](const auto& param) { return "case" + std::to_string(param.index); });

TEST(GateHeads, ManyTinyFieldsAreRefusedWith431AndTheConnectionEnds) {
    GateServer gate;
    std::string fields;
    for (int i = 1; i < kFieldLimit; ++i) fields += "x" + std::to_string(i) + ": v\r\n";
    // Up to the limit (host included) is served.
    const auto served = roundtrip(gate.port(), get("/__corvane/health", fields));
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);

    Client client(gate.port());
    for (int i = 0; i < 60000; ++i) fields += "y: v\r\n";
    ASSERT_TRUE(client.send(get("/__corvane/health", fields)));
    const auto refused = client.read_reply();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 431);
    EXPECT_EQ(refused->header("connection"), "close");
    EXPECT_TRUE(closes_within(client.fd(), 5s));
}

TEST(GateHeads, TheHeadLimitIsExactWhenTheHeadArrivesInOneWrite) {
    GateServer gate;
    const auto served = roundtrip(gate.port(), head_of_size(wire::kHeadLimit));
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);

    for (const std::size_t size : {wire::kHeadLimit + 1, wire::kHeadLimit + 8000}) {
        Client client(gate.port());
        ASSERT_TRUE(client.send(head_of_size(size)));
        const auto refused = client.read_reply();
        ASSERT_TRUE(refused) << size;
        EXPECT_EQ(refused->status, 431) << size;
        EXPECT_TRUE(closes_within(client.fd(), 5s)) << size;
    }
}

struct FramingCase {
    const char* what;
    std::string raw;  // followed by a health request that must not be answered
};

void PrintTo(const FramingCase& c, std::ostream* out) { *out << c.what; }

class BadFraming : public ::testing::TestWithParam<FramingCase> {};

TEST_P(BadFraming, IsRefusedWith400AndNothingAfterItIsRead) {
    const auto& c = GetParam();
    GateServer gate;
    Client client(gate.port());
    ASSERT_TRUE(client.send(c.raw + get("/__corvane/health")));
    const auto reply = client.read_reply();
    ASSERT_TRUE(reply) << c.what;
    EXPECT_EQ(reply->status, 400) << c.what;
    EXPECT_EQ(reply->header("connection"), "close") << c.what;
    EXPECT_FALSE(client.read_reply()) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Gate, BadFraming,
    ::testing::Values(FramingCase{"a transfer coding that is not chunked",
                                  "POST /__corvane/pair HTTP/1.1\r\nhost: gate\r\ntransfer-encoding: gzip\r\n\r\n"},
                      FramingCase{
                          "chunked that is not the last coding",
                          "POST /__corvane/pair HTTP/1.1\r\nhost: gate\r\ntransfer-encoding: chunked, gzip\r\n\r\n"},
                      FramingCase{"two hosts", "GET /__corvane/health HTTP/1.1\r\nhost: a\r\nhost: b\r\n\r\n"},
                      FramingCase{"no host in HTTP/1.1", "GET /__corvane/health HTTP/1.1\r\n\r\n"}),
    [](const auto& param) { return "case" + std::to_string(param.index); });

// What a head offers as a phone's key is known before the head is whole: from what the
// parser took, which comes first, and from the lines it left unparsed that have arrived
// whole. The budget for heads is chosen by it while the head grows.
TEST(GateHeads, AKeyIsFoundInAHeadBeforeItIsWhole) {
    struct Case {
        const char* what;
        std::string taken;     // fed to the parser first
        std::string unparsed;  // the bytes after it, once the parser waits for the head's end
        std::string target;
        std::optional<std::string> authorization;
        std::optional<std::string> x_corvane_key;
        std::optional<std::string> control = std::nullopt;
    };
    const std::vector<Case> cases = {
        {"a request line whose target has ended", "", "GET /a?token=cvn_k HTT", "/a?token=cvn_k", std::nullopt,
         std::nullopt},
        {"a target still arriving, after its token piece", "", "GET /a?token=cvn_k&q=" + std::string(100, 'q'),
         "/a?token=cvn_k", std::nullopt, std::nullopt},
        {"a token piece still arriving", "", "GET /a?q=1&token=cvn_", "/a?q=1", std::nullopt, std::nullopt},
        {"a target still arriving, with no piece ended", "", "GET /a?token=cvn_k", "", std::nullopt, std::nullopt},
        {"the control key in a whole line", "", "GET /b HTTP/1.1\r\nx-corvane-control:  ck \r\nx-fill: f", "/b",
         std::nullopt, std::nullopt, "ck"},
        {"a request line and fields not taken yet", "",
         "GET /a?token=cvn_k HTTP/1.1\r\nAuthorization: \tBearer cvn_k \r\nX-Corvane-Key: cvn_x\r\n"
         "authorization: Bearer b\r\nx-corvane-key: y\r\ncookie: c",
         "/a?token=cvn_k", "Bearer cvn_k", "cvn_x"},
        {"fields taken, and more not taken yet", "GET /b HTTP/1.1\r\nauthorization: Bearer cvn_k\r\nhost: x",
         "host: x\r\ncookie: c\r\nx-corvane-key: cvn_x\r\nauthorization: Bearer later\r\nx-fill: f", "/b",
         "Bearer cvn_k", "cvn_x"},
        {"a field not yet whole", "", "GET / HTTP/1.1\r\nhost: x\r\nauthorization: Bearer cvn_k", "/", std::nullopt,
         std::nullopt},
        {"nothing after the head's end", "", "GET / HTTP/1.1\r\nhost: x\r\n\r\nauthorization: Bearer cvn_k\r\n", "/",
         std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        RequestParser parser;
        if (!c.taken.empty()) {
            boost::system::error_code ec;
            const std::size_t used = parser.put(asio::buffer(c.taken), ec);
            ASSERT_EQ(ec, bhttp::error::need_more) << c.what;
            ASSERT_EQ(c.taken.substr(used), "host: x") << c.what << ": the parser took whole lines";
        }
        const auto keys = parser.keys_so_far(c.unparsed);
        EXPECT_EQ(keys.phone.target, c.target) << c.what;
        EXPECT_EQ(keys.phone.authorization, c.authorization) << c.what;
        EXPECT_EQ(keys.phone.x_corvane_key, c.x_corvane_key) << c.what;
        EXPECT_EQ(keys.control, c.control) << c.what;
    }
}

TEST(GateHeads, AnHttp10RequestNeedsNoHost) {
    GateServer gate;
    const auto reply = roundtrip(gate.port(), "GET /__corvane/health HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
}

TEST(GateForwardingHostile, ChunkTrailersNeverReachTheEngine) {
    FakeEngine engine;
    GateServer gate(engine_at(engine));
    const auto key = gate.pair_phone().first;
    const auto reply = roundtrip(gate.port(), "POST /api/files HTTP/1.1\r\nhost: x\r\n" + bearer(key) +
                                                  "transfer-encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n"
                                                  "x-trailer: smuggled\r\nauthorization: Bearer stolen\r\n\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    const auto seen = engine.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, "hello");
    EXPECT_TRUE(seen[0].all("x-trailer").empty());
    EXPECT_EQ(seen[0].all("authorization"), std::vector<std::string>{"Bearer engine-token-1"});
}

// Where a chunked body goes: the route whose answer it gets.
enum class BodyRoute { pairing, forwarded, control_code, control_settings };

struct ChunkLineCase {
    const char* what;
    BodyRoute route;
    std::string body;      // what follows the head
    std::string received;  // the body the engine gets, for a forwarded request that is served
    int status;            // the answer
    std::string answer;    // what the answer's body holds
};

void PrintTo(const ChunkLineCase& c, std::ostream* out) { *out << c.what; }

class ChunkLines : public ::testing::TestWithParam<ChunkLineCase> {};

// The lines of a chunked body (sizes, extensions, the trailer) are framing, read through
// the connection's buffer at its starting room: one longer than that, or one that is not a
// size, fails the body's read without anything more being read, instead of holding a buffer
// grown to the head's limit for as long as its sender pleases. The route then answers as it
// answers any body it cannot read, and the connection ends after that answer. Lines of a
// few KiB are still read.
TEST_P(ChunkLines, ThatCannotBeReadGetTheRoutesOwnAnswer) {
    const auto& c = GetParam();
    FakeEngine engine;
    GateServer gate(engine_at(engine));
    std::string head;
    switch (c.route) {
        case BodyRoute::pairing: head = "POST /__corvane/pair HTTP/1.1\r\nhost: gate\r\n"; break;
        case BodyRoute::forwarded:
            head = "POST /api/files HTTP/1.1\r\nhost: gate\r\n" + bearer(gate.pair_phone().first);
            break;
        case BodyRoute::control_code:
        case BodyRoute::control_settings:
            head = std::string(c.route == BodyRoute::control_code ? "POST /__corvane/control/code"
                                                                  : "PUT /__corvane/control/settings") +
                   " HTTP/1.1\r\nhost: gate\r\nx-corvane-control: " + GateServer::kControlKey + "\r\n";
            break;
    }
    Client client(gate.port());
    ASSERT_TRUE(client.send(head + "transfer-encoding: chunked\r\n\r\n" + c.body));
    const auto reply = client.read_reply();
    ASSERT_TRUE(reply) << c.what;
    EXPECT_EQ(reply->status, c.status) << c.what << ": " << reply->body;
    EXPECT_NE(reply->body.find(c.answer), std::string::npos) << c.what << ": " << reply->body;
    if (!c.received.empty()) {
        ASSERT_EQ(engine.seen().size(), 1u) << c.what;
        EXPECT_EQ(engine.seen()[0].body, c.received) << c.what;
        return;
    }
    EXPECT_EQ(reply->header("connection"), "close") << c.what;
    EXPECT_TRUE(closes_within(client.fd(), 10s)) << c.what << ": the gate kept the connection";
    EXPECT_TRUE(engine.seen().empty()) << c.what;
    if (c.route == BodyRoute::control_code) {
        const auto code = json_util::parse(reply->body).value().at("code").get<std::string>();
        EXPECT_TRUE(gate.state().pairing.check_code(code, replies::unix_now())) << c.what << ": the code answered";
    }
    if (c.route == BodyRoute::control_settings) {
        EXPECT_FALSE(gate.state().settings.paused()) << c.what;
    }
}

const std::string kLongLine(9000, 'e');

INSTANTIATE_TEST_SUITE_P(
    GateForwardingHostile, ChunkLines,
    ::testing::Values(ChunkLineCase{"a pairing request's chunk-size line whose extension never ends",
                                    BodyRoute::pairing, "5;" + kLongLine, "", 400, R"({"error":"body"})"},
                      ChunkLineCase{"a pairing request's chunk-size line of zeros that never ends", BodyRoute::pairing,
                                    std::string(9000, '0'), "", 400, R"({"error":"body"})"},
                      ChunkLineCase{"a pairing request's trailer line that never ends", BodyRoute::pairing,
                                    "5\r\nhello\r\n0\r\nx-trailer: " + kLongLine, "", 400, R"({"error":"body"})"},
                      ChunkLineCase{"a pairing request's chunk size that is not hexadecimal", BodyRoute::pairing,
                                    "zz\r\nhello\r\n0\r\n\r\n", "", 400, R"({"error":"body"})"},
                      ChunkLineCase{"a long extension, ended, on a forwarded request", BodyRoute::forwarded,
                                    "5;" + kLongLine + "\r\nhello\r\n0\r\n\r\n", "", 502,
                                    R"({"error":"engine","message":"The request's body could not be read."})"},
                      ChunkLineCase{"a forwarded request's chunk size that is not hexadecimal", BodyRoute::forwarded,
                                    "5x\r\nhello\r\n0\r\n\r\n", "", 502, R"({"error":"engine")"},
                      ChunkLineCase{"a code asked for with a trailer line that never ends", BodyRoute::control_code,
                                    "2\r\n{}\r\n0\r\nx-trailer: " + kLongLine, "", 200, R"("code":")"},
                      ChunkLineCase{"settings whose body's chunk size is not hexadecimal", BodyRoute::control_settings,
                                    "q\r\n{\"paused\":true}\r\n0\r\n\r\n", "", 204, ""},
                      ChunkLineCase{"extensions and a trailer of a few KiB", BodyRoute::forwarded,
                                    "5;x=" + std::string(4000, 'e') +
                                        "\r\nhello\r\n0\r\nx-trailer: " + std::string(4000, 't') + "\r\n\r\n",
                                    "hello", 200, ""}),
    [](const auto& param) { return "case" + std::to_string(param.index); });

TEST(GateForwardingHostile, APercentEncodedTokenNameIsRewrittenToo) {
    FakeEngine engine;
    GateServer gate(engine_at(engine));
    const auto key = gate.pair_phone().first;
    const auto reply = roundtrip(gate.port(), get("/api/x?a=1&%74oken=" + key + "&b", ""));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    const auto seen = engine.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/api/x?a=1&token=engine-token-1&b");
    EXPECT_EQ(seen[0].target.find(key), std::string::npos);
}

struct HangUpCase {
    const char* what;
    int answered_before;  // requests answered on the connection before the slow one
    // A request sent behind the slow one while the engine holds it, with a field of this
    // many bytes; the phone then closes its side only, and its connection must end.
    std::optional<std::size_t> behind;
};

void PrintTo(const HangUpCase& c, std::ostream* out) { *out << c.what; }

class PhonesThatHangUp : public ::testing::TestWithParam<HangUpCase> {};

// The engine's side of an exchange that the gate must give up when the phone goes; also
// after requests answered on the same connection, since the watch on the phone outlives
// each answer as the wait for its next request, and behind a request the gate has taken
// but not yet served, whose bytes wait while the phone's end is watched for.
TEST_P(PhonesThatHangUp, EndTheirExchangeWithTheEngine) {
    const auto& c = GetParam();
    std::promise<bool> engine_side_closed;
    auto closed = engine_side_closed.get_future();
    FakeEngine engine([&engine_side_closed](const FakeEngine::Seen& seen, int fd) {
        if (seen.target != "/api/slow") return FakeEngine::json_answer(fd, 200, R"({"quick":true})");
        engine_side_closed.set_value(closes_within(fd, 10s));
        return false;
    });
    GateServer gate(engine_at(engine));
    const auto key = gate.pair_phone().first;
    {
        Client phone(gate.port());
        for (int i = 0; i < c.answered_before; ++i) {
            ASSERT_TRUE(phone.send(get("/api/quick", bearer(key))));
            const auto reply = phone.read_reply();
            ASSERT_TRUE(reply) << c.what;
            EXPECT_EQ(reply->status, 200) << c.what;
        }
        ASSERT_TRUE(phone.send(with_body("POST", "/api/slow", bearer(key), std::string(100000, 'x'))));
        // The phone hangs up while the engine holds the request.
        testkit::wait_until(
            [&] {
                const auto seen = engine.seen();
                return !seen.empty() && seen.back().target == "/api/slow";
            },
            "the request at the engine");
        if (c.behind) {
            const std::string next = get("/api/next", bearer(key) + "x-fill: " + std::string(*c.behind, 'f') + "\r\n");
            ASSERT_TRUE(phone.send(next));
            testkit::wait_until(
                [&] {
                    const auto unread = phone.unread_at_gate();
                    return unread && *unread < next.size();
                },
                "the gate to take the request behind");
            ::shutdown(phone.fd(), SHUT_WR);
            const auto answers = bytes_until_closed(phone.fd(), 15s);
            ASSERT_TRUE(answers) << c.what << ": the gate kept the connection";
            EXPECT_EQ(*answers, "") << c.what;
        }
    }
    ASSERT_EQ(closed.wait_for(15s), std::future_status::ready) << c.what;
    EXPECT_TRUE(closed.get()) << c.what;
}

INSTANTIATE_TEST_SUITE_P(GateForwardingHostile, PhonesThatHangUp,
                         ::testing::Values(HangUpCase{"as the connection's first request", 0, std::nullopt},
                                           HangUpCase{"after three answered requests", 3, std::nullopt},
                                           HangUpCase{"with a short request sent behind it", 0, 10},
                                           HangUpCase{"with a request behind it longer than one read takes", 0, 20000}),
                         [](const auto& param) { return "case" + std::to_string(param.index); });

// The same while the gate is still sending a body that the engine does not take: the
// send is given up too, not only the wait for the answer. The engine reads nothing, so
// the gate's send can only end by being given up; the byte it sends first stays unread
// on the gate's side and makes the gate's close a reset, which the engine sees at once.
TEST(GateForwardingHostile, APhoneThatHangsUpDuringAnUploadTheEngineDoesNotTakeEndsTheExchange) {
    std::promise<bool> engine_side_closed;
    auto closed = engine_side_closed.get_future();
    FakeEngine engine(
        [&engine_side_closed](const FakeEngine::Seen&, int fd) {
            FakeEngine::write_all(fd, "H");
            pollfd watch{fd, POLLRDHUP, 0};
            const bool reset = ::poll(&watch, 1, 10000) == 1 && (watch.revents & (POLLERR | POLLHUP | POLLRDHUP)) != 0;
            engine_side_closed.set_value(reset);
            return false;
        },
        false);
    GateServer gate(engine_at(engine));
    const auto key = gate.pair_phone().first;
    {
        // Far more than the sockets between the gate and the engine hold.
        Client phone(gate.port());
        ASSERT_TRUE(phone.send(with_body("POST", "/api/upload", bearer(key), std::string(48 * 1024 * 1024, 'x'))));
        // The phone hangs up while the gate is sending the body.
        testkit::wait_until([&] { return !engine.seen().empty(); }, "the upload at the engine");
    }
    ASSERT_EQ(closed.wait_for(15s), std::future_status::ready);
    EXPECT_TRUE(closed.get());
}

struct ArrivalCase {
    const char* what;
    std::vector<std::string> first_targets;  // sent together
    std::string split_at;                    // the last request's bytes before this go with the first write
    std::string later_target;                // sent once the first is at the engine (or, quick, answered)
    std::string later_headers;
};

void PrintTo(const ArrivalCase& c, std::ostream* out) { *out << c.what; }

// An engine that answers each request with its target, holding "/api/slow" until `go_on`
// holds (or, should it never, for a while).
auto naming_targets(std::function<bool()> go_on) {
    return [go_on = std::move(go_on)](const FakeEngine::Seen& seen, int fd) {
        if (seen.target == "/api/slow") testkit::comes_true(go_on, 10s);
        return FakeEngine::json_answer(fd, 200, R"({"target":")" + seen.target + R"("})");
    };
}

// Whether an answer has reached the phone and waits to be read.
bool answer_waiting(const Client& phone) {
    char byte;
    return ::recv(phone.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
}

class LaterRequestsOnTheConnection : public ::testing::TestWithParam<ArrivalCase> {};

// Bytes of later requests, whether they came with the first, while the engine works on it
// or after its answer, are not the phone leaving, and are served in the order they were sent.
TEST_P(LaterRequestsOnTheConnection, AreAnsweredInOrder) {
    const auto& c = GetParam();
    std::atomic<bool> engine_may_answer{false};
    FakeEngine engine(naming_targets([&] { return engine_may_answer.load(); }));
    GateServer gate(engine_at(engine));
    const auto key = gate.pair_phone().first;
    Client phone(gate.port());
    std::string first;
    for (const auto& target : c.first_targets) first += get(target, bearer(key));
    std::string later;
    if (!c.later_target.empty()) later = get(c.later_target, bearer(key) + c.later_headers);
    const std::size_t split = c.split_at.empty() ? 0 : later.find(c.split_at);
    ASSERT_TRUE(phone.send(first + later.substr(0, split)));
    // The first request is with the engine: held there when slow, answered when quick.
    const bool slow = c.first_targets.front() == "/api/slow";
    testkit::wait_until([&] { return !engine.seen().empty() && (slow || answer_waiting(phone)); },
                        "the first request's turn at the engine");
    const std::string rest = later.substr(split);
    const bool sent = rest.empty() || phone.send(rest);
    // The engine works on until the gate has looked at what the phone sent since: all of
    // it, or as much of a long head as one read takes.
    testkit::comes_true(
        [&] {
            const auto unread = phone.unread_at_gate();
            return unread && (*unread == 0 || *unread < rest.size());
        },
        10s);
    engine_may_answer = true;
    ASSERT_TRUE(sent);
    auto expected = c.first_targets;
    if (!c.later_target.empty()) expected.push_back(c.later_target);
    for (const auto& target : expected) {
        const auto reply = phone.read_reply();
        ASSERT_TRUE(reply) << c.what << ": " << target;
        EXPECT_EQ(reply->body, R"({"target":")" + target + R"("})") << c.what;
    }
}

INSTANTIATE_TEST_SUITE_P(
    GateForwardingHostile, LaterRequestsOnTheConnection,
    ::testing::Values(ArrivalCase{"one request sent while the engine works", {"/api/slow"}, "", "/api/next", ""},
                      ArrivalCase{
                          "two requests in one write and nothing after them", {"/api/slow", "/api/next"}, "", "", ""},
                      ArrivalCase{"two in one write, a third while the first is worked on",
                                  {"/api/slow", "/api/second"},
                                  "",
                                  "/api/third",
                                  ""},
                      ArrivalCase{"a head begun with the first request and ended while the engine works",
                                  {"/api/slow"},
                                  "authorization",
                                  "/api/next",
                                  ""},
                      ArrivalCase{"a head begun with a quick request and ended after its answer",
                                  {"/api/quick"},
                                  "authorization",
                                  "/api/next",
                                  ""},
                      ArrivalCase{"a head longer than one read takes, sent while the engine works",
                                  {"/api/slow"},
                                  "",
                                  "/api/next",
                                  "x-fill: " + std::string(6000, 'f') + "\r\n"}),
    [](const auto& param) { return "case" + std::to_string(param.index); });

using testkit::allocated_bytes;
using testkit::comes_true;

// A pairing request's head of `size` bytes whose body never comes: the gate holds it while
// it waits. It asks to be told before sending its body, so that the 100 answer shows when
// the gate has read the head and waits.
std::string withheld_body_head(std::size_t size) {
    return head_of_size(size,
                        "POST /__corvane/pair HTTP/1.1\r\nhost: gate\r\nexpect: 100-continue\r\n"
                        "content-length: 100\r\n");
}

// Opens a connection that sends `head` and waits until the gate waits for its body.
std::unique_ptr<Client> waiting_for_body(std::uint16_t port, const std::string& head) {
    auto client = std::make_unique<Client>(port);
    if (!client->send(head)) return nullptr;
    const auto told = client->read_head();
    if (!told || told->status != 100) return nullptr;
    return client;
}

constexpr std::size_t kLargeHead = 300 * 1024;

// Heads of 300 KB whose bodies never come, each on its own connection: the gate keeps one
// copy of each (its fields), not a second in a read buffer grown to hold it.
TEST(GateHeadMemory, AHeadWaitingForItsBodyIsHeldOnce) {
    GateServer gate;
    const std::string head = withheld_body_head(kLargeHead);
    ASSERT_TRUE(waiting_for_body(gate.port(), head));  // the gate's threads have warmed up
    ASSERT_TRUE(comes_true([&] { return gate.state().outsiders_account.in_use() == 0; }));
    constexpr int kConnections = 16;
    std::vector<std::unique_ptr<Client>> held;
    const std::size_t before = allocated_bytes();
    for (int i = 0; i < kConnections; ++i) {
        held.push_back(waiting_for_body(gate.port(), head));
        ASSERT_TRUE(held.back()) << i;
    }
    const std::size_t each = (allocated_bytes() - before) / kConnections;
    EXPECT_LT(each, kLargeHead * 3 / 2) << "bytes held per waiting head of " << kLargeHead;
    // Every byte a head without a key holds beyond its own room is on the budget: its
    // fields, their records and nothing twice.
    EXPECT_GE(gate.state().outsiders_account.in_use(), kConnections * (kLargeHead - server::kOwnAllowance));
    EXPECT_LE(gate.state().outsiders_account.in_use(), kConnections * kLargeHead * 21 / 20);
    held.clear();
    EXPECT_TRUE(comes_true([&] { return gate.state().outsiders_account.in_use() == 0; })) << "the budget comes back";
}

// The account is shared by every outsider: once withheld heads hold it, a large head is
// served by ending those that came first, no more of them than it needs, and an ordinary
// one needs none of it. A head is refused (431, and its connection closed) only when all
// the others together don't hold what it needs.
TEST(GateHeadMemory, AHeadThatFindsNoRoomEndsThoseThatCameFirstOrIsRefused) {
    // Room for three withheld heads, each held whole with its fields, but not for a fourth
    // while its read buffer grows to hold it.
    GateServer gate([](GateConfig& config) { config.account_size = 1280 * 1024; }, 1);
    const std::string head = withheld_body_head(kLargeHead);
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(waiting_for_body(gate.port(), head));
        ASSERT_TRUE(held.back()) << i;
    }
    held.push_back(waiting_for_body(gate.port(), head));
    ASSERT_TRUE(held.back()) << "the fourth was refused";
    // The first one is ended on its own thread, a moment after the fourth was taken.
    ASSERT_TRUE(ended_by_gate(*held[0])) << "the fourth was taken without ending the first";
    const auto ended = oldest_ended(held);
    ASSERT_TRUE(ended);
    EXPECT_GE(*ended, 1u);
    EXPECT_LE(*ended, 2u) << "more were ended than the fourth needed";
    EXPECT_LE(gate.state().outsiders_account.in_use(), gate.state().outsiders_account.total());
    const auto ordinary =
        roundtrip(gate.port(), get("/__corvane/health", "x-fill: " + std::string(6000, 'o') + "\r\n"));
    ASSERT_TRUE(ordinary);
    EXPECT_EQ(ordinary->status, 200);
    EXPECT_EQ(ended_pattern(held).substr(*ended), std::string(held.size() - *ended, '.')) << "ended for nothing";

    // An account smaller than the head: nobody can give it what it needs.
    GateServer small([](GateConfig& config) { config.account_size = 128 * 1024; }, 1);
    Client refused(small.port());
    ASSERT_TRUE(refused.send(head));
    const auto answer = refused.read_reply();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 431);
    EXPECT_EQ(answer->header("connection"), "close");
    EXPECT_TRUE(closes_within(refused.fd(), 5s));
    EXPECT_TRUE(comes_true([&] { return small.state().outsiders_account.in_use() == 0; })) << "the account comes back";
}

// A kept-alive connection waits for its next request without anything sized by the last:
// its head neither stays in memory nor holds part of the budget.
TEST(GateHeadMemory, AnIdleConnectionKeepsNothingOfItsLastHead) {
    GateServer gate;
    const std::string request = head_of_size(360 * 1024);
    {
        Client warm(gate.port());
        ASSERT_TRUE(warm.send(request));
        ASSERT_TRUE(warm.read_reply());
    }
    ASSERT_TRUE(comes_true([&] { return gate.state().outsiders_account.in_use() == 0; }));
    constexpr int kConnections = 16;
    std::vector<std::unique_ptr<Client>> idle;
    const std::size_t before = allocated_bytes();
    for (int i = 0; i < kConnections; ++i) {
        idle.push_back(std::make_unique<Client>(gate.port()));
        ASSERT_TRUE(idle.back()->send(request));
        const auto reply = idle.back()->read_reply();
        ASSERT_TRUE(reply) << i;
        EXPECT_EQ(reply->status, 200);
    }
    EXPECT_TRUE(comes_true([&] { return gate.state().outsiders_account.in_use() == 0; }))
        << "the idle connections hold the budget";
    EXPECT_TRUE(comes_true([&] { return allocated_bytes() < before + kConnections * 64 * 1024; }))
        << "bytes held per idle connection: " << (allocated_bytes() - before) / kConnections;
    for (auto& client : idle) {
        ASSERT_TRUE(client->send(get("/__corvane/health")));
        const auto reply = client->read_reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
    }
}

struct WaitingBodyCase {
    const char* what;
    std::string start;  // the head's first lines, without its end
    int told;           // the answer that shows the gate reads the head and waits for the body
    int tiny_fields;    // fields of a few bytes each, in place of one long filler field
};

void PrintTo(const WaitingBodyCase& c, std::ostream* out) { *out << c.what; }

class SmallHeadsWaitingForTheirBodies : public ::testing::TestWithParam<WaitingBodyCase> {};

// A head that holds less than the starting room is free of the budget, so what a
// connection holds while it waits for a body that never comes must be small on its own:
// nothing is set aside for the length the head announces, no read buffer is held while
// nothing arrives, and what a head of many short fields holds beyond its bytes counts.
TEST_P(SmallHeadsWaitingForTheirBodies, HoldLittleEachBeyondTheBudget) {
    const auto& c = GetParam();
    GateServer gate;
    std::string head = head_of_size(7 * 1024, c.start);
    if (c.tiny_fields > 0) {
        head = c.start;
        for (int i = 0; i < c.tiny_fields; ++i) head += "f" + std::to_string(i) + ": v\r\n";
        head += "\r\n";
    }
    const auto open = [&]() -> std::unique_ptr<Client> {
        auto client = std::make_unique<Client>(gate.port());
        if (!client->send(head)) return nullptr;
        const auto told = client->read_head();
        if (!told || told->status != c.told) return nullptr;
        return client;
    };
    ASSERT_TRUE(open()) << c.what;  // the gate's threads have warmed up
    constexpr int kConnections = 32;
    std::vector<std::unique_ptr<Client>> held;
    const std::size_t before = allocated_bytes();
    for (int i = 0; i < kConnections; ++i) {
        held.push_back(open());
        ASSERT_TRUE(held.back()) << c.what << ", " << i;
    }
    // Each holds the head's fields (7 KiB) and what serving it takes; a body buffer or a
    // read buffer would be 8 KiB or more on top.
    const auto unbudgeted = [&] {
        return allocated_bytes() - std::min(allocated_bytes(), gate.state().outsiders_account.in_use());
    };
    EXPECT_TRUE(comes_true([&] { return unbudgeted() < before + kConnections * 16 * 1024; }, 10s))
        << c.what << ": bytes held per connection beyond the budget: " << (unbudgeted() - before) / kConnections;
}

INSTANTIATE_TEST_SUITE_P(
    GateHeadMemory, SmallHeadsWaitingForTheirBodies,
    ::testing::Values(WaitingBodyCase{"a pairing request that announces 16,000 bytes",
                                      "POST /__corvane/pair HTTP/1.1\r\nhost: gate\r\nexpect: 100-continue\r\n"
                                      "content-length: 16000\r\n",
                                      100, 0},
                      WaitingBodyCase{"an unpaired request whose rest is read after its answer",
                                      "POST /api/x HTTP/1.1\r\nhost: gate\r\ncontent-length: 60000\r\n", 401, 0},
                      WaitingBodyCase{"a pairing request of 250 fields of a few bytes",
                                      "POST /__corvane/pair HTTP/1.1\r\nhost: gate\r\nexpect: 100-continue\r\n"
                                      "content-length: 16000\r\n",
                                      100, 250}),
    [](const auto& param) { return "case" + std::to_string(param.index); });

int status_of(const std::optional<testing::Reply>& reply) { return reply ? reply->status : 0; }

// Sends `bytes` of a head that never ends (more than a connection's own allowance) and
// holds the connection until the gate has charged all of it to the outsiders' account
// (`account_size` small): every byte of it, in the read buffer or parsed, beyond the
// allowance. A head that has arrived in part is charged less, and the next one would be
// sized from room that is not there. Nothing when the gate refused it.
std::unique_ptr<Client> never_ending(GateServer& gate, const std::string& bytes) {
    const std::size_t before = gate.state().outsiders_account.in_use();
    auto client = std::make_unique<Client>(gate.port());
    if (!client->send(bytes)) return nullptr;
    const std::size_t charge = bytes.size() - std::min(bytes.size(), server::kOwnAllowance);
    const bool settled = comes_true([&] {
        return answer_waiting(*client) ||
               gate.state().outsiders_account.in_use() >= before + std::max<std::size_t>(charge, 1);
    });
    if (!settled || answer_waiting(*client)) return nullptr;
    return client;
}

// A head of 7.5 KB that never ends.
std::unique_ptr<Client> never_ending_head(GateServer& gate) {
    std::string head = head_of_size(7500);
    head.resize(head.size() - 2);  // its end never comes
    return never_ending(gate, head);
}

// The outsiders' account filled to its last byte by heads that never end: 7.5 KB ones, and
// request lines that never end sized to what they leave (each is charged what it holds
// beyond the connection's own room, exactly: no field of it has been read, and it stays
// within the read buffer's starting room). Nothing when the gate
// refused one of them.
std::vector<std::unique_ptr<Client>> fill_outsiders_account(GateServer& gate) {
    const auto& account = gate.state().outsiders_account;
    const auto left = [&] { return account.total() - account.in_use(); };
    // Each filler is sized from what the account has left, so the account must first be
    // given back whatever earlier requests held (a pairing's connection ends a moment after
    // its answer): a charge that goes away later would leave room no filler took.
    if (!comes_true([&] { return account.in_use() == 0; })) {
        ADD_FAILURE() << "the outsiders' account never came back empty: " << account.in_use();
        return {};
    }
    // Each of the gate's workers has its part of the account, and newcomers go to them in
    // turn: the fillers come in rounds of one a worker, alike, so that every part fills.
    constexpr std::size_t kWorkers = GateServer::kWorkers;
    std::vector<std::unique_ptr<Client>> held;
    while (left() >= kWorkers * 7500) {
        for (std::size_t i = 0; i < kWorkers; ++i) {
            held.push_back(never_ending_head(gate));
            if (!held.back()) return {};
        }
    }
    while (left() > 0) {
        std::string line = "GET /__corvane/health?q=";
        line.resize(
            server::kOwnAllowance + std::min(left() / kWorkers, wire::kHeadBufferStart - 1 - server::kOwnAllowance),
            'q');
        for (std::size_t i = 0; i < kWorkers; ++i) {
            held.push_back(never_ending(gate, line));
            if (!held.back()) return {};
        }
    }
    return held;
}

struct PhoneHeadCase {
    const char* what;
    std::string target;
    std::string key_field;  // the field that carries the key, before the cookie
    bool charged_to_outsiders;
    int status;
};

void PrintTo(const PhoneHeadCase& c, std::ostream* out) { *out << c.what; }

class HeadsWhileOutsidersHoldTheBudget : public ::testing::TestWithParam<PhoneHeadCase> {};

// Outsiders' withheld heads can spend the whole account, but a head that carries a paired
// phone's key (in its query or in a field before the head outgrows its starting room) or
// the control key is charged to the phones' account: it is served and ends none of them.
// Any other long head is an outsider's: it is taken by ending the outsiders that came
// first, and answered as a keyless request is.
TEST_P(HeadsWhileOutsidersHoldTheBudget, AreChargedToThePhonesAccountWhenTheyCarryAKey) {
    const auto& c = GetParam();
    GateServer gate([](GateConfig& config) { config.account_size = 64 * 1024; }, 1);
    const auto key = gate.pair_phone().first;
    const auto held = fill_outsiders_account(gate);
    ASSERT_FALSE(held.empty());
    ASSERT_EQ(ended_pattern(held), std::string(held.size(), '.'));

    std::string field = c.key_field;
    if (const auto at = field.find("KEY"); at != std::string::npos) field.replace(at, 3, key);
    std::string target = c.target;
    if (const auto at = target.find("KEY"); at != std::string::npos) target.replace(at, 3, key);
    const auto reply = roundtrip(gate.port(), get(target, field + "cookie: " + std::string(9000, 'c') + "\r\n"));
    ASSERT_TRUE(reply) << c.what;
    EXPECT_EQ(reply->status, c.status) << c.what;
    if (c.charged_to_outsiders) {
        EXPECT_TRUE(ended_by_gate(*held[0])) << c.what;
        EXPECT_TRUE(oldest_ended(held)) << c.what;
    } else {
        EXPECT_EQ(ended_pattern(held), std::string(held.size(), '.')) << c.what;
    }
}

INSTANTIATE_TEST_SUITE_P(
    GateHeadMemory, HeadsWhileOutsidersHoldTheBudget,
    ::testing::Values(PhoneHeadCase{"the key as a bearer", "/__screen", "authorization: Bearer KEY\r\n", false, 200},
                      PhoneHeadCase{"the key in the query", "/__screen?token=KEY", "", false, 200},
                      PhoneHeadCase{"the key in x-corvane-key", "/__screen", "x-corvane-key: KEY\r\n", false, 200},
                      PhoneHeadCase{"a key no phone has", "/__screen", "authorization: Bearer cvn_unknown\r\n", true,
                                    401},
                      PhoneHeadCase{"no key", "/__screen", "", true, 401},
                      PhoneHeadCase{"the key first in a query of 9 KB",
                                    "/__screen?token=KEY&q=" + std::string(9000, 'q'), "", false, 200},
                      PhoneHeadCase{"the key after 9 KB of query",
                                    "/__screen?q=" + std::string(9000, 'q') + "&token=KEY", "", true, 200},
                      PhoneHeadCase{"the control key", "/__corvane/control/status",
                                    std::string("x-corvane-control: ") + GateServer::kControlKey + "\r\n", false, 200}),
    [](const auto& param) { return "case" + std::to_string(param.index); });

struct WithheldBodyCase {
    const char* what;
    std::string framing;  // the field that frames the body
    std::string sent;     // what is sent of the body: all of it but the last byte
};

void PrintTo(const WithheldBodyCase& c, std::ostream* out) { *out << c.what; }

class PairingBodiesWithheldAtTheirLastByte : public ::testing::TestWithParam<WithheldBodyCase> {};

// A pairing request reads its body before it can check the code, so anyone can make the
// gate hold one. What a connection without a key holds while its body arrives (the head,
// its fields' records, the body so far, an unfinished line) is charged to the outsiders'
// account: once that is full, the next ends those that came first, so the account never
// holds more than its total; a phone's request, the control API and an outsider's long
// head are still served, and what was held comes back as they go.
TEST_P(PairingBodiesWithheldAtTheirLastByte, AreChargedToTheOutsidersAccount) {
    const auto& c = GetParam();
    std::string head = "POST /__corvane/pair HTTP/1.1\r\nhost: gate\r\n" + c.framing;
    for (int i = 0; i < 85; ++i) head += "f" + std::to_string(i) + ": v\r\n";
    head += "\r\n";
    // What one such connection is charged while it waits for its last byte: the account
    // takes three and leaves room for a fourth's head (some 15 KiB) but not its body.
    std::size_t each = 0;
    {
        GateServer probe;
        Client client(probe.port());
        ASSERT_TRUE(client.send(head + c.sent)) << c.what;
        ASSERT_TRUE(comes_true(
            [&] { return client.gate_took_everything() && probe.state().outsiders_account.in_use() >= c.sent.size(); },
            20s))
            << c.what;
        each = probe.state().outsiders_account.in_use();
    }
    const std::size_t kBudget = 4 * each - 2048;
    FakeEngine engine;
    GateServer gate(
        [&](GateConfig& config) {
            config.account_size = kBudget;
            config.engine_port = engine.port();
        },
        1);
    const auto key = gate.pair_phone().first;

    std::vector<std::unique_ptr<Client>> held;
    while (held.size() < 8) {
        held.push_back(std::make_unique<Client>(gate.port()));
        ASSERT_TRUE(held.back()->send(head + c.sent)) << c.what;
        ASSERT_TRUE(comes_true([&] { return held.back()->gate_took_everything(); }, 20s))
            << c.what << ": not taken, " << held.size() << " held";
        EXPECT_TRUE(still_waiting(*held.back())) << c.what << ": the newest was refused";
        EXPECT_LE(gate.state().outsiders_account.in_use(), kBudget) << c.what;
    }
    // Those chosen end on their own threads, a moment after the newest was taken.
    EXPECT_TRUE(ended_by_gate(*held[3])) << c.what << ": the account held more than three";
    const auto ended = oldest_ended(held);
    ASSERT_TRUE(ended) << c.what;
    EXPECT_GE(*ended, 4u) << c.what << ": the account held more than three";
    EXPECT_LE(*ended, 6u) << c.what;
    // The newest one's last bytes are charged a moment after the gate has taken them.
    EXPECT_TRUE(comes_true([&] { return gate.state().outsiders_account.in_use() >= 3 * c.sent.size(); }, 20s))
        << c.what << ": the newest three are held, " << gate.state().outsiders_account.in_use();

    const auto outsider =
        roundtrip(gate.port(), get("/__corvane/health", "x-fill: " + std::string(20000, 'o') + "\r\n"));
    ASSERT_TRUE(outsider) << c.what;
    EXPECT_EQ(outsider->status, 200) << c.what;
    const auto phone = roundtrip(gate.port(), with_body("POST", "/api/files", bearer(key), std::string(20000, 'p')));
    ASSERT_TRUE(phone) << c.what;
    EXPECT_EQ(phone->status, 200) << c.what;
    const auto control = gate.control("GET", "status");
    ASSERT_TRUE(control) << c.what;
    EXPECT_EQ(control->status, 200) << c.what;

    held.clear();
    EXPECT_TRUE(comes_true([&] { return gate.state().outsiders_account.in_use() == 0; }))
        << c.what << ": the account comes back";
}

INSTANTIATE_TEST_SUITE_P(
    GateHeadMemory, PairingBodiesWithheldAtTheirLastByte,
    ::testing::Values(WithheldBodyCase{"16,383 of 16,384 bytes", "content-length: 16384\r\n", std::string(16383, '{')},
                      WithheldBodyCase{"a chunk of 16,383 bytes, then a chunk-size line of 8,100 that never ends",
                                       "transfer-encoding: chunked\r\n",
                                       "3fff\r\n" + std::string(16383, '{') + "\r\n1;" + std::string(8098, 'e')}),
    [](const auto& param) { return "case" + std::to_string(param.index); });

// A connection that sends one byte and waits holds one byte, not the read buffer's room:
// thousands of them would otherwise fill the outsiders' account for nothing.
TEST(GateHeadMemory, AWaitingHeadIsChargedWhatItHolds) {
    GateServer gate([](GateConfig& config) { config.account_size = 64 * 1024; });
    std::vector<std::unique_ptr<Client>> waiting;
    for (int i = 0; i < 32; ++i) {
        waiting.push_back(std::make_unique<Client>(gate.port()));
        ASSERT_TRUE(waiting.back()->send("G")) << i;
    }
    for (const auto& client : waiting) {
        ASSERT_TRUE(comes_true([&] { return client->gate_took_everything(); }));
    }
    const auto health = roundtrip(gate.port(), get("/__corvane/health"));
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_TRUE(comes_true([&] { return gate.state().outsiders_account.in_use() == 0; }))
        << "one-byte heads hold the outsiders' account: " << gate.state().outsiders_account.in_use();
    for (std::size_t i = 0; i < waiting.size(); ++i) EXPECT_FALSE(answer_waiting(*waiting[i])) << i;
}

// A long head that trickles in a byte at a time costs the gate what it costs when it comes
// whole: while it waits its read buffer keeps the room it grew to, rather than giving it
// back and growing again, which copied the whole head twice for every byte.
TEST(GateHeadMemory, ALongHeadTricklingInIsNotCopiedForEveryByte) {
    if (!testkit::large_blocks_taken()) GTEST_SKIP() << "large blocks are counted only under the sanitizer";
    GateServer gate;
    std::string head = head_of_size(20000);
    constexpr std::size_t kTrickled = 64;
    const std::string rest = head.substr(head.size() - kTrickled);
    head.resize(head.size() - kTrickled);
    Client client(gate.port());
    ASSERT_TRUE(client.send(head));
    ASSERT_TRUE(comes_true([&] { return client.gate_took_everything(); }));
    const std::size_t before = *testkit::large_blocks_taken();
    for (std::size_t i = 0; i + 1 < rest.size(); ++i) {
        ASSERT_TRUE(client.send(rest.substr(i, 1)));
        ASSERT_TRUE(comes_true([&] { return client.gate_took_everything(); })) << i;
    }
    const std::size_t taken = *testkit::large_blocks_taken() - before;
    ASSERT_TRUE(client.send(rest.substr(rest.size() - 1)));
    const auto reply = client.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    // At most a growth or two of the buffer; a copy per byte took 63 times the head and more.
    EXPECT_LT(taken, 4 * head.size()) << "bytes taken in large blocks while " << kTrickled - 1 << " bytes trickled in";
}

// The ids of the pairings that wait for the person's answer now.
std::set<std::string> pending_ids(GateServer& gate) {
    std::set<std::string> ids;
    const auto status = json_util::parse(gate.control("GET", "status").value().body);
    for (const auto& pending : status.value().at("pending")) ids.insert(pending.at("id").get<std::string>());
    return ids;
}

// A pairing with a fresh code, whose request `send` writes on the phone's connection; the
// person allows it as soon as it waits (its own request, not one that waited before).
// Answers the status the phone gets.
int allowed_pairing(GateServer& gate, const std::function<void(Client&, const std::string& code)>& send) {
    const auto made = gate.control("POST", "code");
    if (!made || made->status != 200) return 0;
    const auto code = json_util::parse(made->body).value().at("code").get<std::string>();
    const auto before = pending_ids(gate);
    Client phone(gate.port());
    send(phone, code);
    std::string id;
    const bool asked = comes_true([&] {
        if (answer_waiting(phone)) return true;
        for (const auto& pending : pending_ids(gate)) {
            if (!before.contains(pending)) id = pending;
        }
        return !id.empty();
    });
    if (asked && !id.empty()) gate.control("POST", "pairing/" + id, R"({"allow":true})");
    return status_of(phone.read_reply());
}

// A head sent in two pieces, the second once the gate has taken the first; its status.
int split_head_status(GateServer& gate, const std::string& first, const std::string& second) {
    Client phone(gate.port());
    phone.send(first);
    if (!comes_true([&] { return phone.gate_took_everything(); })) return 0;
    phone.send(second);
    return status_of(phone.read_reply());
}

struct SmallRequestCase {
    const char* what;
    // Sends the request on the gate whose outsiders' account is full (`key`: a paired
    // phone's); answers its status.
    std::function<int(GateServer& gate, const std::string& key)> status;
    int expected;
};

void PrintTo(const SmallRequestCase& c, std::ostream* out) { *out << c.what; }

class SmallRequestsWhileOutsidersHoldTheAccount : public ::testing::TestWithParam<SmallRequestCase> {};

// Outsiders who send real bytes can fill their whole account, but each connection holds a
// room of its own that no account charges, sized from what real phones send through the
// tunnel: such a request is served, with or without a key, however its head arrives, and
// nobody is ended for it.
TEST_P(SmallRequestsWhileOutsidersHoldTheAccount, AreServed) {
    const auto& c = GetParam();
    GateServer gate([](GateConfig& config) { config.account_size = 64 * 1024; });
    const auto key = gate.pair_phone().first;
    const auto held = fill_outsiders_account(gate);
    ASSERT_FALSE(held.empty()) << c.what << ": the gate refused a head before its account was full";
    ASSERT_EQ(gate.state().outsiders_account.in_use(), gate.state().outsiders_account.total()) << c.what;
    EXPECT_EQ(c.status(gate, key), c.expected) << c.what;
    for (std::size_t i = 0; i < held.size(); ++i) EXPECT_TRUE(still_waiting(*held[i])) << c.what << ", " << i;
}

INSTANTIATE_TEST_SUITE_P(
    GateHeadMemory, SmallRequestsWhileOutsidersHoldTheAccount,
    ::testing::Values(
        SmallRequestCase{"a health check of 46 bytes",
                         [](GateServer& gate, const std::string&) {
                             return status_of(
                                 roundtrip(gate.port(), "GET /__corvane/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
                         },
                         200},
        SmallRequestCase{"a pairing with its code, allowed",
                         [](GateServer& gate, const std::string&) {
                             return allowed_pairing(gate, [](Client& phone, const std::string& code) {
                                 phone.send(with_body("POST", "/__corvane/pair", "",
                                                      R"({"code":")" + code + R"(","name":"Second phone"})"));
                             });
                         },
                         200},
        SmallRequestCase{"a paired phone's head in two pieces, its key in the second",
                         [](GateServer& gate, const std::string& key) {
                             return split_head_status(gate, "GET /__screen HTTP/1.1\r\nhost: gate\r\n",
                                                      "authorization: Bearer " + key + "\r\n\r\n");
                         },
                         200},
        SmallRequestCase{"a phone browser's pairing request through the tunnel, whole",
                         [](GateServer& gate, const std::string&) {
                             return allowed_pairing(gate, [](Client& phone, const std::string& code) {
                                 phone.send(testing::browser_pairing_request(code).whole());
                             });
                         },
                         200},
        SmallRequestCase{"a phone browser's pairing request through the tunnel, its body apart",
                         [](GateServer& gate, const std::string&) {
                             return allowed_pairing(gate, [](Client& phone, const std::string& code) {
                                 const auto request = testing::browser_pairing_request(code);
                                 phone.send(request.head);
                                 if (!comes_true([&] { return phone.gate_took_everything(); })) return;
                                 phone.send(request.body);
                             });
                         },
                         200},
        SmallRequestCase{"a paired phone's head through the tunnel with its cookies, split before its key",
                         [](GateServer& gate, const std::string& key) {
                             const auto head = testing::phone_request_head("/__screen", key);
                             return split_head_status(gate, head.before_key, head.key_and_end);
                         },
                         200}),
    [](const auto& param) { return "case" + std::to_string(param.index); });

// Opens a keyless connection for each of `sends` (an empty one sends nothing), in order,
// and waits until the gate has taken every byte sent and counts them all open: the order
// in which it admitted them is the order of opening. Nothing when it ended one meanwhile.
std::vector<std::unique_ptr<Client>> open_in_order(GateServer& gate, const std::vector<std::string>& sends) {
    const std::size_t before = gate.state().connections->open();
    std::vector<std::unique_ptr<Client>> clients;
    for (const auto& bytes : sends) {
        clients.push_back(std::make_unique<Client>(gate.port()));
        if (!bytes.empty() && !clients.back()->send(bytes)) return {};
    }
    const bool held = comes_true([&] {
        if (gate.state().connections->open() != before + sends.size()) return false;
        return std::ranges::all_of(clients, [](const auto& client) { return client->gate_took_everything(); });
    });
    if (!held || !std::ranges::all_of(clients, [](const auto& client) { return still_waiting(*client); })) return {};
    return clients;
}

constexpr std::string_view kPartialHead = "GET /__corvane/health HTTP/1.1\r\nhost: gate\r\n";
// A pairing request whose body never comes: the pairing route waits for it.
constexpr std::string_view kStalledPairing =
    "POST /__corvane/pair HTTP/1.1\r\nhost: gate\r\ncontent-length: 100\r\n\r\n";

// A paired phone's connection kept alive after its request, and a phone browser's pairing
// with its code waiting for the person's consent: the person's own.
struct PersonsOwn {
    std::string key;
    std::unique_ptr<Client> phone;
    std::unique_ptr<Client> pairing;
    std::string pending_id;
};

PersonsOwn persons_own(GateServer& gate) {
    PersonsOwn own;
    own.key = gate.pair_phone().first;
    own.phone = std::make_unique<Client>(gate.port());
    EXPECT_TRUE(own.phone->send(get("/__screen", bearer(own.key))));
    EXPECT_EQ(status_of(own.phone->read_reply()), 200);
    const auto made = gate.control("POST", "code");
    const auto code = json_util::parse(made.value().body).value().at("code").get<std::string>();
    own.pairing = std::make_unique<Client>(gate.port());
    EXPECT_TRUE(own.pairing->send(testing::browser_pairing_request(code).whole()));
    testkit::wait_until(
        [&] {
            const auto ids = pending_ids(gate);
            if (!ids.empty()) own.pending_id = *ids.begin();
            return !ids.empty();
        },
        "the pairing to wait for consent");
    // The control API's own connections have ended: only the phone's and the pairing's are open.
    testkit::wait_until([&] { return gate.state().connections->open() == 2; }, "only the person's own to be open");
    return own;
}

constexpr std::size_t kSmallLimit = 32;

// At its own connection limit the gate makes room for every newcomer by ending keyless
// connections in the order they came, whatever each has sent: nothing, part of a head, or
// a head whose body never comes. The person's own are never ended for them: a paired
// phone's idle connection is ended only once nothing keyless is left, a pairing that waits
// for the person's consent never.
TEST(GateConnectionLimit, NewcomersEndTheKeylessInTheOrderTheyCameWhateverTheySent) {
    GateServer gate([](GateConfig& config) { config.connection_limit = kSmallLimit; }, 1);
    auto own = persons_own(gate);
    std::vector<std::string> sends;
    while (sends.size() < kSmallLimit - 2) {
        const std::string_view kinds[] = {"", kPartialHead, kStalledPairing};
        sends.emplace_back(kinds[sends.size() % 3]);
    }
    const auto keyless = open_in_order(gate, sends);
    ASSERT_EQ(keyless.size(), sends.size());
    ASSERT_EQ(gate.state().connections->open(), kSmallLimit);

    // Each newcomer is served: the first that came make room, in turn.
    EXPECT_EQ(status_of(roundtrip(gate.port(), get("/__corvane/health"))), 200);
    EXPECT_TRUE(ended_by_gate(*keyless[0]));
    const auto status = gate.control("GET", "status");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 200);
    EXPECT_EQ(status_of(roundtrip(gate.port(), get("/__screen", bearer(own.key)))), 200);
    EXPECT_EQ(allowed_pairing(gate,
                              [](Client& second, const std::string& second_code) {
                                  second.send(testing::browser_pairing_request(second_code, "Second").whole());
                              }),
              200);
    const auto ended = oldest_ended(keyless);
    ASSERT_TRUE(ended);
    EXPECT_LT(*ended, keyless.size()) << "more were ended than there were newcomers";

    // Newcomers that send part of a head end everything keyless in turn, then each other,
    // never the phone's connection nor the pairing that waits for its consent.
    std::vector<std::unique_ptr<Client>> later;
    for (std::size_t i = 0; i < 2 * kSmallLimit; ++i) {
        later.push_back(std::make_unique<Client>(gate.port()));
        ASSERT_TRUE(later.back()->send(std::string(kPartialHead))) << i;
        ASSERT_TRUE(comes_true([&] { return later.back()->gate_took_everything(); })) << i;
    }
    for (std::size_t i = 0; i < keyless.size(); ++i) EXPECT_TRUE(ended_by_gate(*keyless[i])) << i;
    EXPECT_TRUE(ended_by_gate(*later[0])) << "the first newcomer, once the older ones had gone";
    EXPECT_TRUE(still_waiting(*later.back()));
    EXPECT_TRUE(still_waiting(*own.phone));
    EXPECT_TRUE(still_waiting(*own.pairing));
    ASSERT_TRUE(gate.control("POST", "pairing/" + own.pending_id, R"({"allow":true})"));
    EXPECT_EQ(status_of(own.pairing->read_reply()), 200);
    ASSERT_TRUE(own.phone->send(get("/__screen", bearer(own.key))));
    EXPECT_EQ(status_of(own.phone->read_reply()), 200);
}

// One byte buys no precedence: a newcomer that has sent nothing yet (a client between its
// connect and its first write: a pool, a proxy, the tunnel's end, a phone on a slow link)
// is safe until the limit's worth of newcomers have come after it, however much of a head
// each of the others has sent.
TEST(GateConnectionLimit, ANewcomerThatWritesLateIsServedWhileOthersSendPartsOfHeads) {
    constexpr std::size_t kLimit = 16;
    GateServer gate([](GateConfig& config) { config.connection_limit = kLimit; });
    const auto slow = open_in_order(gate, std::vector<std::string>(kLimit, std::string(kPartialHead)));
    ASSERT_EQ(slow.size(), kLimit);
    Client late(gate.port());
    testkit::wait_until([&] { return !still_waiting(*slow[0]); },
                        "the first slow head to be ended for the late writer");
    std::vector<std::unique_ptr<Client>> after;
    for (std::size_t i = 0; i + 2 < kLimit; ++i) {
        after.push_back(std::make_unique<Client>(gate.port()));
        ASSERT_TRUE(after.back()->send(std::string(kPartialHead))) << i;
        ASSERT_TRUE(comes_true([&] { return after.back()->gate_took_everything(); })) << i;
    }
    EXPECT_TRUE(still_waiting(late)) << "ended by one of the " << after.size() << " that came after it";
    ASSERT_TRUE(late.send(get("/__corvane/health")));
    EXPECT_EQ(status_of(late.read_reply()), 200);
}

struct FillCase {
    const char* what;
    // What each outsider sends, on a connection it keeps open and never reads.
    std::string sends;
};

void PrintTo(const FillCase& c, std::ostream* out) { *out << c.what; }

class WhenOutsidersFillEveryPlace : public ::testing::TestWithParam<FillCase> {};

// Whatever outsiders do with every place the gate has, none of it holds a place against a
// newcomer: health, the control API, a paired phone's new connection and a phone's pairing
// with its code are all served.
TEST_P(WhenOutsidersFillEveryPlace, ThePersonsRequestsAreServed) {
    const auto& c = GetParam();
    constexpr std::size_t kLimit = 16;
    GateServer gate([](GateConfig& config) { config.connection_limit = kLimit; });
    const auto key = gate.pair_phone().first;
    testkit::wait_until([&] { return gate.state().connections->open() == 0; }, "the pairing's connections to end");
    std::vector<std::unique_ptr<Client>> outsiders;
    for (std::size_t i = 0; i < kLimit; ++i) {
        outsiders.push_back(std::make_unique<Client>(gate.port()));
        ASSERT_TRUE(outsiders.back()->send(c.sends)) << c.what;
    }
    testkit::wait_until(
        [&] {
            return gate.state().connections->open() == kLimit &&
                   std::ranges::all_of(outsiders, [](const auto& one) { return one->gate_took_everything(); });
        },
        "every place to be taken");
    EXPECT_EQ(status_of(roundtrip(gate.port(), get("/__corvane/health"))), 200) << c.what;
    EXPECT_EQ(status_of(gate.control("GET", "status")), 200) << c.what;
    EXPECT_EQ(status_of(roundtrip(gate.port(), get("/__screen", bearer(key)))), 200) << c.what;
    EXPECT_EQ(allowed_pairing(gate,
                              [](Client& phone, const std::string& code) {
                                  phone.send(testing::browser_pairing_request(code, "Another").whole());
                              }),
              200)
        << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    GateConnectionLimit, WhenOutsidersFillEveryPlace,
    ::testing::Values(FillCase{"nothing", ""}, FillCase{"part of a head", std::string(kPartialHead)},
                      FillCase{"a pairing request whose body never comes", std::string(kStalledPairing)},
                      FillCase{"a health check whose promised body never comes",
                               "GET /__corvane/health HTTP/1.1\r\nhost: gate\r\ncontent-length: 100\r\n\r\n"},
                      FillCase{"a request the gate refuses, their side kept open",
                               "GET /__corvane/health HTTP/1.1\r\nhost: a\r\nhost: b\r\n\r\n"}),
    [](const auto& param) { return "case" + std::to_string(param.index); });

struct SpentCase {
    const char* what;
    // Opens a connection that has had its answer and can lose no request any more.
    std::function<std::unique_ptr<Client>(GateServer&)> open;
};

void PrintTo(const SpentCase& c, std::ostream* out) { *out << c.what; }

class WhatCanLoseNoRequest : public ::testing::TestWithParam<SpentCase> {};

// A connection that has had its last word, or its answer, holds nothing of a request: it
// goes before every keyless connection that can still lose one, however new.
TEST_P(WhatCanLoseNoRequest, IsEndedBeforeAnyKeylessConnection) {
    const auto& c = GetParam();
    constexpr std::size_t kLimit = 8;
    GateServer gate([](GateConfig& config) { config.connection_limit = kLimit; });
    const auto older = open_in_order(gate, std::vector<std::string>(kLimit / 2, ""));
    ASSERT_EQ(older.size(), kLimit / 2);
    std::vector<std::unique_ptr<Client>> spent;
    while (spent.size() < kLimit / 2) {
        spent.push_back(c.open(gate));
        ASSERT_TRUE(spent.back()) << c.what;
    }
    testkit::wait_until([&] { return gate.state().connections->open() == kLimit; }, "the gate to be at its limit");
    EXPECT_EQ(status_of(roundtrip(gate.port(), get("/__corvane/health"))), 200) << c.what;
    for (std::size_t i = 0; i < older.size(); ++i) EXPECT_TRUE(still_waiting(*older[i])) << c.what << ", " << i;
}

INSTANTIATE_TEST_SUITE_P(
    GateConnectionLimit, WhatCanLoseNoRequest,
    ::testing::Values(SpentCase{"a refusal lingering while its peer keeps its side open",
                                [](GateServer& gate) {
                                    auto client = std::make_unique<Client>(gate.port());
                                    client->send("GET /__corvane/health HTTP/1.1\r\nhost: a\r\nhost: b\r\n\r\n");
                                    return status_of(client->read_reply()) == 400 ? std::move(client) : nullptr;
                                }},
                      SpentCase{"an answered health check whose promised body never comes",
                                [](GateServer& gate) {
                                    auto client = std::make_unique<Client>(gate.port());
                                    client->send(
                                        "GET /__corvane/health HTTP/1.1\r\nhost: gate\r\ncontent-length: 100\r\n\r\n");
                                    return status_of(client->read_reply()) == 200 ? std::move(client) : nullptr;
                                }},
                      SpentCase{"a keyless connection idle after its answer",
                                [](GateServer& gate) {
                                    auto client = std::make_unique<Client>(gate.port());
                                    client->send(get("/__corvane/health"));
                                    return status_of(client->read_reply()) == 200 ? std::move(client) : nullptr;
                                }}),
    [](const auto& param) { return "case" + std::to_string(param.index); });

// The person's own connections between requests (a paired phone's kept alive, the
// desktop's) are ended last, once nothing keyless is left, so that health and the control
// API (the person's way to remove a phone) always get in; only a newcomer that finds
// everyone kept (a keyed request being served, a pairing waiting for consent, a tunnel)
// is turned away.
TEST(GateConnectionLimit, KeyedConnectionsBetweenRequestsGoLastAndOnlyTheKeptTurnANewcomerAway) {
    constexpr std::size_t kLimit = 4;
    // An engine that answers nothing until the gate lets go of the request.
    FakeEngine engine([](const FakeEngine::Seen&, int fd) {
        char byte;
        while (::recv(fd, &byte, 1, 0) > 0) {}
        return false;
    });
    GateServer gate([&](GateConfig& config) {
        engine_at(engine)(config);
        config.connection_limit = kLimit;
    });
    const auto key = gate.pair_phone().first;
    std::vector<std::unique_ptr<Client>> phones;
    for (std::size_t i = 0; i < kLimit; ++i) {
        phones.push_back(std::make_unique<Client>(gate.port()));
        ASSERT_TRUE(phones.back()->send(get("/__screen", bearer(key))));
        ASSERT_EQ(status_of(phones.back()->read_reply()), 200) << i;
        // Idle in the gate's eyes, behind the one before it, before the next comes.
        testkit::wait_until([&] { return gate.state().connections->endable() == i + 1; },
                            "the phone's connection to idle");
    }
    EXPECT_EQ(status_of(gate.control("GET", "status")), 200);
    EXPECT_TRUE(ended_by_gate(*phones[0])) << "the phone's connection idle longest";
    for (std::size_t i = 1; i < phones.size(); ++i) EXPECT_TRUE(still_waiting(*phones[i])) << i;
    phones.clear();
    testkit::wait_until([&] { return gate.state().connections->open() == 0; }, "the phone's connections to end");

    // A keyed request being served is never ended: with nothing else, a newcomer is closed.
    std::vector<std::unique_ptr<Client>> served;
    for (std::size_t i = 0; i < kLimit; ++i) {
        served.push_back(std::make_unique<Client>(gate.port()));
        ASSERT_TRUE(served.back()->send(get("/api/slow", bearer(key))));
    }
    testkit::wait_until([&] { return engine.seen().size() == kLimit; }, "the engine to have every request");
    testkit::wait_until([&] { return gate.state().connections->open() == kLimit; }, "only those served to be open");
    Client turned_away(gate.port());
    EXPECT_TRUE(ended_by_gate(turned_away));
    for (const auto& one : served) EXPECT_TRUE(still_waiting(*one));
}

struct UpgradeCase {
    const char* what;
    // A phone's upgraded connection through the gate; nothing when it was not upgraded.
    std::function<std::unique_ptr<Client>(const GateServer&, const std::string& key)> open;
};

void PrintTo(const UpgradeCase& c, std::ostream* out) { *out << c.what; }

class UpgradedConnections : public ::testing::TestWithParam<UpgradeCase> {};

// A tunnel or a screen bridge is never ended to make room while it lives, and gives its
// place back the moment it ends, though the registry keeps it until the phone's next one:
// a phone's ended tunnels never crowd out a newcomer.
TEST_P(UpgradedConnections, GiveTheirPlaceBackWhenTheyEnd) {
    const auto& c = GetParam();
    constexpr std::size_t kLimit = 6;
    FakeEngine engine(testing::echo_upgrades);
    GateServer gate([&](GateConfig& config) {
        engine_at(engine)(config);
        config.connection_limit = kLimit;
    });
    const auto key = gate.pair_phone().first;
    std::vector<std::unique_ptr<Client>> upgraded;
    while (upgraded.size() < kLimit) {
        upgraded.push_back(c.open(gate, key));
        ASSERT_TRUE(upgraded.back()) << c.what << ", " << upgraded.size();
    }
    upgraded.clear();
    testkit::wait_until([&] { return gate.state().connections->open() == 0; }, "every place to come back");
    EXPECT_EQ(status_of(roundtrip(gate.port(), get("/__corvane/health"))), 200) << c.what;
    EXPECT_EQ(status_of(gate.control("GET", "status")), 200) << c.what;
    EXPECT_TRUE(c.open(gate, key)) << c.what << ": the phone's next";
}

INSTANTIATE_TEST_SUITE_P(
    GateConnectionLimit, UpgradedConnections,
    ::testing::Values(UpgradeCase{"a tunnel to the engine", testing::open_tunnel},
                      UpgradeCase{"a screen bridge that finds no screen",
                                  [](const GateServer& gate, const std::string& key) -> std::unique_ptr<Client> {
                                      auto client = std::make_unique<Client>(gate.port());
                                      client->send(get("/__screen/websockify",
                                                       bearer(key) + "connection: Upgrade\r\nupgrade: websocket\r\n"
                                                                     "sec-websocket-version: 13\r\n"
                                                                     "sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                                                     "sec-websocket-protocol: binary\r\n"));
                                      const auto head = client->read_reply();
                                      if (!head || head->status != 101) return nullptr;
                                      return client;
                                  }}),
    [](const auto& param) { return "case" + std::to_string(param.index); });

// Removing a phone cuts every connection that carried its key, its kept-alive ones as its
// tunnels; the desktop's own are untouched.
TEST(GateConnectionLimit, ARemovedPhonesConnectionsAreCutWithItsTunnels) {
    FakeEngine engine(testing::echo_upgrades);
    GateServer gate(engine_at(engine));
    const auto [key, id] = gate.pair_phone();
    const auto other = gate.pair_phone("Other phone").first;
    Client idle(gate.port());
    ASSERT_TRUE(idle.send(get("/__screen", bearer(key))));
    ASSERT_EQ(status_of(idle.read_reply()), 200);
    Client others(gate.port());
    ASSERT_TRUE(others.send(get("/__screen", bearer(other))));
    ASSERT_EQ(status_of(others.read_reply()), 200);
    const auto tunnel = testing::open_tunnel(gate, key);
    ASSERT_TRUE(tunnel);
    EXPECT_EQ(status_of(gate.control("DELETE", "phones/" + id)), 204);
    EXPECT_TRUE(ended_by_gate(idle));
    EXPECT_TRUE(ended_by_gate(*tunnel));
    EXPECT_TRUE(still_waiting(others));
}

// When outsiders' heads that never end hold the whole account, a head that needs memory
// there is served once others are ended, in the order they came, and no more of them
// than it needs; what the account counts never passes it.
TEST(GateHeadMemory, MemoryIsMadeOnTheOutsidersAccountByEndingOthersInTheOrderTheyCame) {
    GateServer gate([](GateConfig& config) { config.account_size = 64 * 1024; }, 1);
    const auto held = fill_outsiders_account(gate);
    ASSERT_FALSE(held.empty());
    ASSERT_EQ(gate.state().outsiders_account.in_use(), gate.state().outsiders_account.total());
    const auto large = roundtrip(gate.port(), head_of_size(20000));
    ASSERT_TRUE(large);
    EXPECT_EQ(large->status, 200);
    EXPECT_LE(gate.state().outsiders_account.in_use(), gate.state().outsiders_account.total());
    EXPECT_TRUE(ended_by_gate(*held[0]));
    const auto ended = oldest_ended(held);
    ASSERT_TRUE(ended);
    // The head is charged the room it grows to (32 KiB) and its fields' records beyond its
    // own allowance; each head that never ends gave back what it held beyond its own.
    const std::size_t needed = 32 * 1024 + 2 * kFieldCost - server::kOwnAllowance;
    EXPECT_LE(*ended, needed / (7500 - server::kOwnAllowance) + 1)
        << "more were ended than the head needed, of " << held.size();
}

struct RefusedHeadCase {
    const char* what;
    std::string head;
};

void PrintTo(const RefusedHeadCase& c, std::ostream* out) { *out << c.what; }

class RefusedHeads : public ::testing::TestWithParam<RefusedHeadCase> {};

// A head the gate refuses is answered, and the connection lingers a little to let the peer
// read the answer; meanwhile it holds nothing of what it was sent (its fields, its read
// buffer) nor a buffer of its own to drain into: no more than a connection's fixed cost.
TEST_P(RefusedHeads, LetGoOfWhatTheyHeldBeforeTheirAnswer) {
    const auto& c = GetParam();
    GateServer gate;
    ASSERT_EQ(status_of(roundtrip(gate.port(), c.head)), 431) << c.what;  // the threads have warmed up
    constexpr int kConnections = 16;
    std::vector<std::unique_ptr<Client>> refused;
    for (int i = 0; i < kConnections; ++i) refused.push_back(std::make_unique<Client>(gate.port()));
    const std::size_t before = allocated_bytes();
    for (auto& client : refused) ASSERT_TRUE(client->send(c.head)) << c.what;
    for (auto& client : refused) {
        const auto answer = client->read_reply();
        ASSERT_TRUE(answer) << c.what;
        EXPECT_EQ(answer->status, 431) << c.what;
    }
    // The peers keep their side open: each connection lingers now.
    const std::size_t lingering = allocated_bytes();
    const std::size_t each = lingering > before ? (lingering - before) / kConnections : 0;
    EXPECT_LT(each, 16 * 1024u) << c.what << ": bytes held per lingering refusal";
}

INSTANTIATE_TEST_SUITE_P(GateHeadMemory, RefusedHeads,
                         ::testing::Values(RefusedHeadCase{"a head of 257 fields",
                                                           [] {
                                                               std::string fields;
                                                               for (int i = 1; i <= kFieldLimit; ++i) {
                                                                   fields += "x" + std::to_string(i) + ": v\r\n";
                                                               }
                                                               return get("/__corvane/health", fields);
                                                           }()},
                                           RefusedHeadCase{"a head over the limit",
                                                           head_of_size(wire::kHeadLimit + 1)}),
                         [](const auto& param) { return "case" + std::to_string(param.index); });

struct EndingCase {
    const char* what;
    // Makes a connection with a large head end (or go idle); answers what must stay open.
    std::function<std::unique_ptr<Client>(std::uint16_t port)> end;
};

void PrintTo(const EndingCase& c, std::ostream* out) { *out << c.what; }

class ConnectionsThatGrew : public ::testing::TestWithParam<EndingCase> {};

// However a connection ends, or a connection with a large head goes idle, the heap is
// given back: thousands of small connections free as much as a few large ones. Two such
// endings within one second get a trim each, the second when the second is over.
TEST_P(ConnectionsThatGrew, GiveTheHeapBackHoweverTheyEnd) {
    const auto& c = GetParam();
    GateServer gate;
    const auto trims = gate.state().trim.started();
    std::vector<std::unique_ptr<Client>> kept;
    for (std::uint64_t i = 1; i <= 2; ++i) {
        kept.push_back(c.end(gate.port()));
        EXPECT_TRUE(comes_true([&] { return gate.state().trim.started() >= trims + i; })) << c.what << ", " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(GateHeadMemory, ConnectionsThatGrew,
                         ::testing::Values(EndingCase{"a small head's peer leaves while its body is awaited",
                                                      [](std::uint16_t port) {
                                                          auto client =
                                                              waiting_for_body(port, withheld_body_head(2048));
                                                          EXPECT_TRUE(client);
                                                          return std::unique_ptr<Client>();
                                                      }},
                                           EndingCase{"the peer leaves while its body is awaited",
                                                      [](std::uint16_t port) {
                                                          auto client =
                                                              waiting_for_body(port, withheld_body_head(kLargeHead));
                                                          EXPECT_TRUE(client);
                                                          return std::unique_ptr<Client>();
                                                      }},
                                           EndingCase{"its head is refused over the limit",
                                                      [](std::uint16_t port) {
                                                          auto client = std::make_unique<Client>(port);
                                                          EXPECT_TRUE(client->send(head_of_size(wire::kHeadLimit + 1)));
                                                          const auto reply = client->read_reply();
                                                          EXPECT_TRUE(reply && reply->status == 431);
                                                          EXPECT_TRUE(client->closed_by_peer());
                                                          return std::unique_ptr<Client>();
                                                      }},
                                           EndingCase{"it waits for its next request",
                                                      [](std::uint16_t port) {
                                                          auto client =
                                                              waiting_for_body(port, withheld_body_head(kLargeHead));
                                                          EXPECT_TRUE(client);
                                                          if (!client) return client;
                                                          EXPECT_TRUE(client->send(std::string(100, 'x')));
                                                          const auto reply = client->read_reply();
                                                          EXPECT_TRUE(reply && reply->status == 400);
                                                          return client;
                                                      }}),
                         [](const auto& param) { return "case" + std::to_string(param.index); });

TEST(GateHeadMemory, HeapTrimsComeAtMostOnceASecondAndNoneIsLeftOut) {
    HeapTrim trim;
    EXPECT_EQ(trim.ask(10'000), 0) << "the first trims at once";
    EXPECT_EQ(trim.ask(10'400), 600) << "one within the second is queued for its end";
    EXPECT_EQ(trim.ask(10'500), std::nullopt) << "the queued trim covers later asks";
    trim.queued_trim_runs(11'000);
    EXPECT_EQ(trim.ask(11'200), 800);
    trim.queued_trim_runs(12'000);
    EXPECT_EQ(trim.ask(13'500), 0) << "a second after the last, at once again";
    EXPECT_EQ(trim.started(), 4u);
}

struct PipelinedHalfCloseCase {
    const char* what;
    std::string later;  // the request sent after the forwarded one, in the same write
};

void PrintTo(const PipelinedHalfCloseCase& c, std::ostream* out) { *out << c.what; }

class PipelinedRequestsThenAHalfClose : public ::testing::TestWithParam<PipelinedHalfCloseCase> {};

// The watch on the phone during the first forward reads the phone's end: the answer in
// progress is lost, nothing after it is served, and the connection is closed at once rather
// than read again, since a read after the end would wait for good and keep the descriptor.
TEST_P(PipelinedRequestsThenAHalfClose, EndTheConnectionAtOnce) {
    const auto& c = GetParam();
    // The engine holds the first request until the gate has closed the phone's connection
    // (or, should it never, for a while): the phone's end comes while it is forwarded.
    std::atomic<int> closed{0};
    FakeEngine engine([&closed, answer = naming_targets([] { return true; })](const FakeEngine::Seen& seen, int fd) {
        const int before = closed.load();
        if (seen.target == "/api/slow") testkit::comes_true([&] { return closed.load() > before; }, 10s);
        return answer(seen, fd);
    });
    GateServer gate(engine_at(engine));
    const auto key = gate.pair_phone().first;
    for (int attempt = 0; attempt < 3; ++attempt) {
        Client phone(gate.port());
        ASSERT_TRUE(phone.send(get("/api/slow", bearer(key)) + get(c.later, bearer(key))));
        ::shutdown(phone.fd(), SHUT_WR);
        const auto answers = bytes_until_closed(phone.fd(), 15s);
        ++closed;
        ASSERT_TRUE(answers) << c.what << ", attempt " << attempt << ": the gate kept the connection";
        EXPECT_EQ(*answers, "") << c.what << ": the answer in progress is lost";
        for (const auto& seen : engine.seen()) EXPECT_NE(seen.target, c.later) << c.what;
    }
}

INSTANTIATE_TEST_SUITE_P(GateForwardingHostile, PipelinedRequestsThenAHalfClose,
                         ::testing::Values(PipelinedHalfCloseCase{"a forwarded request after it", "/api/second"},
                                           PipelinedHalfCloseCase{"one the gate answers itself after it",
                                                                  "/__corvane/health"}),
                         [](const auto& param) { return "case" + std::to_string(param.index); });

TEST(GateHeads, AnIdleConnectionGivesBackTheRoomALargeHeadTook) {
    ReadBuffer buffer(wire::kHeadLimit);
    buffer.commit(asio::buffer_copy(buffer.prepare(300 * 1024), asio::buffer(std::string(300 * 1024, 'h'))));
    buffer.consume(buffer.size() - 5);  // what is left is the start of the next request
    settle_idle_buffer(buffer);
    EXPECT_EQ(buffer.capacity(), wire::kHeadBufferStart);
    EXPECT_EQ(buffer.max_size(), wire::kHeadLimit);
    EXPECT_EQ(beast::buffers_to_string(buffer.data()), "hhhhh");
}

TEST(ViewerFiles, ARestThatDecodesToANulByteNamesNoFile) {
    testkit::TempDir dir;
    fs::create_directories(dir.path() / "core");
    std::ofstream(dir.path() / "core/rfb.js") << "x";
    ASSERT_TRUE(screen::viewer_file(dir.path(), "core/rfb.js"));
    EXPECT_FALSE(screen::viewer_file(dir.path(), "core/rfb.js%00.txt"));
    EXPECT_FALSE(screen::viewer_file(dir.path(), "core/rfb.js%00"));
}

}  // namespace
}  // namespace corvane::gate::server
