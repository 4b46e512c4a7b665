// What the gate's threads do to one connection at once: a phone removed on the control
// API's thread while its connections are serving its requests, or moving on to their next,
// on their own threads, beside outsiders that keep the connection limit full. Its worth is
// in the ThreadSanitizer build (the tsan preset), which sees any touch of a connection from
// two threads without an order between them; every build sees the counts come back.
#include "gate_outsiders.hpp"
#include "waiting.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace corvane::gate::server {
namespace {

using testing::bearer;
using testing::Client;
using testing::closes_within;
using testing::GateServer;
using testing::get;
using testing::roundtrip;
using testing::status_of;

// Requests on one kept-alive connection until the gate ends it: each a phone's request
// with `key`, then a keyless one whose head comes in two pieces, so that the connection
// turns from the phone's to nobody's and back between every two. Counts the phone's that
// were answered in `served`. A connection ended before the phone's removal (for a newcomer,
// while it stood among the keyless) is opened again.
void use_until_cut(std::uint16_t port, const std::string& key, const std::atomic<bool>& removed,
                   std::atomic<int>& served) {
    for (;;) {
        Client phone(port);
        for (;;) {
            if (!phone.send(get("/__screen", bearer(key)))) break;
            const auto reply = phone.read_reply();
            if (!reply) break;
            if (reply->status != 200) return;  // the phone is gone: its key is refused
            ++served;
            if (!phone.send("GET /__corvane/health HTTP/1.1\r\n") || !phone.send("host: gate\r\n\r\n")) break;
            if (status_of(phone.read_reply()) != 200) break;
        }
        if (removed) return;
    }
}

// One request with `key` on a connection then kept idle, as a phone's browser keeps it,
// until the gate cuts it.
void idle_until_cut(std::uint16_t port, const std::string& key, std::atomic<int>& served) {
    Client phone(port);
    if (!phone.send(get("/__screen", bearer(key))) || status_of(phone.read_reply()) != 200) return;
    ++served;
    EXPECT_TRUE(closes_within(phone.fd(), std::chrono::seconds(60))) << "a removed phone's idle connection";
}

// Phones removed one after another, each while connections use it and others idle after
// using it, with the connection limit kept full by outsiders' heads that never end: every
// removal cuts the removed phone's connections wherever they are, and once everyone has
// gone the gate counts no connection open and no memory held.
TEST(GateThreads, PhonesRemovedWhileTheirConnectionsServeThem) {
    constexpr std::size_t kLimit = 24;
    constexpr int kPhones = 20;
    constexpr int kUsers = 8;
    GateServer gate([](GateConfig& config) { config.connection_limit = kLimit; });
    std::vector<std::pair<std::string, std::string>> phones;
    for (int i = 0; i < kPhones; ++i) phones.push_back(gate.pair_phone("Phone " + std::to_string(i)));

    std::atomic<bool> done{false};
    std::thread outsiders([&] {
        std::vector<std::unique_ptr<Client>> held;
        while (!done) {
            held.push_back(std::make_unique<Client>(gate.port()));
            held.back()->send("GET /__corvane/health HTTP/1.1\r\nhost: gate\r\n");
            if (held.size() > 2 * kLimit) held.erase(held.begin());
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    for (const auto& [key, id] : phones) {
        std::atomic<bool> removed{false};
        std::atomic<int> served{0};
        std::vector<std::thread> users;
        for (int i = 0; i < kUsers; ++i) {
            users.emplace_back([&, key = key] { use_until_cut(gate.port(), key, removed, served); });
            if (i % 4 == 0) users.emplace_back([&, key = key] { idle_until_cut(gate.port(), key, served); });
        }
        testkit::wait_until([&] { return served >= 4 * kUsers; }, "the phone's requests to be served");
        removed = true;
        EXPECT_EQ(status_of(gate.control("DELETE", "phones/" + id)), 204);
        for (auto& user : users) user.join();
    }
    done = true;
    outsiders.join();

    EXPECT_EQ(status_of(roundtrip(gate.port(), get("/__corvane/health"))), 200);
    EXPECT_TRUE(testkit::comes_true([&] { return gate.state().connections->open() == 0; }))
        << "open: " << gate.state().connections->open();
    EXPECT_TRUE(testkit::comes_true([&] {
        return gate.state().outsiders_account.in_use() == 0 && gate.state().phones_account.in_use() == 0;
    })) << "held: "
        << gate.state().outsiders_account.in_use() << " and " << gate.state().phones_account.in_use();
}

}  // namespace
}  // namespace corvane::gate::server
