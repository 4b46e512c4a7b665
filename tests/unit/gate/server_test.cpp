// The gate's routing and connection serving, against an in-process gate.
#include "gate_harness.hpp"

#include "gate/server/answer_writer.hpp"
#include "gate/server/wire.hpp"
#include "stderr_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <thread>

namespace corvane::gate::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Client;
using testing::GateServer;
using testing::get;
using testing::roundtrip;
using testing::with_body;

// The credential a case sends: none, the bearer key of a phone paired for the case, or an
// x-corvane-key value that no phone was paired with.
enum class Key { none, paired, unknown };

// One routed request and its exact expected answer. `computer_header` is the expected
// x-corvane-computer value, and std::nullopt means the answer must not carry that header at all.
struct ServedRouteCase {
    const char* what;
    std::string method;
    std::string target;
    Key key;
    bool paused;
    int status;
    std::string body;  // exact bytes
    std::optional<std::string> computer_header;
};

// Prints the case by its description in GoogleTest failure output.
void PrintTo(const ServedRouteCase& c, std::ostream* out) { *out << c.what; }

class Routes : public ::testing::TestWithParam<ServedRouteCase> {};

// A header of an answer the router gave, as it will be written.
std::optional<std::string> header(const Response& response, std::string_view name) {
    // Takes the first field of that name from the head. Absence becomes std::nullopt, so a case
    // can require that the header be missing.
    const auto field = response.head.find(name);
    if (field == response.head.end()) return std::nullopt;
    return std::string(field->value());
}

// Routing alone: each request goes to the router as bytes, without a connection.
TEST_P(Routes, AnswerWithTheExactStatusBodyAndHeader) {
    const auto& c = GetParam();
    GateServer gate;
    std::string headers;
    // pair_phone returns the key first; it is sent the way a phone sends it, as a bearer token.
    if (c.key == Key::paired) headers = "authorization: Bearer " + gate.pair_phone().first + "\r\n";
    if (c.key == Key::unknown) headers = "x-corvane-key: cvn_AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\r\n";
    // The pause is set through the control API before the request, so the router sees it already
    // in force.
    if (c.paused) {
        ASSERT_EQ(gate.control("PUT", "settings", R"({"paused":true})")->status, 204);
    }

    // route runs the router on the raw request bytes with no socket involved. `get` builds the
    // request line from the case's method and target.
    const auto answer = gate.route(get(c.target, headers, c.method));
    ASSERT_TRUE(answer) << c.what;
    EXPECT_EQ(answer->head.result_int(), c.status) << c.what;
    EXPECT_EQ(answer->body, c.body) << c.what;
    // Comparing optionals makes a case that expects std::nullopt fail if the header is present
    // with any value.
    EXPECT_EQ(header(*answer, "x-corvane-computer"), c.computer_header) << c.what;
    // Every answer in these cases is JSON, refusals included.
    EXPECT_EQ(header(*answer, "content-type"), "application/json") << c.what;
}

const std::string kUnpaired = R"({"error":"unpaired"})";
const std::string kPaused = R"({"error":"paused"})";
const std::string kNotFound = R"({"error":"not found"})";

// The cases fix the order of checks. Blocked engine paths get 403 before any key is looked at. An
// unknown key stays 401 even while paused, so the pause is checked only for a paired phone.
// Pairing's method check beats the pause. A phone's key does not open the control API.
INSTANTIATE_TEST_SUITE_P(
    Gate, Routes,
    ::testing::Values(ServedRouteCase{"health needs no key", "GET", "/__corvane/health", Key::none, false, 200,
                                      R"({"ok":true,"paused":false})", std::nullopt},
                      ServedRouteCase{"health with any method and a key", "DELETE", "/__corvane/health?x=1",
                                      Key::paired, false, 200, R"({"ok":true,"paused":false})", std::nullopt},
                      ServedRouteCase{"health while paused", "GET", "/__corvane/health", Key::none, true, 200,
                                      R"({"ok":true,"paused":true})", std::nullopt},
                      ServedRouteCase{"engine sign-in is blocked even for a phone", "POST", "/api/auth/login",
                                      Key::paired, false, 403, R"({"error":"blocked"})", std::nullopt},
                      ServedRouteCase{"engine registration is blocked without a key", "GET", "/api/auth/register",
                                      Key::none, false, 403, R"({"error":"blocked"})", std::nullopt},
                      ServedRouteCase{"a trailing slash is forwarded, behind the phone gate", "POST",
                                      "/api/auth/login/", Key::none, false, 401, kUnpaired, "unpaired"},
                      ServedRouteCase{"no key", "GET", "/", Key::none, false, 401, kUnpaired, "unpaired"},
                      ServedRouteCase{"the control prefix needs its slash", "GET", "/__corvane/control", Key::none,
                                      false, 401, kUnpaired, "unpaired"},
                      ServedRouteCase{"health with a slash is not health", "GET", "/__corvane/health/", Key::none,
                                      false, 401, kUnpaired, "unpaired"},
                      ServedRouteCase{"a path that only starts like the screen", "GET", "/__screenshot", Key::none,
                                      false, 401, kUnpaired, "unpaired"},
                      ServedRouteCase{"an unknown key while paused is still unpaired", "GET", "/", Key::unknown, true,
                                      401, kUnpaired, "unpaired"},
                      ServedRouteCase{"a phone while paused", "GET", "/", Key::paired, true, 503, kPaused, "paused"},
                      ServedRouteCase{"the screen while paused", "GET", "/__screen/status", Key::paired, true, 503,
                                      kPaused, "paused"},
                      ServedRouteCase{"the screen without a key", "GET", "/__screen/status", Key::none, false, 401,
                                      kUnpaired, "unpaired"},
                      ServedRouteCase{"no screen sharing server", "GET", "/__screen/status", Key::paired, false, 200,
                                      R"({"screenSharing":false})", std::nullopt},
                      ServedRouteCase{"the viewer folder itself", "GET", "/__screen/novnc/", Key::paired, false, 404,
                                      kNotFound, std::nullopt},
                      ServedRouteCase{"an unknown screen path", "POST", "/__screen/elsewhere", Key::paired, false, 404,
                                      kNotFound, std::nullopt},
                      ServedRouteCase{"pairing wants POST", "GET", "/__corvane/pair", Key::none, false, 405,
                                      R"({"error":"method"})", std::nullopt},
                      ServedRouteCase{"pairing wants POST even while paused", "PUT", "/__corvane/pair", Key::none, true,
                                      405, R"({"error":"method"})", std::nullopt},
                      ServedRouteCase{"the control API wants its key", "GET", "/__corvane/control/status", Key::paired,
                                      false, 401, R"({"error":"control"})", std::nullopt}),
    [](const auto& param) { return "case" + std::to_string(param.index); });

// The health body {"ok":true,"paused":false} is 26 bytes, which is where the expected
// content-length of 26 comes from.
TEST(GateReplies, HeadIsWrittenInLowerCaseWithADate) {
    GateServer gate;
    const auto reply = roundtrip(gate.port(), get("/__corvane/health"));
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->head.starts_with("HTTP/1.1 200 OK\r\n")) << reply->head;
    EXPECT_NE(reply->head.find("\r\ncontent-type: application/json\r\n"), std::string::npos) << reply->head;
    EXPECT_NE(reply->head.find("\r\ncontent-length: 26\r\n"), std::string::npos) << reply->head;
    EXPECT_NE(reply->head.find("\r\ndate: "), std::string::npos) << reply->head;
    // Each header name must equal its own lower-cased form.
    for (const auto& [name, value] : reply->headers) EXPECT_EQ(name, testing::lower(name));
    EXPECT_EQ(reply->body.size(), 26u);
}

// Same refusal as in the routing cases, checked here as the bytes written on a real connection.
TEST(GateReplies, RefusalsCarryTheCodeInTheComputerHeader) {
    GateServer gate;
    const auto reply = roundtrip(gate.port(), get("/anything"));
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->head.find("\r\nx-corvane-computer: unpaired\r\n"), std::string::npos) << reply->head;
}

// The viewer files are laid out under the gate's folder at engine/node_modules/@novnc/novnc, the
// place this test expects the screen route to read from.
TEST(GateReplies, ScreenFilesComeFromTheViewerFolder) {
    GateServer gate;
    const auto viewer = gate.dir() / "engine/node_modules/@novnc/novnc";
    fs::create_directories(viewer / "core");
    std::ofstream(viewer / "core/rfb.js") << "export default 1;\n";
    std::ofstream(viewer / "package.json") << "{}";
    const auto key = "authorization: Bearer " + gate.pair_phone().first + "\r\n";

    // The slash is sent encoded as %2F, yet the answer is core/rfb.js itself. The script is served
    // as JavaScript with a UTF-8 charset.
    const auto file = roundtrip(gate.port(), get("/__screen/novnc/core%2Frfb.js", key));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->status, 200);
    EXPECT_EQ(file->body, "export default 1;\n");
    EXPECT_EQ(file->header("content-type"), "text/javascript; charset=utf-8");
    // Each of these is answered 404: the package.json at the viewer root, a climb out of core
    // written plainly or with %2e%2e, and a folder named without a file.
    for (const auto* refused : {"/__screen/novnc/package.json", "/__screen/novnc/core/../package.json",
                                "/__screen/novnc/core/%2e%2e/package.json", "/__screen/novnc/vendor"}) {
        const auto reply = roundtrip(gate.port(), get(refused, key));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 404) << refused;
    }
}

// All three requests go out in one write. The answers must come back in sending order: 200 for
// health, 400 for a pairing body that is not JSON, and 405 for pairing by GET.
TEST(GateConnections, PipelinedRequestsAreAnsweredInOrder) {
    GateServer gate;
    Client client(gate.port());
    ASSERT_TRUE(client.send(get("/__corvane/health") + with_body("POST", "/__corvane/pair", "", "not json") +
                            get("/__corvane/pair")));
    const auto first = client.read_reply();
    const auto second = client.read_reply();
    const auto third = client.read_reply();
    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(second->status, 400);
    EXPECT_EQ(second->body, R"({"error":"body"})");
    EXPECT_EQ(third->status, 405);
}

// A peer that pipelines far ahead and never reads would have every request answered that
// the kernel's buffers take: hundreds for each connection it opens. Only so many are
// answered, the last with the connection's close; one that waits for each answer is not
// counted against that.
TEST(GateConnections, PipeliningFarAheadIsAnsweredOnlySoFarWhileRequestsInTurnGoOn) {
    GateServer gate;
    {
        Client client(gate.port());
        std::string ahead;
        // Ten times the limit is sent in a single write before any answer is read.
        for (std::size_t i = 0; i < 10 * wire::kPipelinedAhead; ++i) ahead += get("/__corvane/health");
        ASSERT_TRUE(client.send(ahead));
        // Answers 0 through kPipelinedAhead are expected, one more than the limit. Only the last
        // of them carries connection: close.
        for (std::size_t i = 0; i <= wire::kPipelinedAhead; ++i) {
            const auto reply = client.read_reply();
            ASSERT_TRUE(reply) << "answer " << i;
            EXPECT_EQ(reply->status, 200) << "answer " << i;
            // A missing connection header counts as keep-alive, so only an explicit close marks
            // the last answer.
            EXPECT_EQ(reply->header("connection").value_or("keep-alive") == "close", i == wire::kPipelinedAhead)
                << "answer " << i;
        }
        EXPECT_FALSE(client.read_reply()) << "the connection ends after the last answer it gave";
    }
    // Three times the limit, each request waiting for its answer first; none of them may close the
    // connection.
    Client in_turn(gate.port());
    for (std::size_t i = 0; i < 3 * wire::kPipelinedAhead; ++i) {
        ASSERT_TRUE(in_turn.send(get("/__corvane/health")));
        const auto reply = in_turn.read_reply();
        ASSERT_TRUE(reply) << "request " << i;
        EXPECT_EQ(reply->status, 200) << "request " << i;
        EXPECT_FALSE(reply->header("connection") == "close") << "request " << i;
    }
}

// Together the two parts show the limit is not on the head's total size: ten fields of 30 KiB each
// are served, while a single field of kHeadLimit plus 1 KiB, or of 100 KiB, is refused.
TEST(GateConnections, AHeadUpToTheLimitIsServedAndALargerOneEndsTheConnection) {
    GateServer gate;
    std::string many;
    for (int i = 0; i < 10; ++i) many += "x-big-" + std::to_string(i) + ": " + std::string(30 * 1024, 'a') + "\r\n";
    const auto served = roundtrip(gate.port(), get("/__corvane/health", many));
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);

    for (const std::size_t size : {wire::kHeadLimit + 1024, std::size_t{100 * 1024}}) {
        Client client(gate.port());
        client.send(get("/__corvane/health", "x-big: " + std::string(size, 'a') + "\r\n"));
        const auto refused = client.read_reply();
        ASSERT_TRUE(refused) << size;
        // 431 is sent before the close, so the peer learns why its connection ended.
        EXPECT_EQ(refused->status, 431) << size;
        EXPECT_TRUE(client.closed_by_peer()) << size;
    }
    // Everyone else is still served.
    EXPECT_EQ(roundtrip(gate.port(), get("/__corvane/health"))->status, 200);
}

// Two seconds of silence must not make the gate drop the connection.
TEST(GateConnections, AnIdleConnectionIsKept) {
    GateServer gate;
    Client client(gate.port());
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(client.send(get("/__corvane/health")));
    const auto reply = client.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
}

// read_reply(true) reads the HEAD answer without expecting a body. If the gate wrote body bytes
// there anyway, they would be parsed as the start of the next answer, and the next body check
// would fail.
TEST(GateConnections, HeadAnswersCarryTheLengthButNoBody) {
    GateServer gate;
    Client client(gate.port());
    ASSERT_TRUE(client.send(get("/__corvane/health", "", "HEAD") + get("/__corvane/health")));
    const auto head = client.read_reply(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->header("content-length"), "26");
    const auto next = client.read_reply();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, R"({"ok":true,"paused":false})");
}

// An HTTP/1.0 request with no keep-alive header is answered, then the gate closes the connection.
TEST(GateConnections, AnHttp10PeerIsAnsweredAndTheConnectionEnds) {
    GateServer gate;
    Client client(gate.port());
    ASSERT_TRUE(client.send("GET /__corvane/health HTTP/1.0\r\n\r\n"));
    const auto reply = client.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_TRUE(client.closed_by_peer());
}

// An HTTP/2 preface, binary bytes, a header line with no colon, and two content-length fields that
// disagree: none gets any answer, and its connection is closed. The final request shows the gate
// still serves others.
TEST(GateConnections, MalformedRequestsEndOnlyTheirConnection) {
    GateServer gate;
    for (const std::string& raw : {std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"), std::string("\x01\x02\x03\r\n\r\n"),
                                   std::string("GET / HTTP/1.1\r\nbad header line\r\n\r\n"),
                                   std::string("POST / HTTP/1.1\r\ncontent-length: 5\r\ncontent-length: 6\r\n\r\n")}) {
        Client client(gate.port());
        client.send(raw);
        EXPECT_FALSE(client.read_reply()) << raw;
        EXPECT_TRUE(client.closed_by_peer()) << raw;
    }
    EXPECT_EQ(roundtrip(gate.port(), get("/__corvane/health"))->status, 200);
}

// The 401 comes without the body being read. The health request right behind the 1000 body bytes
// still gets 200, so the gate skipped those bytes in place.
TEST(GateConnections, AnUnreadSmallBodyKeepsTheConnectionAndALargeOneClosesIt) {
    GateServer gate;
    Client client(gate.port());
    ASSERT_TRUE(client.send(with_body("POST", "/unpaired", "", std::string(1000, 'x')) + get("/__corvane/health")));
    EXPECT_EQ(client.read_reply()->status, 401);
    EXPECT_EQ(client.read_reply()->status, 200);

    Client large(gate.port());
    // A content-length of 10,000,000 with only 4096 bytes sent: the gate still answers 401, but
    // marks the answer connection: close instead of reading on.
    ASSERT_TRUE(large.send("POST /unpaired HTTP/1.1\r\nhost: gate\r\ncontent-length: 10000000\r\n\r\n" +
                           std::string(4096, 'x')));
    const auto reply = large.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 401);
    EXPECT_EQ(reply->header("connection"), "close");
}

// One peer leaves partway through a body, the other partway through the request line. Neither may
// stop the next connection from being served.
TEST(GateConnections, APeerThatDropsMidRequestLeavesTheGateServing) {
    GateServer gate;
    {
        Client client(gate.port());
        client.send("POST /__corvane/pair HTTP/1.1\r\nhost: gate\r\ncontent-length: 100\r\n\r\n{\"code\":");
    }
    {
        Client client(gate.port());
        client.send("GET /__corvane/hea");
    }
    EXPECT_EQ(roundtrip(gate.port(), get("/__corvane/health"))->status, 200);
}

// The gate prints nothing while it runs normally: every way a peer may end or spoil a
// connection stays off its log.
TEST(GateConnections, ServingAndEndingConnectionsWritesNothing) {
    // The capture spans the gate's whole life, including its shutdown when the inner scope ends.
    testkit::StderrCapture captured;
    {
        GateServer gate;
        EXPECT_EQ(roundtrip(gate.port(), get("/__corvane/health"))->status, 200);
        {
            Client spoiled(gate.port());
            spoiled.send("GET / HTTP/1.1\r\nbad header line\r\n\r\n");
            EXPECT_FALSE(spoiled.read_reply());
        }
        {
            Client dropped(gate.port());
            dropped.send("POST /__corvane/pair HTTP/1.1\r\nhost: gate\r\ncontent-length: 100\r\n\r\n{\"code\":");
        }
        {
            Client large(gate.port());
            large.send("POST /unpaired HTTP/1.1\r\nhost: gate\r\ncontent-length: 10000000\r\n\r\n");
            EXPECT_EQ(large.read_reply()->status, 401);
        }
        EXPECT_EQ(roundtrip(gate.port(), get("/__corvane/health"))->status, 200);
    }
    EXPECT_EQ(captured.text(), "");
}

// A fault inside a connection ends that connection only, and its log says what it was.
TEST(GateConnections, AFailureThatEndsAConnectionIsToldOnStandardError) {
    testkit::StderrCapture captured;
    // A socket that was never opened goes to serve_connection with a null second argument. io.run
    // returns once that coroutine has ended.
    asio::io_context io;
    // A socket that was never opened fails the first thing the connection does with it.
    asio::co_spawn(io, server::serve_connection(tcp::socket(io), nullptr), asio::detached);
    io.run();
    const std::string text = captured.text();
    EXPECT_TRUE(text.starts_with("A connection ended on a failure: ")) << text;
    // The failure is reported on exactly one line.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

// The gate must send its 100 interim answer before the body arrives, since this client sends
// nothing more until it has one.
TEST(GateConnections, AClientThatWaitsForContinueIsToldToSend) {
    GateServer gate;
    Client client(gate.port());
    ASSERT_TRUE(client.send(
        "POST /__corvane/pair HTTP/1.1\r\nhost: gate\r\nexpect: 100-continue\r\ncontent-length: 2\r\n\r\n"));
    const auto interim = client.read_reply();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    // "[]" is valid JSON, but the pairing answer is still 400.
    ASSERT_TRUE(client.send("[]"));
    const auto reply = client.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
}

// serialize_head drops Content-Length, Connection and Keep-Alive, writes transfer-encoding from
// the chunked framing, and omits X-Bad, whose value holds a line break. The other fields keep
// their order and both Set-Cookie values, all with lower-case names.
TEST(GateSerializing, HopByHopAndFramingHeadersOfAnAnswerAreReplaced) {
    bhttp::response_header<> head;
    head.result(bhttp::status::ok);
    head.set("Content-Type", "text/event-stream");
    head.set("Content-Length", "999");
    head.set("Transfer-Encoding", "chunked");
    head.set("Connection", "keep-alive");
    head.set("Keep-Alive", "timeout=5");
    head.set("Date", "Thu, 01 Jan 2026 00:00:00 GMT");
    head.insert("Set-Cookie", "a=1");
    head.insert("Set-Cookie", "b=2");
    head.set("X-Bad", "one\r\nx-injected: yes");
    Framing framing;
    framing.kind = Framing::Kind::chunked;
    EXPECT_EQ(serialize_head(head, framing),
              "HTTP/1.1 200 OK\r\n"
              "content-type: text/event-stream\r\n"
              "date: Thu, 01 Jan 2026 00:00:00 GMT\r\n"
              "set-cookie: a=1\r\n"
              "set-cookie: b=2\r\n"
              "transfer-encoding: chunked\r\n"
              "\r\n");
}

// Values are checked eight bytes at a time: a control character must be caught in any
// position of a word and in the tail, and a tab or a byte above ASCII must not be.
TEST(GateSerializing, AFieldValueIsRefusedForAControlCharacterWhereverItStands) {
    // One value to check: `what` names it in failure output, and `valid` is the expected verdict.
    struct Case {
        const char* what;
        std::string value;
        bool valid;
    };
    const std::string word = "abcdefgh";
    const std::vector<Case> cases = {
        {"an empty value", "", true},
        {"plain text longer than a word", "text/event-stream; charset=utf-8", true},
        {"a tab inside the first word", "a\tb" + word, true},
        {"a tab in the tail", word + "a\tb", true},
        {"bytes above ASCII", word + "\xc3\xa9\xff\x80" + word, true},
        {"a line feed as the first byte", "\n" + word + word, false},
        {"a carriage return as a word's last byte", "abcdefg\r" + word, false},
        {"a NUL in the second word", word + "abc" + std::string(1, '\0') + "efgh", false},
        {"DEL inside a word", "abc\x7f" + word, false},
        {"a line feed in the tail", word + "ab\n", false},
        {"a control character after a tab in the same word", "a\tb\x01" + word, false},
        {"the space and the tilde at the edges", " ~" + word + "~ ", true},
    };
    // Each value is checked on its own; the case's description is printed with any mismatch.
    for (const auto& c : cases) EXPECT_EQ(wire::valid_field_value(c.value), c.valid) << c.what;
}

TEST(GateServing, ConnectionsOnEveryThreadSeeOnePairingAndOneRemoval) {
    // The gate hands connections to its threads in turn: eight connections cover every
    // thread twice, and all of them must follow the same phone list.
    GateServer gate;
    // One phone is paired before any connection opens, so every connection sees it from the start.
    const auto [key, id] = gate.pair_phone();
    std::vector<std::unique_ptr<Client>> clients;
    // Drops any earlier connections and opens eight fresh ones to the gate.
    const auto connect = [&] {
        clients.clear();
        for (int i = 0; i < 8; ++i) clients.push_back(std::make_unique<Client>(gate.port()));
    };
    connect();
    // Sends one screen request with the phone's key on each connection in turn. A connection that
    // gives no reply is recorded as status 0.
    const auto statuses = [&] {
        std::vector<int> seen;
        for (auto& client : clients) {
            EXPECT_TRUE(client->send(get("/__screen/nothing-here", "authorization: Bearer " + key + "\r\n")));
            const auto reply = client->read_reply();
            seen.push_back(reply ? reply->status : 0);
        }
        return seen;
    };
    // Past the phone gate a missing viewer file is 404; an unknown key gets 401.
    EXPECT_EQ(statuses(), std::vector<int>(8, 404));
    // Removing the phone must take effect on every thread's connections, not only on the one the
    // control request came in on.
    ASSERT_EQ(gate.control("DELETE", "phones/" + id)->status, 204);
    // The removal cut the connections that carried the phone's key; new ones are refused.
    for (auto& client : clients)
        EXPECT_TRUE(testing::closes_within(client->fd(), 20s)) << "a connection of the removed phone stayed";
    connect();
    // Fresh connections sending the same key now get 401 on every one.
    EXPECT_EQ(statuses(), std::vector<int>(8, 401));
}

}  // namespace
}  // namespace corvane::gate::server
