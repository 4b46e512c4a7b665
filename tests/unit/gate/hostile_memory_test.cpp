// What a connection holds in memory while an outsider makes it wait: a withheld body's
// head held once, an idle connection that keeps nothing of its last head, small heads that
// hold little beyond the outsiders' account, a trickled head not copied for every byte, a
// refusal that lets go before its answer, and the heap given back however a connection
// ends.
#include "allocated.hpp"
#include "gate/server/accounts.hpp"
#include "gate/server/charge.hpp"
#include "gate/server/request_parser.hpp"
#include "gate/server/wire.hpp"
#include "gate_outsiders.hpp"
#include "waiting.hpp"

#include <boost/beast/core/buffers_to_string.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::gate::server {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::GateServer;
using testing::get;
using testing::head_of_size;
using testing::kLargeHead;
using testing::roundtrip;
using testing::status_of;
using testing::waiting_for_body;
using testing::withheld_body_head;
using testkit::allocated_bytes;
using testkit::comes_true;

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

TEST(GateHeads, AnIdleConnectionGivesBackTheRoomALargeHeadTook) {
    ReadBuffer buffer(wire::kHeadLimit);
    buffer.commit(asio::buffer_copy(buffer.prepare(300 * 1024), asio::buffer(std::string(300 * 1024, 'h'))));
    buffer.consume(buffer.size() - 5);  // what is left is the start of the next request
    settle_idle_buffer(buffer);
    EXPECT_EQ(buffer.capacity(), wire::kHeadBufferStart);
    EXPECT_EQ(buffer.max_size(), wire::kHeadLimit);
    EXPECT_EQ(beast::buffers_to_string(buffer.data()), "hhhhh");
}

}  // namespace
}  // namespace corvane::gate::server
