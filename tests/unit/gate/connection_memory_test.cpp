// What a connection is charged for what it holds, and on which account, apart from any
// socket: the gate's state alone, with small accounts.
#include "gate/gate_state.hpp"
#include "gate/server/charge.hpp"
#include "testkit.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace corvane::gate::server {
namespace {

// The outsiders' account holds 32 KiB here, small enough for one holding to fill it. The refusal
// test does exactly that with kAccount + kOwnAllowance.
constexpr std::size_t kAccount = 32 * 1024;
constexpr const char* kControlKey = "control-key-for-tests";

// Each test builds its own gate state in a fresh temporary directory, so both accounts start
// empty. The member order matters: dir and context must exist before the state that uses them.
struct Accounts {
    testkit::TempDir dir;
    asio::io_context context;
    // The lambda runs at once so the configuration can be filled in and moved into the state
    // during member initialization.
    GateRef state = [&] {
        GateConfig config;
        config.data_dir = dir.path();
        config.control_key = kControlKey;
        config.account_size = kAccount;
        return std::make_shared<GateState>(context.get_executor(), std::move(config));
    }();

    // A place under no limit: nobody is ended for these connections.
    ConnectionPlace place;

    // Both readers report what is in use now on the gate's own accounts, not what any one
    // connection holds.
    std::size_t outsiders() const { return state->outsiders_account.in_use(); }
    std::size_t phones() const { return state->phones_account.in_use(); }
};

// Offered keys with an empty first member and the given string as the second. The test below sees
// the right string admitted and "not-the-key" refused.
OfferedKeys control_key(std::string_view key) { return {{}, key}; }

// Across the cases below, the outsiders' charge is the three parts' sum less kOwnAllowance, and
// zero when the sum is within it. For example, {7500, 0, 0} is charged 7500 - kOwnAllowance.
struct ChargeCase {
    const char* what;
    Holding holding;
    std::size_t charged;
};

// Failure messages then name the case by its description rather than dumping its bytes.
void PrintTo(const ChargeCase& c, std::ostream* out) { *out << c.what; }

class WhatAnOutsiderIsCharged : public ::testing::TestWithParam<ChargeCase> {};

// Each case gets its own accounts, so no charge carries over from one case to the next.
TEST_P(WhatAnOutsiderIsCharged, IsWhatItHoldsBeyondItsOwnRoom) {
    const auto& c = GetParam();
    Accounts accounts;
    ConnectionMemory memory(*accounts.state, accounts.place);
    ASSERT_TRUE(memory.hold(c.holding)) << c.what;
    EXPECT_EQ(accounts.outsiders(), c.charged) << c.what;
    EXPECT_EQ(accounts.phones(), 0u) << c.what;
}

// Cases are named by index, since the descriptions contain spaces and cannot be test names.
INSTANTIATE_TEST_SUITE_P(
    ConnectionMemory, WhatAnOutsiderIsCharged,
    ::testing::Values(ChargeCase{"one byte waiting for the rest of its head", {1, 0, 0}, 0},
                      ChargeCase{"a small whole head", {0, 46 + 80, 0}, 0},
                      ChargeCase{"a small pairing request with its body", {40, 135 + 3 * 80, 40}, 0},
                      ChargeCase{"exactly its own room", {kOwnAllowance, 0, 0}, 0},
                      ChargeCase{"a head of 7.5 KB still arriving", {7500, 0, 0}, 7500 - kOwnAllowance},
                      ChargeCase{"a read buffer's whole room and a head",
                                 {wire::kHeadBufferStart, 2000, 0},
                                 wire::kHeadBufferStart + 2000 - kOwnAllowance},
                      ChargeCase{"a body being read", {100, 500, 16384}, 100 + 500 + 16384 - kOwnAllowance}),
    [](const auto& param) { return "case" + std::to_string(param.index); });

// First holds kAccount + kOwnAllowance and so is charged kAccount, which fills the account. Second
// then fits its own room at no charge, but one allowance more is refused.
TEST(ConnectionMemory, WhatFindsNoRoomIsRefusedHoldingWhatItHeld) {
    Accounts accounts;
    ConnectionMemory first(*accounts.state, accounts.place);
    ConnectionMemory second(*accounts.state, accounts.place);
    ASSERT_TRUE(first.hold({kAccount + kOwnAllowance, 0, 0}));
    EXPECT_EQ(accounts.outsiders(), kAccount);
    ASSERT_TRUE(second.hold({kOwnAllowance, 0, 0})) << "its own room needs nothing of the account";
    // A refused hold leaves the earlier holding and its charge as they were: the outsiders'
    // account stays at kAccount.
    EXPECT_FALSE(second.hold({2 * kOwnAllowance, 0, 0}));
    EXPECT_EQ(accounts.outsiders(), kAccount);
    // Shrinking to 100 bytes, within the allowance, returns the whole kAccount. That makes room
    // for second's extra kOwnAllowance.
    ASSERT_TRUE(first.hold({100, 0, 0})) << "shrinking always succeeds";
    EXPECT_EQ(accounts.outsiders(), 0u);
    EXPECT_TRUE(second.hold({2 * kOwnAllowance, 0, 0}));
    EXPECT_EQ(accounts.outsiders(), kOwnAllowance);
}

// A key is looked for only when the outsiders' account has no room; once known, the
// connection is charged to the phones' account only what grows beyond the read buffer's
// starting room, until it settles after its request.
TEST(ConnectionMemory, AKnownKeyIsLookedForOnlyWhenTheOutsidersHaveNoRoom) {
    Accounts accounts;
    ConnectionMemory memory(*accounts.state, accounts.place);
    int looks = 0;
    const auto keys = [&] {
        ++looks;
        return control_key(kControlKey);
    };
    // This holding fits the outsiders' account, so the key callback is never called.
    ASSERT_TRUE(memory.hold({wire::kHeadBufferStart, 1000, 0}, keys));
    EXPECT_EQ(looks, 0);
    const Holding large{wire::kHeadBufferStart * 2, 24000, 0};
    // This larger holding does not fit, so the keys are looked at once. The connection's whole
    // charge leaves the outsiders' account rather than being split between the two.
    ASSERT_TRUE(memory.hold(large, keys));
    EXPECT_EQ(looks, 1);
    EXPECT_EQ(accounts.outsiders(), 0u);
    EXPECT_EQ(accounts.phones(), wire::kHeadBufferStart + 24000 - wire::kHeadBufferStart);
    // Settling after the request returns everything charged to the phones' account.
    memory.settle();
    EXPECT_EQ(accounts.phones(), 0u);
    // After settling, the key is no longer known. A wrong key is refused and puts nothing back on
    // the outsiders' account.
    EXPECT_FALSE(memory.hold(large, [] { return control_key("not-the-key"); })) << "the next request has no key";
    EXPECT_EQ(accounts.outsiders(), 0u);
}

// Both connections go out of scope inside the inner block, and their charges must come back
// without any explicit release.
TEST(ConnectionMemory, AConnectionGivesBackEverythingWhenItEnds) {
    Accounts accounts;
    {
        ConnectionMemory outsider(*accounts.state, accounts.place);
        ConnectionMemory phone(*accounts.state, accounts.place);
        ASSERT_TRUE(outsider.hold({wire::kHeadBufferStart, 4000, 0}));
        // Marking the key known sends this connection's holding to the phones' account without any
        // keys being offered.
        ASSERT_TRUE(phone.key_known());
        ASSERT_TRUE(phone.hold({wire::kHeadBufferStart * 2, 9000, 0}));
        EXPECT_GT(accounts.outsiders(), 0u);
        EXPECT_GT(accounts.phones(), 0u);
    }
    EXPECT_EQ(accounts.outsiders(), 0u);
    EXPECT_EQ(accounts.phones(), 0u);
}

}  // namespace
}  // namespace corvane::gate::server
