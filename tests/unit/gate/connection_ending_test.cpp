// Whom the gate ends, as the person's phones and outsiders share its connections: a
// request stands by what it carries, not by its connection's past; among the person's own,
// the one idle longest goes first; a removal ends only what stands as the removed phone's.
#include "gate_harness.hpp"
#include "json_util.hpp"
#include "phone_requests.hpp"
#include "waiting.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace corvane::gate::ending_cases {
namespace {

using namespace std::chrono_literals;
using testing::bearer;
using testing::Client;
using testing::closes_within;
using testing::GateServer;
using testing::get;
using testing::roundtrip;

constexpr std::string_view kPartialHead = "GET /__corvane/health HTTP/1.1\r\nhost: gate\r\n";

// The peer has heard nothing and the connection is open.
bool open_and_silent(const Client& client) {
    char byte;
    return ::recv(client.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

int status(const std::optional<testing::Reply>& reply) { return reply ? reply->status : 0; }

// A kept-alive connection on which `key`'s phone has had its answer, idle in the gate's eyes.
std::unique_ptr<Client> phone_connection(GateServer& gate, const std::string& key) {
    auto client = std::make_unique<Client>(gate.port());
    if (!client->send(get("/__screen", bearer(key))) || status(client->read_reply()) != 200) return nullptr;
    return client;
}

// What a connection's earlier requests carried buys its next one nothing: a keyless head
// that stalls after a phone's answered request is ended for newcomers like any keyless one.
TEST(GateConnectionEnding, AStalledKeylessRequestAfterAPhonesOneIsEndedLikeAnyKeylessOne) {
    constexpr std::size_t kLimit = 8;
    GateServer gate([](GateConfig& config) { config.connection_limit = kLimit; });
    const auto key = gate.pair_phone().first;
    testkit::wait_until([&] { return gate.state().connections->open() == 0; }, "the pairing's connections to end");
    const auto used = phone_connection(gate, key);
    ASSERT_TRUE(used);
    ASSERT_TRUE(used->send(std::string(kPartialHead)));
    ASSERT_TRUE(testkit::comes_true([&] { return used->gate_took_everything(); }));
    std::vector<std::unique_ptr<Client>> newcomers;
    for (std::size_t i = 0; i < 2 * kLimit; ++i) {
        newcomers.push_back(std::make_unique<Client>(gate.port()));
        ASSERT_TRUE(newcomers.back()->send(std::string(kPartialHead))) << i;
        ASSERT_TRUE(testkit::comes_true([&] { return newcomers.back()->gate_took_everything(); })) << i;
    }
    EXPECT_TRUE(closes_within(used->fd(), 20s)) << "outlived " << newcomers.size() << " keyless newcomers";
    EXPECT_TRUE(open_and_silent(*newcomers.back()));
}

// When the person's own connections fill every place, a newcomer ends the one idle
// longest, not the one the phone has just used (a request on it would fail).
TEST(GateConnectionEnding, AmongThePersonsOwnTheOneIdleLongestGoesFirst) {
    constexpr std::size_t kLimit = 8;
    GateServer gate([](GateConfig& config) { config.connection_limit = kLimit; });
    const auto key = gate.pair_phone().first;
    testkit::wait_until([&] { return gate.state().connections->open() == 0; }, "the pairing's connections to end");
    std::vector<std::unique_ptr<Client>> phones;
    for (std::size_t i = 0; i < kLimit; ++i) {
        phones.push_back(phone_connection(gate, key));
        ASSERT_TRUE(phones.back()) << i;
        testkit::wait_until([&] { return gate.state().connections->endable() == i + 1; },
                            "the phone's connection to idle");
    }
    // The first connection serves the phone's next request: it is now the one used last.
    ASSERT_TRUE(phones[0]->send(get("/__screen", bearer(key))));
    ASSERT_EQ(status(phones[0]->read_reply()), 200);
    testkit::wait_until([&] { return gate.state().connections->endable() == kLimit; }, "it to idle again");

    EXPECT_EQ(status(roundtrip(gate.port(), get("/__corvane/health"))), 200);
    EXPECT_TRUE(testkit::comes_true([&] {
        return std::any_of(phones.begin() + 1, phones.end(), [](const auto& one) { return !open_and_silent(*one); });
    })) << "one idle longer than it was ended";
    ASSERT_TRUE(open_and_silent(*phones[0])) << "the one used last was ended";
    ASSERT_TRUE(phones[0]->send(get("/__screen", bearer(key))));
    EXPECT_EQ(status(phones[0]->read_reply()), 200);
}

// A removal ends the connections standing as the removed phone's; a connection whose next
// request has begun belongs to no one until that request says whose it is, and one that a
// new phone's pairing waits on is that pairing's. (Through the tunnel, one kept-alive
// connection carries many phones' requests, and a pairing's, one after another.)
TEST(GateConnectionEnding, ARemovalLeavesAnotherPhonesHeadArrivingOnTheRemovedOnesConnection) {
    GateServer gate;
    const auto [removed, removed_id] = gate.pair_phone();
    const auto other = gate.pair_phone("Other phone").first;
    const auto shared = phone_connection(gate, removed);
    ASSERT_TRUE(shared);
    const auto head = testing::phone_request_head("/__screen", other);
    ASSERT_TRUE(shared->send(head.before_key));
    ASSERT_TRUE(testkit::comes_true([&] { return shared->gate_took_everything(); }));
    ASSERT_EQ(status(gate.control("DELETE", "phones/" + removed_id)), 204);
    ASSERT_TRUE(shared->send(head.key_and_end));
    EXPECT_EQ(status(shared->read_reply()), 200);
}

TEST(GateConnectionEnding, ARemovalLeavesANewPhonesPairingWaitingOnTheRemovedOnesConnection) {
    GateServer gate;
    const auto [removed, removed_id] = gate.pair_phone();
    const auto shared = phone_connection(gate, removed);
    ASSERT_TRUE(shared);
    const auto made = gate.control("POST", "code");
    const auto code = json_util::parse(made.value().body).value().at("code").get<std::string>();
    ASSERT_TRUE(shared->send(testing::browser_pairing_request(code, "New phone").whole()));
    std::string pending;
    testkit::wait_until(
        [&] {
            const auto status = gate.status();
            for (const auto& one : status.at("pending")) pending = one.at("id").get<std::string>();
            return !pending.empty();
        },
        "the pairing to wait for consent");
    ASSERT_EQ(status(gate.control("DELETE", "phones/" + removed_id)), 204);
    EXPECT_NE(status(gate.control("POST", "pairing/" + pending, R"({"allow":true})")), 404);
    EXPECT_EQ(status(shared->read_reply()), 200);
}

}  // namespace
}  // namespace corvane::gate::ending_cases
