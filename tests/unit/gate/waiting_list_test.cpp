// Whom the gate ends to make room: the keyless connections waiting for a request, in the
// order of ending, on plain data.
#include "gate/server/waiting_list.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::gate::server {
namespace {

using List = WaitingList<std::string>;

std::vector<std::string> handles(const std::vector<Chosen<std::string>>& chosen) {
    std::vector<std::string> out;
    for (const auto& one : chosen) out.push_back(one.handle);
    return out;
}

// Five waiting connections entered out of order: two that sent nothing, two with part of
// a head (charged 300 and 500 bytes beyond their own room), and a newcomer that its thread
// has not looked at yet, entered before all of them.
List five_waiting() {
    List list;
    list.enter({Stage::not_looked_at, 0}, 0, "newcomer since 0");
    list.enter({Stage::sent_part, 5}, 500, "partial since 5");
    list.enter({Stage::sent_nothing, 7}, 0, "nothing since 7");
    list.enter({Stage::sent_nothing, 3}, 0, "nothing since 3");
    list.enter({Stage::sent_part, 1}, 300, "partial since 1");
    return list;
}

// A newcomer not looked at yet goes last, however long ago it came: until its thread reads
// it, nobody knows that it sent nothing, and a whole request may be waiting in it.
TEST(WaitingList, ANewcomerEndsThoseThatSentNothingFirstAndThoseNotLookedAtLast) {
    List list = five_waiting();
    std::vector<std::string> order;
    while (const auto chosen = list.choose_one()) order.push_back(chosen->handle);
    EXPECT_EQ(order, (std::vector<std::string>{"nothing since 3", "nothing since 7", "partial since 1",
                                               "partial since 5", "newcomer since 0"}));
    EXPECT_EQ(list.size(), 0u);
    EXPECT_EQ(list.charged(), 0u);
}

struct RoomCase {
    const char* what;
    std::size_t need;
    std::vector<std::string> ended;
};

void PrintTo(const RoomCase& c, std::ostream* out) { *out << c.what; }

class RoomForMemory : public ::testing::TestWithParam<RoomCase> {};

// Ending a connection that holds nothing on the account gives nothing back: only those
// that hold some are ended, oldest first, until they cover what is needed; nobody when
// all of them together would not.
TEST_P(RoomForMemory, EndsTheOldestThatHoldEnough) {
    const auto& c = GetParam();
    List list = five_waiting();
    EXPECT_EQ(handles(list.choose_for(c.need)), c.ended) << c.what;
    std::size_t left = 800;
    for (const auto& ended : c.ended) left -= ended == "partial since 1" ? 300 : 500;
    EXPECT_EQ(list.charged(), left) << c.what;
    EXPECT_EQ(list.size(), 5 - c.ended.size()) << c.what;
}

INSTANTIATE_TEST_SUITE_P(WaitingList, RoomForMemory,
                         ::testing::Values(RoomCase{"a byte", 1, {"partial since 1"}},
                                           RoomCase{"exactly what the oldest holds", 300, {"partial since 1"}},
                                           RoomCase{"a byte more", 301, {"partial since 1", "partial since 5"}},
                                           RoomCase{"all they hold", 800, {"partial since 1", "partial since 5"}},
                                           RoomCase{"more than all of them hold", 801, {}}, RoomCase{"nothing", 0, {}}),
                         [](const auto& param) { return "case" + std::to_string(param.index); });

// A connection learns that it was chosen when it leaves the list after its wait: it is no
// longer there. One that left first can no longer be chosen; none is chosen twice.
TEST(WaitingList, OneChosenWhileItWaitedLearnsItWhenItLeaves) {
    List list = five_waiting();
    EXPECT_TRUE(list.leave({Stage::sent_nothing, 3})) << "woke before anyone chose it";
    EXPECT_FALSE(list.leave({Stage::sent_nothing, 3})) << "left once";
    const auto chosen = list.choose_one();
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->handle, "nothing since 7");
    EXPECT_FALSE(list.leave({Stage::sent_nothing, 7})) << "chosen while it waited";
    EXPECT_EQ(handles(list.choose_for(800)), (std::vector<std::string>{"partial since 1", "partial since 5"}));
    EXPECT_FALSE(list.leave({Stage::sent_part, 1}));
    EXPECT_TRUE(list.leave({Stage::not_looked_at, 0})) << "its thread took it up";
    EXPECT_FALSE(list.choose_one()) << "nobody is left to end";
}

}  // namespace
}  // namespace corvane::gate::server
