// The gate's connection limit as the connections' threads and the askers on other threads
// use it, without sockets: places, standings, and the charges given back when it ends some.
#include "gate/server/connection_limit.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvane::gate::server {
namespace {

// A limit of `size` places and an account, with connections admitted and taken up by a
// thread that never runs: an end posted to it never comes, so what the limit did is seen
// in the places and the shares alone.
struct Limit {
    explicit Limit(std::size_t size) : limit(std::make_shared<ConnectionLimit>(size)) {}

    // Admits a newcomer and takes it up with a share of its own; none when it was turned away.
    ConnectionPlace* admit() {
        auto place = limit->admit(context.get_executor());
        if (!place) return nullptr;
        auto& one = connections.emplace_back(std::make_unique<Connection>(std::move(*place), account));
        EXPECT_TRUE(one->place.attach(nullptr, &one->share));
        return &one->place;
    }
    AccountShare& share(std::size_t i) { return connections[i]->share; }
    ConnectionPlace& place(std::size_t i) { return connections[i]->place; }

    struct Connection {
        Connection(ConnectionPlace held, MemoryAccount& account) : share(account), place(std::move(held)) {}
        AccountShare share;
        ConnectionPlace place;
    };

    boost::asio::io_context context;
    MemoryAccount account{1 << 20};
    std::shared_ptr<ConnectionLimit> limit;
    std::vector<std::unique_ptr<Connection>> connections;
};

// At the limit a newcomer ends the first in the order of ending; what that one held goes
// back at once; it learns that it was chosen at its next change of standing; its place
// comes back when it goes, once.
TEST(ConnectionLimit, ANewcomerAtTheLimitEndsTheFirstAndItsChargeComesBackAtOnce) {
    Limit limit(2);
    ASSERT_TRUE(limit.admit());
    ASSERT_TRUE(limit.admit());
    ASSERT_TRUE(limit.share(0).hold(1000));
    ASSERT_TRUE(limit.share(1).hold(500));
    ASSERT_TRUE(limit.admit());
    EXPECT_EQ(limit.account.in_use(), 500u) << "the first one's charge";
    EXPECT_TRUE(limit.share(0).seized());
    EXPECT_FALSE(limit.share(0).hold(10)) << "an ended connection takes nothing more";
    EXPECT_FALSE(limit.place(0).stand(Tier::spent));
    EXPECT_EQ(limit.limit->open(), 3u) << "its place until it goes";
    limit.place(0).release();
    limit.place(0).release();
    EXPECT_EQ(limit.limit->open(), 2u);
    EXPECT_TRUE(limit.place(1).stand(Tier::spent));
}

// Memory for one connection is made by ending others, never the one that needs it, and
// never one that is kept; nobody when they don't hold enough.
TEST(ConnectionLimit, MemoryIsMadeByEndingOthersButNeverTheAskerOrTheKept) {
    Limit limit(8);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(limit.admit());
    ASSERT_TRUE(limit.share(0).hold(300));
    ASSERT_TRUE(limit.share(1).hold(300));
    ASSERT_TRUE(limit.share(2).hold(300));
    ASSERT_TRUE(limit.place(1).keep());
    EXPECT_FALSE(limit.place(0).reclaim(301)) << "only the third holds some besides the asker";
    EXPECT_EQ(limit.account.in_use(), 900u);
    EXPECT_TRUE(limit.place(0).reclaim(300));
    EXPECT_TRUE(limit.share(2).seized());
    EXPECT_FALSE(limit.share(0).seized());
    EXPECT_FALSE(limit.share(1).seized());
    EXPECT_EQ(limit.account.in_use(), 600u);
}

// A removed phone's connections are cut wherever they stand, being served or between
// requests; one whose last keyed request was another phone's or the control key's is not,
// though an earlier one was the removed phone's (the tunnel's connections carry many
// phones' requests in turn).
TEST(ConnectionLimit, ACutEndsEveryConnectionWhoseLastKeyedRequestWasTheHolders) {
    Limit limit(8);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(limit.admit());
    ASSERT_TRUE(limit.place(0).keep("aaaaaaaaaaaaaaaa"));
    ASSERT_TRUE(limit.place(1).keep("aaaaaaaaaaaaaaaa"));
    ASSERT_TRUE(limit.place(1).stand(Tier::keyed));
    ASSERT_TRUE(limit.place(2).keep("aaaaaaaaaaaaaaaa"));
    ASSERT_TRUE(limit.place(2).keep("bbbbbbbbbbbbbbbb"));
    ASSERT_TRUE(limit.place(3).keep("aaaaaaaaaaaaaaaa"));
    ASSERT_TRUE(limit.place(3).keep(""));
    limit.limit->cut("aaaaaaaaaaaaaaaa");
    EXPECT_FALSE(limit.place(0).stand(Tier::keyed));
    EXPECT_FALSE(limit.place(1).keep());
    EXPECT_TRUE(limit.place(2).keep());
    EXPECT_TRUE(limit.place(3).keep());
    EXPECT_TRUE(limit.place(4).keep());
    EXPECT_EQ(limit.limit->endable(), 0u);
}

// A phone's kept-alive connection serves its next request where it stands, without the
// limit's lock: a newcomer at the limit passes it over while that request is served (and
// is turned away when nobody else can go), and once it is answered it can go again.
TEST(ConnectionLimit, AKeyedConnectionServingItsNextRequestIsPassedOverUntilItIsAnswered) {
    const std::string phone = "aaaaaaaaaaaaaaaa";
    Limit limit(2);
    ASSERT_TRUE(limit.admit());
    ASSERT_TRUE(limit.admit());
    ASSERT_TRUE(limit.place(0).keep(phone));
    ASSERT_TRUE(limit.place(0).stand(Tier::keyed));
    ASSERT_TRUE(limit.place(1).keep()) << "a pairing waiting for consent";
    ASSERT_TRUE(limit.place(0).keep(phone));
    EXPECT_EQ(limit.place(0).tier(), Tier::keyed) << "served where it stands";
    EXPECT_FALSE(limit.admit()) << "the one serving a keyed request was ended";
    EXPECT_TRUE(limit.place(0).settle_keyed());
    EXPECT_TRUE(limit.admit()) << "answered, it can go";
    EXPECT_FALSE(limit.place(0).keep(phone)) << "chosen before its next request";
    EXPECT_FALSE(limit.place(0).settle_keyed());
}

// Whichever comes first, a newcomer's choice or the phone's next request, a keyed request
// is never ended while it is served.
TEST(ConnectionLimit, AKeyedRequestBegunAsANewcomerComesIsNeverEndedWhileServed) {
    const std::string phone = "aaaaaaaaaaaaaaaa";
    for (int round = 0; round < 2000; ++round) {
        Limit limit(1);
        ASSERT_TRUE(limit.admit());
        ASSERT_TRUE(limit.place(0).keep(phone));
        ASSERT_TRUE(limit.place(0).stand(Tier::keyed));
        std::atomic<bool> go{false};
        std::thread newcomer([&] {
            while (!go.load()) {}
            auto place = limit.limit->admit(limit.context.get_executor());
        });
        go.store(true);
        bool ended_while_served = false;
        for (int request = 0; request < 64; ++request) {
            if (!limit.place(0).keep(phone)) break;  // chosen between requests
            // Served for a while, so that the newcomer mostly comes meanwhile: a chooser
            // that took it would have seized its share.
            for (int look = 0; look < 1000 && !ended_while_served; ++look) ended_while_served = limit.share(0).seized();
            if (ended_while_served) break;
            // Answered, it stands between requests again, where the newcomer may take it at
            // once; then it goes.
            if (!limit.place(0).settle_keyed()) break;
        }
        newcomer.join();
        ASSERT_FALSE(ended_while_served) << "round " << round;
    }
}

// Whatever the owner does while another thread seizes its share, the share gives back
// exactly what it held, once, and takes nothing from then on: the account ends where it
// began.
TEST(AccountShare, ASeizedShareGivesBackWhatItHeldOnceWhateverItsOwnerDoes) {
    MemoryAccount account(1 << 20);
    MemoryAccount other(1 << 20);
    for (int round = 0; round < 2000; ++round) {
        AccountShare share(account);
        std::atomic<bool> go{false};
        std::thread seizer([&] {
            while (!go.load()) {}
            share.seize();
        });
        go.store(true);
        for (std::size_t i = 1; i <= 256; ++i) share.hold((i * 4099) % 65536);
        seizer.join();
        EXPECT_TRUE(share.seized());
        EXPECT_FALSE(share.hold(1));
        EXPECT_FALSE(share.move_to(other));
        ASSERT_EQ(account.in_use(), 0u) << "round " << round;
        ASSERT_EQ(other.in_use(), 0u) << "round " << round;
    }
}

}  // namespace
}  // namespace corvane::gate::server
