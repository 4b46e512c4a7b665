// What reaches the engine from a hostile or careless phone: chunk trailers and chunk lines
// that never end, a token name in disguise, exchanges left behind by a phone that hung up,
// and later requests on the same connection, which must be served in order.
#include "gate/replies.hpp"
#include "gate_outsiders.hpp"
#include "json_util.hpp"
#include "waiting.hpp"

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

namespace corvane::gate::server {
namespace {

using namespace std::chrono_literals;
using testing::answer_waiting;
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

}  // namespace
}  // namespace corvane::gate::server
