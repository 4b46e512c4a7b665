// Forwarding phone requests to the engine and cutting tunnels, against an in-process gate
// and a stand-in engine.
#include "gate_harness.hpp"
#include "waiting.hpp"

#include "gate/admission.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane::gate {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::bearer;
using testing::Client;
using testing::echo_upgrades;
using testing::engine_at;
using testing::FakeEngine;
using testing::GateServer;
using testing::get;
using testing::open_tunnel;
using testing::Reply;
using testing::roundtrip;
using testing::with_body;

bool echoes(Client& client, const std::string& text) {
    if (!client.send(text)) return false;
    std::string got;
    while (got.size() < text.size()) {
        const auto more = client.read_some();
        if (!more) return false;
        got += *more;
    }
    return got == text;
}

TEST(GateForwarding, TheEngineGetsThePhonesRequestSignedWithTheGatesToken) {
    FakeEngine engine;
    GateServer gate(engine_at(engine));
    const auto [key, id] = gate.pair_phone();
    const auto reply = roundtrip(
        gate.port(), get("/api/projects?a=1&token=" + key + "&b", bearer(key) + "x-corvane-key: " + key +
                                                                      "\r\naccept: one\r\naccept: two\r\n"
                                                                      "connection: keep-alive, x-hop\r\nx-hop: 1\r\n"
                                                                      "te: trailers\r\nkeep-alive: 300\r\n"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, R"({"engine":true})");
    const auto seen = engine.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/api/projects?a=1&token=engine-token-1&b");
    EXPECT_EQ(seen[0].all("authorization"), std::vector<std::string>{"Bearer engine-token-1"});
    EXPECT_TRUE(seen[0].all("x-corvane-key").empty());
    EXPECT_EQ(seen[0].all("accept"), (std::vector<std::string>{"one", "two"}));
    for (const auto* hop : {"x-hop", "te", "keep-alive", "transfer-encoding"})
        EXPECT_TRUE(seen[0].all(hop).empty()) << hop;
    for (const auto& [name, value] : seen[0].headers) EXPECT_EQ(value.find(key), std::string::npos) << name;
}

TEST(GateForwarding, AnswersAreRelayedWholeAndTheEngineConnectionIsReused) {
    const std::string big(200 * 1024, 'b');
    FakeEngine engine([&big](const FakeEngine::Seen& seen, int fd) {
        if (seen.target == "/big") return FakeEngine::json_answer(fd, 200, big);
        return FakeEngine::write_all(
            fd, "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
    });
    GateServer gate(engine_at(engine));
    const auto [key, id] = gate.pair_phone();
    Client phone(gate.port());
    for (int i = 0; i < 3; ++i) {
        phone.send(get("/big", bearer(key)) + get("/chunked", bearer(key)));
        const auto whole = phone.read_reply();
        ASSERT_TRUE(whole);
        EXPECT_EQ(whole->header("content-length"), std::to_string(big.size()));
        EXPECT_EQ(whole->body, big);
        const auto chunked = phone.read_reply();
        ASSERT_TRUE(chunked);
        EXPECT_EQ(chunked->body, "abcde");
    }
    // One connection for the sign-in at most, one for the requests.
    EXPECT_LE(engine.connections(), 2);
}

struct LengthCase {
    const char* what;
    std::vector<std::string> pieces;  // what the engine writes, one by one, before it closes
    std::string relayed;              // the answer's body bytes the phone receives
    bool kept;                        // whether the phone's connection carries another request
};

void PrintTo(const LengthCase& c, std::ostream* out) { *out << c.what; }

class AnswerLengths : public ::testing::TestWithParam<LengthCase> {};

// The body bytes in `received` (an answer as the phone reads it), none before its head.
std::size_t body_bytes(const std::string& received) {
    const auto end = received.find("\r\n\r\n");
    return end == std::string::npos ? 0 : received.size() - end - 4;
}

// The phone gets what the engine announced and no more. An engine that sends less ends the
// phone's connection after what it did send, so that nothing is taken for the start of the
// next answer; bytes past the announced end go with the engine's connection, and the
// phone's carries on.
TEST_P(AnswerLengths, AreHeldToWhatTheEngineAnnounced) {
    const auto& c = GetParam();
    // What the phone has received so far: a piece of the body goes out only once the phone
    // has every body byte before it, so that the gate relays each piece on its own.
    std::mutex received_lock;
    std::string received;
    const auto phone_has = [&](std::size_t bytes) {
        const std::lock_guard guard(received_lock);
        return body_bytes(received) >= bytes;
    };
    FakeEngine engine([&](const FakeEngine::Seen& seen, int fd) {
        if (seen.target != "/api/odd") return FakeEngine::json_answer(fd, 200, R"({"next":true})");
        std::size_t body_written = 0;
        for (const auto& piece : c.pieces) {
            if (body_written > 0)
                testkit::comes_true([&] { return phone_has(std::min(body_written, c.relayed.size())); });
            if (!FakeEngine::write_all(fd, piece)) return false;
            const auto head_end = piece.find("\r\n\r\n");
            body_written += head_end == std::string::npos ? piece.size() : piece.size() - head_end - 4;
        }
        return false;
    });
    GateServer gate(engine_at(engine));
    const auto [key, id] = gate.pair_phone();
    Client phone(gate.port());
    ASSERT_TRUE(phone.send(get("/api/odd", bearer(key))));
    while (!phone_has(c.relayed.size()) || received.find("\r\n\r\n") == std::string::npos) {
        const auto more = phone.read_some();
        ASSERT_TRUE(more) << c.what << ": " << received;
        const std::lock_guard guard(received_lock);
        received += *more;
    }
    EXPECT_EQ(received.substr(received.find("\r\n\r\n") + 4), c.relayed) << c.what;
    if (c.kept) {
        ASSERT_TRUE(phone.send(get("/api/next", bearer(key))));
        const auto next = phone.read_reply();
        ASSERT_TRUE(next) << c.what;
        EXPECT_EQ(next->body, R"({"next":true})") << c.what;
    } else {
        EXPECT_TRUE(phone.closed_by_peer()) << c.what;
    }
}

INSTANTIATE_TEST_SUITE_P(
    GateForwarding, AnswerLengths,
    ::testing::Values(
        LengthCase{"a body that trickles in after its head",
                   {"HTTP/1.1 200 OK\r\ncontent-length: 9\r\n\r\n", "abc", "def", "ghi"},
                   "abcdefghi",
                   true},
        LengthCase{"a body cut short by the engine closing",
                   {"HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\nshort"},
                   "short",
                   false},
        LengthCase{"a body longer than announced", {"HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\nabcdef"}, "abc", true},
        LengthCase{
            "bytes after an announced empty body", {"HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\njunk"}, "", true}),
    [](const auto& param) { return "case" + std::to_string(param.index); });

TEST(GateForwarding, ABodySentInChunksReachesTheEngineWithItsRealLength) {
    FakeEngine engine;
    GateServer gate(engine_at(engine));
    const auto [key, id] = gate.pair_phone();
    const auto reply =
        roundtrip(gate.port(), "POST /api/files HTTP/1.1\r\nhost: x\r\n" + bearer(key) +
                                   "transfer-encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    const auto seen = engine.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, "hello world");
    EXPECT_EQ(seen[0].all("content-length"), std::vector<std::string>{"11"});
    EXPECT_TRUE(seen[0].all("transfer-encoding").empty());
}

TEST(GateForwarding, AnEngineThatRefusesTwiceGetsTwoTriesThenTheGateGivesUp) {
    FakeEngine engine(
        [](const FakeEngine::Seen&, int fd) { return FakeEngine::json_answer(fd, 401, R"({"error":"x"})"); });
    GateServer gate(engine_at(engine));
    const auto [key, id] = gate.pair_phone();
    const auto reply = roundtrip(gate.port(), with_body("POST", "/api/x", bearer(key), "payload"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 502);
    EXPECT_EQ(reply->body, R"({"error":"engine","message":"The engine refused its own sign-in."})");
    const auto seen = engine.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].all("authorization"), std::vector<std::string>{"Bearer engine-token-1"});
    EXPECT_EQ(seen[1].all("authorization"), std::vector<std::string>{"Bearer engine-token-2"});
    EXPECT_EQ(seen[1].body, "payload");
}

TEST(GateForwarding, AnUpgradeTheEngineRefusesIsPassedOnWithoutARetry) {
    FakeEngine engine([](const FakeEngine::Seen&, int fd) { return FakeEngine::json_answer(fd, 401, R"({"no":1})"); });
    GateServer gate(engine_at(engine));
    const auto [key, id] = gate.pair_phone();
    const auto reply =
        roundtrip(gate.port(), get("/ws", bearer(key) + "connection: upgrade\r\nupgrade: websocket\r\n"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 401);
    EXPECT_EQ(reply->body, R"({"no":1})");
    EXPECT_EQ(engine.seen().size(), 1u);
}

TEST(GateForwarding, ARefreshedTokenIsTakenAndHiddenFromThePhone) {
    FakeEngine engine([](const FakeEngine::Seen&, int fd) {
        return FakeEngine::json_answer(fd, 200, "{}", "x-refreshed-token: fresh-token\r\n");
    });
    GateServer gate(engine_at(engine));
    const auto [key, id] = gate.pair_phone();
    const auto first = roundtrip(gate.port(), get("/a", bearer(key)));
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->header("x-refreshed-token"));
    ASSERT_TRUE(roundtrip(gate.port(), get("/b", bearer(key))));
    const auto seen = engine.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].all("authorization"), std::vector<std::string>{"Bearer fresh-token"});
    EXPECT_EQ(engine.sign_ins(), 1);
}

TEST(GateForwarding, EventsReachThePhoneBeforeTheEngineHasFinished) {
    std::promise<void> first_read;
    auto first_read_done = first_read.get_future().share();
    FakeEngine engine([first_read_done](const FakeEngine::Seen&, int fd) {
        FakeEngine::write_all(fd,
                              "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n"
                              "b\r\ndata: one\n\n\r\n");
        first_read_done.wait();
        FakeEngine::write_all(fd, "b\r\ndata: two\n\n\r\n0\r\n\r\n");
        return true;
    });
    GateServer gate(engine_at(engine));
    const auto [key, id] = gate.pair_phone();
    Client phone(gate.port());
    phone.send(get("/api/events", bearer(key)));
    const auto head = phone.read_head();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_NE(head->head.find("transfer-encoding: chunked"), std::string::npos) << head->head;
    EXPECT_EQ(phone.read_chunk(), "data: one\n\n");
    first_read.set_value();
    EXPECT_EQ(phone.read_chunk(), "data: two\n\n");
    EXPECT_EQ(phone.read_chunk(), "");
}

TEST(GateForwarding, ABodyTooLargeToHoldIsRefusedBeforeTheEngineSeesIt) {
    FakeEngine engine;
    GateServer gate(engine_at(engine));
    const auto [key, id] = gate.pair_phone();
    Client phone(gate.port());
    phone.send("POST /api/upload HTTP/1.1\r\nhost: x\r\n" + bearer(key) + "content-length: 104857600\r\n\r\n" +
               std::string(65536, 'x'));
    const auto reply = phone.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 413);
    EXPECT_EQ(reply->body, R"({"error":"too large"})");
    EXPECT_TRUE(engine.seen().empty());
}

TEST(GateForwarding, NoEngineGivesTheEngineError) {
    GateServer gate;
    const auto [key, id] = gate.pair_phone();
    const auto reply = roundtrip(gate.port(), get("/", bearer(key)));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 502);
    const auto body = json_util::parse(reply->body).value();
    EXPECT_EQ(body.at("error"), "engine");
    EXPECT_TRUE(body.at("message").get<std::string>().starts_with("The engine didn't answer: ")) << reply->body;
}

TEST(GateTunnels, RemovingAPhoneCutsItsTunnelsAndNoOneElses) {
    FakeEngine engine(echo_upgrades);
    GateServer gate(engine_at(engine));
    const auto [key, id] = gate.pair_phone("A");
    const auto [other_key, other_id] = gate.pair_phone("B");
    auto first = open_tunnel(gate, key);
    auto second = open_tunnel(gate, key);
    auto other = open_tunnel(gate, other_key);
    ASSERT_TRUE(first && second && other);
    ASSERT_TRUE(echoes(*first, "hello") && echoes(*second, "hi") && echoes(*other, "hey"));

    EXPECT_EQ(gate.control("DELETE", "phones/" + id)->status, 204);
    EXPECT_TRUE(first->closed_by_peer());
    EXPECT_TRUE(second->closed_by_peer());
    EXPECT_TRUE(echoes(*other, "still here"));

    EXPECT_EQ(gate.control("PUT", "settings", R"({"paused":true})")->status, 204);
    EXPECT_TRUE(other->closed_by_peer());
}

// A phone may send its first bytes before the engine has agreed to the upgrade: they
// belong to the tunnel, ahead of what follows them.
TEST(GateTunnels, BytesSentBeforeTheUpgradeIsAgreedReachTheEngineFirst) {
    // The engine agrees once the phone's early bytes are with the gate.
    std::promise<void> early_taken;
    auto agree = early_taken.get_future().share();
    FakeEngine engine([agree](const FakeEngine::Seen& seen, int fd) {
        agree.wait();
        return echo_upgrades(seen, fd);
    });
    GateServer gate(engine_at(engine));
    const auto [key, id] = gate.pair_phone();
    Client phone(gate.port());
    ASSERT_TRUE(phone.send(get("/ws", bearer(key) + "connection: Upgrade\r\nupgrade: websocket\r\n")));
    // The upgrade is at the engine, waiting for its answer, when the early bytes follow it.
    testkit::wait_until([&] { return !engine.seen().empty(); }, "the upgrade at the engine");
    const bool sent = phone.send("early;");
    // The gate watches the phone while the engine decides: it takes the bytes off its
    // socket, and must then hand them to the tunnel. (Should it leave them on the socket
    // instead, the tunnel reads them there: this wait then ends at its limit, not the test.)
    testkit::comes_true([&] { return phone.gate_took_everything(); }, 10s);
    early_taken.set_value();
    ASSERT_TRUE(sent);
    const auto head = phone.read_reply();
    ASSERT_TRUE(head);
    ASSERT_EQ(head->status, 101);
    ASSERT_TRUE(phone.send("late"));
    std::string echoed;
    while (echoed.size() < 10) {
        const auto more = phone.read_some();
        ASSERT_TRUE(more) << echoed;
        echoed += *more;
    }
    EXPECT_EQ(echoed, "early;late");
}

TEST(GateTunnels, AFailedSaveStillCutsTheRemovedPhonesTunnels) {
    FakeEngine engine(echo_upgrades);
    GateServer gate(engine_at(engine));
    const auto [key, id] = gate.pair_phone();
    auto tunnel = open_tunnel(gate, key);
    ASSERT_TRUE(tunnel && echoes(*tunnel, "x"));
    // A folder where the save's staging file goes: the phone's last-seen write may replace
    // phones.json at any moment, but it cannot move this out of the way. That write may hold
    // its own staging file there for a moment, so the folder is made once that has gone.
    testkit::wait_until(
        [&] {
            std::error_code error;
            fs::create_directories(gate.dir() / "phones.json.tmp" / "occupied", error);
            return !error;
        },
        "the staging file's place to be free");
    EXPECT_EQ(gate.control("DELETE", "phones/" + id)->status, 500);
    EXPECT_TRUE(tunnel->closed_by_peer());
}

class RecordingTask final : public TaskHandle {
public:
    void abort() override { aborted = true; }
    bool finished() const override { return false; }
    std::atomic<bool> aborted{false};
};

TEST(GateTunnels, ATunnelRegisteredAfterAPauseOrARemovalIsCutAtOnce) {
    GateServer gate;
    const auto [key, id] = gate.pair_phone();
    auto live = std::make_shared<RecordingTask>();
    admission::register_tunnel(gate.state(), id, live);
    EXPECT_FALSE(live->aborted);

    gate.control("PUT", "settings", R"({"paused":true})");
    EXPECT_TRUE(live->aborted);
    auto late = std::make_shared<RecordingTask>();
    admission::register_tunnel(gate.state(), id, late);
    EXPECT_TRUE(late->aborted);

    gate.control("PUT", "settings", R"({"paused":false})");
    gate.control("DELETE", "phones/" + id);
    auto orphan = std::make_shared<RecordingTask>();
    admission::register_tunnel(gate.state(), id, orphan);
    EXPECT_TRUE(orphan->aborted);
}

}  // namespace
}  // namespace corvane::gate
