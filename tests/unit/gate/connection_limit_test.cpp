// One worker's share of the gate's connection limit as its connections use it, without
// sockets: places, standings, whom it ends and the charges given back when it does.
#include "gate/server/connection_limit.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::gate::server {
namespace {

constexpr std::string_view kPhone = "aaaaaaaaaaaaaaaa";
constexpr std::string_view kOtherPhone = "bbbbbbbbbbbbbbbb";

// A worker's limit of `size` places with its part of an account, and connections admitted
// and taken up on the test's thread, as the worker's would be: each records whether the
// limit ended it.
struct Limit {
    explicit Limit(std::size_t size, std::size_t part = 1 << 20)
        : limit(std::make_shared<ConnectionLimit>(context.get_executor(), size, whole, part)) {}

    struct Connection final : Endable {
        Connection(ConnectionPlace held, MemoryAccount& account) : share(account), place(std::move(held)) {}
        void end_now() noexcept override { ended = true; }
        AccountShare share;
        bool ended = false;
        ConnectionPlace place;
    };

    // Admits a newcomer and takes it up; false when it was turned away.
    bool admit() {
        auto place = limit->admit();
        if (!place) return false;
        auto& one = connections.emplace_back(std::make_unique<Connection>(std::move(*place), limit->outsiders()));
        EXPECT_TRUE(one->place.attach(one.get(), &one->share));
        return true;
    }
    Connection& at(std::size_t i) { return *connections[i]; }
    std::string ended() const {
        std::string pattern;
        for (const auto& one : connections) pattern += one->ended ? 'x' : '.';
        return pattern;
    }

    boost::asio::io_context context;
    MemoryAccount whole{1 << 20};
    std::shared_ptr<ConnectionLimit> limit;
    std::vector<std::unique_ptr<Connection>> connections;
};

// At the limit a newcomer ends the first in the order of ending there and then: its
// connection is closed, its charge comes back, and it is counted out at once, so that no
// more than the limit are ever open. What it does afterwards changes nothing.
TEST(ConnectionLimit, ANewcomerAtTheLimitEndsTheFirstAtOnceAndTheCountNeverPassesIt) {
    Limit limit(2);
    ASSERT_TRUE(limit.admit());
    ASSERT_TRUE(limit.admit());
    ASSERT_TRUE(limit.at(0).share.hold(1000));
    ASSERT_TRUE(limit.at(1).share.hold(500));
    ASSERT_TRUE(limit.admit());
    EXPECT_EQ(limit.ended(), "x..");
    EXPECT_EQ(limit.whole.in_use(), 500u) << "the first one's charge";
    EXPECT_FALSE(limit.at(0).share.hold(10)) << "an ended connection takes nothing more";
    EXPECT_FALSE(limit.at(0).place.stand(Tier::spent));
    EXPECT_FALSE(limit.at(0).place.begin_request());
    EXPECT_EQ(limit.limit->open(), 2u);
    limit.at(0).place.release();
    limit.at(0).place.release();
    EXPECT_EQ(limit.limit->open(), 2u) << "counted out once";
    EXPECT_TRUE(limit.at(1).place.stand(Tier::spent));
    limit.at(1).place.release();
    limit.context.poll();
    EXPECT_EQ(limit.limit->open(), 1u);
}

// The tiers as the connections stand in them: what can lose nothing first, the keyless in
// the order of their requests' first bytes, a connection that has carried a key buying
// nothing for its next request, the keyed between requests the one idle longest first,
// the kept never.
TEST(ConnectionLimit, NewcomersEndInTheOrderOfEndingWhateverTheConnectionsEarlierRequestsCarried) {
    Limit limit(5);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(limit.admit());
    auto& phone_used_first = limit.at(0).place;
    auto& phone_used_last = limit.at(1).place;
    auto& after_a_phone = limit.at(2).place;
    auto& keyless = limit.at(3).place;
    auto& pairing = limit.at(4).place;
    ASSERT_TRUE(phone_used_first.keep_keyed(kPhone));
    ASSERT_TRUE(phone_used_first.stand(Tier::keyed));
    ASSERT_TRUE(phone_used_last.keep_keyed(kPhone));
    ASSERT_TRUE(phone_used_last.stand(Tier::keyed));
    ASSERT_TRUE(after_a_phone.keep_keyed(kPhone));
    ASSERT_TRUE(after_a_phone.stand(Tier::keyed));
    ASSERT_TRUE(pairing.keep());
    // The first phone connection serves another request: it is now the one used last.
    ASSERT_TRUE(phone_used_first.begin_request());
    ASSERT_TRUE(phone_used_first.keep_keyed(kPhone));
    ASSERT_TRUE(phone_used_first.stand(Tier::keyed));
    // A keyless request begins on a connection whose last request was a phone's.
    ASSERT_TRUE(after_a_phone.begin_request());
    EXPECT_EQ(after_a_phone.tier(), Tier::keyless);
    EXPECT_FALSE(after_a_phone.keyed());

    // Each newcomer is served at once and kept while it is: the next one finds nothing
    // keyless but what was there before.
    const std::vector<std::string> expected{"...x.", "..xx.", ".xxx.", "xxxx."};
    for (const auto& pattern : expected) {
        ASSERT_TRUE(limit.admit());
        ASSERT_TRUE(limit.connections.back()->place.keep());
        EXPECT_EQ(limit.ended().substr(0, 5), pattern);
    }
    EXPECT_FALSE(keyless.tier() == Tier::kept);
    EXPECT_FALSE(limit.admit()) << "only the kept are left";
    EXPECT_EQ(limit.ended(), "xxxx.....");
}

// What nothing can end is not counted as endable: a keyed request being served, a pairing
// waiting for consent.
TEST(ConnectionLimit, WhatIsKeptIsNotEndable) {
    Limit limit(4);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(limit.admit());
    EXPECT_EQ(limit.limit->endable(), 3u);
    ASSERT_TRUE(limit.at(0).place.keep_keyed(kPhone));
    ASSERT_TRUE(limit.at(1).place.keep());
    EXPECT_EQ(limit.limit->endable(), 1u);
    ASSERT_TRUE(limit.at(0).place.stand(Tier::keyed));
    EXPECT_EQ(limit.limit->endable(), 2u) << "answered, it waits between requests";
    ASSERT_TRUE(limit.at(0).place.begin_request());
    ASSERT_TRUE(limit.at(0).place.keep_keyed(kPhone));
    EXPECT_EQ(limit.limit->endable(), 1u) << "serving its next request";
}

// Memory for one connection is made by ending others on the outsiders' account, never the
// one that needs it, never one that is kept, and never a phone's connection between
// requests, whatever its share holds; nobody when they don't hold enough. A keyless
// request after a phone's on the same connection is an outsider's like any other.
TEST(ConnectionLimit, MemoryIsMadeByEndingOutsidersButNeverTheAskerTheKeptOrAPhonesConnection) {
    Limit limit(8);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(limit.admit());
    auto& asker = limit.at(0);
    auto& kept = limit.at(1);
    auto& phone = limit.at(2);
    auto& after_a_phone = limit.at(3);
    auto& keyless = limit.at(4);
    ASSERT_TRUE(asker.share.hold(300));
    ASSERT_TRUE(kept.share.hold(300));
    ASSERT_TRUE(kept.place.keep());
    ASSERT_TRUE(phone.place.keep_keyed(kPhone));
    ASSERT_TRUE(phone.place.stand(Tier::keyed));
    ASSERT_TRUE(phone.share.hold(300));
    ASSERT_TRUE(after_a_phone.place.keep_keyed(kPhone));
    ASSERT_TRUE(after_a_phone.place.stand(Tier::keyed));
    ASSERT_TRUE(after_a_phone.place.begin_request());
    ASSERT_TRUE(after_a_phone.share.hold(300));
    ASSERT_TRUE(keyless.share.hold(300));

    EXPECT_FALSE(asker.place.reclaim(601)) << "only two outsiders hold some besides the asker";
    EXPECT_EQ(limit.ended(), ".....");
    EXPECT_EQ(limit.whole.in_use(), 1500u);
    EXPECT_TRUE(asker.place.reclaim(600));
    EXPECT_EQ(limit.ended(), "...xx");
    EXPECT_EQ(limit.whole.in_use(), 900u);
    EXPECT_FALSE(asker.place.reclaim(1)) << "the phone's and the kept one's are never taken";
}

// A removal ends the connections standing as that phone's: serving its request or waiting
// after one. Not one whose next request has begun and not said whose it is, not one whose
// last request was another phone's or the control key's, not a pairing waiting for consent.
TEST(ConnectionLimit, ACutEndsOnlyTheConnectionsStandingAsTheRemovedPhones) {
    Limit limit(8);
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(limit.admit());
    ASSERT_TRUE(limit.at(0).place.keep_keyed(kPhone));  // serving its request
    ASSERT_TRUE(limit.at(1).place.keep_keyed(kPhone));  // waiting for its next
    ASSERT_TRUE(limit.at(1).place.stand(Tier::keyed));
    ASSERT_TRUE(limit.at(2).place.keep_keyed(kPhone));  // another's head arriving
    ASSERT_TRUE(limit.at(2).place.stand(Tier::keyed));
    ASSERT_TRUE(limit.at(2).place.begin_request());
    ASSERT_TRUE(limit.at(3).place.keep_keyed(kPhone));  // another phone's request after it
    ASSERT_TRUE(limit.at(3).place.stand(Tier::keyed));
    ASSERT_TRUE(limit.at(3).place.begin_request());
    ASSERT_TRUE(limit.at(3).place.keep_keyed(kOtherPhone));
    ASSERT_TRUE(limit.at(4).place.keep_keyed(""));  // the control key's
    ASSERT_TRUE(limit.at(4).place.stand(Tier::keyed));
    ASSERT_TRUE(limit.at(5).place.keep_keyed(kPhone));  // a pairing waiting after it
    ASSERT_TRUE(limit.at(5).place.stand(Tier::keyed));
    ASSERT_TRUE(limit.at(5).place.begin_request());
    ASSERT_TRUE(limit.at(5).place.keep());

    limit.limit->cut(kPhone);
    EXPECT_EQ(limit.ended(), "xx....");
    EXPECT_EQ(limit.limit->open(), 4u);
    limit.limit->cut("");
    EXPECT_EQ(limit.ended(), "xx....") << "the control key is nobody's to remove";
}

// The limit and the outsiders' account are spread over the workers, each part within one
// of the others; a removal reaches every worker, on its own thread.
TEST(Connections, SpreadTheLimitAndTheAccountOverTheWorkersAndReachEveryOneOnItsThread) {
    boost::asio::io_context first;
    boost::asio::io_context second;
    boost::asio::io_context third;
    MemoryAccount outsiders(1000);
    Connections connections(8, outsiders);
    const std::vector<boost::asio::any_io_executor> workers{first.get_executor(), second.get_executor(),
                                                            third.get_executor()};
    const auto parts = connections.spread_over(workers);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0]->limit() + parts[1]->limit() + parts[2]->limit(), 8u);
    EXPECT_EQ(parts[2]->limit(), 2u);
    EXPECT_EQ(parts[0]->outsiders().total() + parts[1]->outsiders().total() + parts[2]->outsiders().total(), 1000u);
    EXPECT_EQ(connections.spread_over(workers), parts) << "once for all";

    std::vector<std::unique_ptr<Limit::Connection>> phones;
    for (const auto& part : parts) {
        auto place = part->admit();
        ASSERT_TRUE(place);
        auto& one = phones.emplace_back(std::make_unique<Limit::Connection>(std::move(*place), part->outsiders()));
        ASSERT_TRUE(one->place.attach(one.get(), &one->share));
        ASSERT_TRUE(one->place.keep_keyed(kPhone));
    }
    EXPECT_EQ(connections.open(), 3u);
    EXPECT_EQ(connections.endable(), 0u);
    ASSERT_TRUE(phones[0]->share.hold(300));
    EXPECT_FALSE(phones[0]->share.hold(parts[0]->outsiders().total() + 1)) << "within the worker's part";
    EXPECT_EQ(outsiders.in_use(), 300u) << "the whole counts every part";

    connections.cut(kPhone);
    EXPECT_FALSE(phones[0]->ended) << "ended on its own thread, not the remover's";
    first.poll();
    second.poll();
    third.poll();
    for (const auto& one : phones) EXPECT_TRUE(one->ended);
    EXPECT_EQ(connections.open(), 0u);
    EXPECT_EQ(outsiders.in_use(), 0u);

    Connections small(2, outsiders);
    EXPECT_EQ(small.spread_over(workers).size(), 2u) << "no worker without a place";
}

// A share gives back what it held when it is seized, once, and takes nothing from then on;
// one that moves takes on the other account only what it holds.
TEST(AccountShare, ASeizedShareGivesBackWhatItHeldOnceAndTakesNothingMore) {
    MemoryAccount account(1 << 20);
    MemoryAccount other(1 << 20);
    AccountShare share(account);
    ASSERT_TRUE(share.hold(5000));
    ASSERT_TRUE(share.move_to(other));
    EXPECT_EQ(account.in_use(), 0u);
    EXPECT_EQ(other.in_use(), 5000u);
    share.seize();
    share.seize();
    EXPECT_TRUE(share.seized());
    EXPECT_EQ(other.in_use(), 0u);
    EXPECT_FALSE(share.hold(1));
    EXPECT_TRUE(share.hold(0));
    EXPECT_FALSE(share.move_to(account));
    EXPECT_EQ(account.in_use(), 0u);
}

}  // namespace
}  // namespace corvane::gate::server
