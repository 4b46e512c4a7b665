// The pairing watch: each waiting request announced once while it waits, in the gate's
// order, with the window raised for it.
#include "background/pairing_watch.hpp"
#include "tray_kit.hpp"

#include <gtest/gtest.h>

namespace corvane::desktop::pairing_watch {
namespace {

using testing::ScriptedGate;
using testing::TrayDesktop;

Pending request(const char* id, const char* name = "Phone") { return Pending{id, name, 1'700'000'000}; }

std::vector<std::string> ids(const std::vector<Pending>& list) {
    std::vector<std::string> out;
    for (const auto& p : list) out.push_back(p.id);
    return out;
}

TEST(PairingAnnounced, EachRequestOnceWhileItWaits) {
    Announced announced;
    const auto a = request("a1"), b = request("b2"), c = request("c3");
    EXPECT_EQ(ids(announced.fresh({a, b})), (std::vector<std::string>{"a1", "b2"})) << "first seen, in order";
    EXPECT_TRUE(announced.fresh({a, b}).empty()) << "still waiting";
    EXPECT_TRUE(announced.fresh({b}).empty()) << "a1 was decided";
    EXPECT_EQ(ids(announced.fresh({b, c})), (std::vector<std::string>{"c3"})) << "only the new one";
    EXPECT_TRUE(announced.fresh({}).empty());
    EXPECT_EQ(ids(announced.fresh({a})), (std::vector<std::string>{"a1"})) << "gone and back: announced again";
}

TEST(PairingWatchPass, RaisesTheWindowAndTellsThePageOncePerRequest) {
    ScriptedGate gate;
    TrayDesktop desktop;
    desktop.set_up(gate.port());
    GateStatus status;
    status.pending = {request("00000000000000a1", "Ana's phone"), request("00000000000000b2", "Bo")};
    gate.set_status(status);

    Announced announced;
    pass(desktop.handle, announced);
    pass(desktop.handle, announced);
    EXPECT_EQ(desktop.shell.shows.load(), 2);
    const auto events = desktop.shell.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "pairing-request");
    EXPECT_EQ(events[0].payload.dump(), R"({"id":"00000000000000a1","name":"Ana's phone","requested_at":1700000000})");
    EXPECT_EQ(events[1].payload["id"], "00000000000000b2");

    // An outage forgets nothing: the request still waiting afterwards is not announced again.
    gate.set_status(std::nullopt);
    pass(desktop.handle, announced);
    gate.set_status(status);
    pass(desktop.handle, announced);
    EXPECT_EQ(desktop.shell.events().size(), 2u);
}

TEST(PairingWatchPass, WithoutAGatePortItAsksNothing) {
    ScriptedGate gate;
    TrayDesktop desktop;
    (void)desktop.secrets.set("control-key", "k-1");
    Announced announced;
    pass(desktop.handle, announced);
    EXPECT_TRUE(gate.requests().empty());
    EXPECT_TRUE(desktop.shell.events().empty());
}

}  // namespace
}  // namespace corvane::desktop::pairing_watch
