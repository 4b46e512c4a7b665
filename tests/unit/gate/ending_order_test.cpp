// Whom the gate ends to make room, and in what order, on plain data.
#include "gate/server/ending_order.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace corvane::gate::server {
namespace {

using Order = EndingOrder<std::string>;

// Seven open connections entered out of order: three keyless ones that came at 1, 3 and 5
// (what each has sent does not matter), one lingering after its refusal and one idle
// after its answer, a phone's idle connection, and a kept one (a pairing waiting for
// consent), with what each holds on the outsiders' account.
Order seven_open() {
    Order order;
    order.enter({Tier::keyed, 0}, "phone idle since 0");
    order.enter({Tier::keyless, 5}, "keyless since 5");
    order.enter({Tier::kept, 2}, "kept since 2");
    order.enter({Tier::spent, 9}, "idle after its answer since 9");
    order.enter({Tier::keyless, 1}, "keyless since 1");
    order.enter({Tier::spent, 7}, "refusal lingering since 7");
    order.enter({Tier::keyless, 3}, "keyless since 3");
    return order;
}

const std::map<std::string, std::size_t> kCharges{
    {"keyless since 1", 300},    {"keyless since 3", 0},           {"keyless since 5", 500},
    {"phone idle since 0", 200}, {"refusal lingering since 7", 0}, {"idle after its answer since 9", 0},
    {"kept since 2", 1000},
};
std::size_t charge_of(const std::string& handle) { return kCharges.at(handle); }

// What can lose no request goes first; then the keyless in the order they came, whatever
// they have sent, so that one byte buys no precedence; the person's own connections last;
// the kept never.
TEST(EndingOrder, NewcomersEndWhatCanLoseNothingFirstThenTheKeylessAsTheyCameAndTheKeyedLast) {
    Order order = seven_open();
    std::vector<std::string> ended;
    while (const auto one = order.take_first()) ended.push_back(*one);
    EXPECT_EQ(ended,
              (std::vector<std::string>{"refusal lingering since 7", "idle after its answer since 9", "keyless since 1",
                                        "keyless since 3", "keyless since 5", "phone idle since 0"}));
    EXPECT_EQ(order.size(), 1u) << "the kept one stays";
    EXPECT_EQ(order.endable(), 0u);
}

struct MemoryCase {
    const char* what;
    std::size_t need;
    std::optional<Standing> asker;
    std::vector<std::string> ended;
};

void PrintTo(const MemoryCase& c, std::ostream* out) { *out << c.what; }

class MemoryForARequest : public ::testing::TestWithParam<MemoryCase> {};

// Ending a connection that holds nothing on the account gives nothing back, and the one
// that needs the memory never ends itself for it: the others that hold some are ended in
// the order of ending until they cover what is needed; nobody when all of them together
// would not.
TEST_P(MemoryForARequest, EndsOthersInTheOrderOfEndingUntilTheyHoldEnough) {
    const auto& c = GetParam();
    Order order = seven_open();
    EXPECT_EQ(order.take_for(c.need, charge_of, c.asker), c.ended) << c.what;
    EXPECT_EQ(order.size(), 7 - c.ended.size()) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    EndingOrder, MemoryForARequest,
    ::testing::Values(
        MemoryCase{"a byte", 1, std::nullopt, {"keyless since 1"}},
        MemoryCase{"exactly what the first that holds some holds", 300, std::nullopt, {"keyless since 1"}},
        MemoryCase{"a byte more", 301, std::nullopt, {"keyless since 1", "keyless since 5"}},
        MemoryCase{"all the keyless hold, and the phone's idle connection's",
                   1000,
                   std::nullopt,
                   {"keyless since 1", "keyless since 5", "phone idle since 0"}},
        MemoryCase{"more than all but the kept hold", 1001, std::nullopt, {}},
        MemoryCase{"nothing", 0, std::nullopt, {}},
        MemoryCase{"a byte, for the first that holds some", 1, Standing{Tier::keyless, 1}, {"keyless since 5"}},
        MemoryCase{"all the others hold, for the first", 701, Standing{Tier::keyless, 1}, {}}),
    [](const auto& param) { return "case" + std::to_string(param.index); });

// A connection that moves stands behind those already in its new tier; one that was chosen
// is no longer there, so it can neither move nor leave, and is never chosen twice.
TEST(EndingOrder, OneThatMovesStandsBehindThoseAlreadyThereAndOneChosenIsGone) {
    Order order = seven_open();
    EXPECT_TRUE(order.move({Tier::keyless, 1}, {Tier::spent, 10})) << "answered, now idle";
    EXPECT_TRUE(order.move({Tier::kept, 2}, {Tier::keyless, 11})) << "its next request began";
    EXPECT_EQ(order.take_first(), "refusal lingering since 7");
    EXPECT_EQ(order.take_first(), "idle after its answer since 9");
    EXPECT_EQ(order.take_first(), "keyless since 1");
    EXPECT_FALSE(order.move({Tier::spent, 10}, {Tier::keyless, 12})) << "chosen while it waited";
    EXPECT_FALSE(order.leave({Tier::spent, 10}));
    EXPECT_TRUE(order.leave({Tier::keyless, 3})) << "it went on its own";
    EXPECT_EQ(order.take_first(), "keyless since 5");
    EXPECT_EQ(order.take_first(), "kept since 2") << "the once kept one, as of its new request";
    EXPECT_EQ(order.take_first(), "phone idle since 0");
    EXPECT_FALSE(order.take_first()) << "nobody is left";
}

// A removed phone's connections are cut whatever they are doing, kept ones too.
TEST(EndingOrder, ACutTakesEveryoneItNamesKeptOnesToo) {
    Order order = seven_open();
    const auto cut = order.take_if([](const std::string& handle) {
        return handle.find("since 2") != std::string::npos || handle.starts_with("phone");
    });
    EXPECT_EQ(cut, (std::vector<std::string>{"phone idle since 0", "kept since 2"}));
    EXPECT_EQ(order.size(), 5u);
}

}  // namespace
}  // namespace corvane::gate::server
