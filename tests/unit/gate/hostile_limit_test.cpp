// The gate at its connection limit: a newcomer is made room for by ending keyless
// connections in the order they came, whatever each has sent; what can lose no request
// goes first, the person's own connections last, and upgraded ones give their place back
// when they end. A removed phone's connections are cut with its tunnels.
#include "gate_outsiders.hpp"
#include "json_util.hpp"
#include "phone_requests.hpp"
#include "waiting.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::gate::server {
namespace {

using testing::allowed_pairing;
using testing::bearer;
using testing::Client;
using testing::ended_by_gate;
using testing::engine_at;
using testing::FakeEngine;
using testing::GateServer;
using testing::get;
using testing::oldest_ended;
using testing::pending_ids;
using testing::roundtrip;
using testing::status_of;
using testing::still_waiting;
using testkit::comes_true;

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

}  // namespace
}  // namespace corvane::gate::server
