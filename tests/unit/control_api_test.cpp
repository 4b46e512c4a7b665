// The control API's records as both ends see them: the bytes the gate writes, the
// client's strict reading of them, and a running gate read by the client.
#include "control_api.hpp"

#include "gate_client.hpp"
#include "gate_harness.hpp"
#include "json_util.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

namespace corvane {
namespace {

using namespace std::chrono_literals;

// Pairs a record with the exact compact text the gate must write for it; `what` names the case in
// failure messages.
struct WrittenCase {
    const char* what;
    GateStatus status;
    std::string text;
};

// Only the three flags are set. The phone and pending lists keep their defaults, which the
// fresh-gate case shows are written as empty arrays.
GateStatus flags(bool paused, bool signed_out, bool keep_awake) {
    GateStatus status;
    status.paused = paused;
    status.signed_out = signed_out;
    status.keep_awake = keep_awake;
    return status;
}

// Takes the status by value, so a temporary from `flags` or `GateStatus{}` can be passed straight
// in and returned with both lists replaced.
GateStatus with(GateStatus status, std::vector<PhoneInfo> phones, std::vector<Pending> pending) {
    status.phones = std::move(phones);
    status.pending = std::move(pending);
    return status;
}

TEST(ControlApiStatus, TheGatesBytesReadBackAsTheSameRecord) {
    // The largest u64 is written as 18446744073709551615. This checks that seconds come out as
    // exact unsigned integers and read back without loss.
    constexpr auto kMost = std::numeric_limits<std::uint64_t>::max();
    // The expected texts fix three things. Keys are in alphabetical order, both at the top level
    // and inside each entry. List entries keep the order they were given in: the pending entry
    // with id bbbb… stays ahead of aaaa…. An absent last_seen is written as null.
    const std::vector<WrittenCase> cases = {
        {"a fresh gate", GateStatus{},
         R"({"keep_awake":true,"paused":false,"pending":[],"phones":[],"signed_out":false})"},
        {"every flag the other way", flags(true, true, false),
         R"({"keep_awake":false,"paused":true,"pending":[],"phones":[],"signed_out":true})"},
        {"only paused", flags(true, false, true),
         R"({"keep_awake":true,"paused":true,"pending":[],"phones":[],"signed_out":false})"},
        {"only signed out", flags(false, true, true),
         R"({"keep_awake":true,"paused":false,"pending":[],"phones":[],"signed_out":true})"},
        {"a phone never seen and one seen",
         with(GateStatus{}, {{"0123456789abcdef", "A", 5, std::nullopt}, {"1111111111111111", "B", 6, 9}}, {}),
         R"({"keep_awake":true,"paused":false,"pending":[],"phones":[)"
         R"({"added_at":5,"id":"0123456789abcdef","last_seen":null,"name":"A"},)"
         R"({"added_at":6,"id":"1111111111111111","last_seen":9,"name":"B"}],"signed_out":false})"},
        {"requests in order of arrival",
         with(GateStatus{}, {}, {{"bbbbbbbbbbbbbbbb", "Two", 11}, {"aaaaaaaaaaaaaaaa", "One", 10}}),
         R"({"keep_awake":true,"paused":false,"pending":[)"
         R"({"id":"bbbbbbbbbbbbbbbb","name":"Two","requested_at":11},)"
         R"({"id":"aaaaaaaaaaaaaaaa","name":"One","requested_at":10}],"phones":[],"signed_out":false})"},
        {"names that need escaping and the largest seconds",
         with(flags(false, false, false), {{"c", "Ana's \"phone\" \xe2\x98\x8e\n", kMost, kMost}},
              {{"d", "back\\slash\t", kMost}}),
         R"({"keep_awake":false,"paused":false,"pending":[)"
         R"({"id":"d","name":"back\\slash\t","requested_at":18446744073709551615}],"phones":[)"
         R"({"added_at":18446744073709551615,"id":"c","last_seen":18446744073709551615,)"
         "\"name\":\"Ana's \\\"phone\\\" \xe2\x98\x8e\\n\"}],\"signed_out\":false}"},
    };
    // Each case is checked both ways: writing must give exactly the expected text, and the strict
    // reader must rebuild an equal record. A field added to only one side fails here.
    for (const auto& c : cases) {
        const std::string written = json_util::dump_compact(control_api::status_json(c.status));
        EXPECT_EQ(written, c.text) << c.what;
        const auto read = control_api::read_status(written);
        // The dereference below needs a value, so a read error ends the test here and prints the
        // reader's sentence.
        ASSERT_TRUE(read) << c.what << ": " << read.error().text();
        EXPECT_EQ(*read, c.status) << c.what;
    }
}

TEST(ControlApiStatus, EmptyListsAreEmptyArrays) {
    // An empty list is written as an empty array, not as null or an object.
    EXPECT_EQ(json_util::dump_compact(control_api::info_json({})), "[]");
    EXPECT_EQ(json_util::dump_compact(control_api::pending_json({})), "[]");
}

// The members of each phone object come out by key name, so added_at precedes id whatever order
// the struct declares them in.
TEST(ControlApiStatus, PhonesSortTheirMembersByName) {
    const std::vector<PhoneInfo> list = {{"0123456789abcdef", "A", 5, std::nullopt}, {"1111111111111111", "B", 6, 9}};
    EXPECT_EQ(json_util::dump_compact(control_api::info_json(list)),
              R"([{"added_at":5,"id":"0123456789abcdef","last_seen":null,"name":"A"},)"
              R"({"added_at":6,"id":"1111111111111111","last_seen":9,"name":"B"}])");
}

// When `read` is empty, the text must be refused and `error` holds the exact sentence expected
// from the reader.
struct StatusCase {
    std::string text;
    std::optional<GateStatus> read;
    std::string error;  // when it does not read
};

// Absent fields take their defaults. Unknown keys are ignored, even one whose value holds a
// repeated key. A missing or null last_seen both read as no value. Repeated known keys, wrong
// types, missing added_at or requested_at, negative seconds and fractional seconds are refused.
// Empty text is refused with the same sentence as "null".
TEST(ControlApiStatus, ReadsDefaultsAndRefusesWhatDoesNotFit) {
    GateStatus defaults;
    GateStatus never_seen;
    never_seen.phones = {PhoneInfo{"a", "n", 7, std::nullopt}};
    // The error sentences are compared word for word, so any change to the reader's wording must
    // be made here too.
    const std::vector<StatusCase> cases = {
        {"{}", defaults, ""},
        {R"({"extra":{"paused":1,"paused":2},"keep_awake":true})", defaults, ""},
        {R"({"phones":[{"id":"a","name":"n","added_at":7}]})", never_seen, ""},
        {R"({"phones":[{"id":"a","name":"n","added_at":7,"last_seen":null}]})", never_seen, ""},
        {"", std::nullopt, "invalid type: null, expected struct GateStatus"},
        {"null", std::nullopt, "invalid type: null, expected struct GateStatus"},
        {"[]", std::nullopt, "invalid type: sequence, expected struct GateStatus"},
        {R"({"paused":false,"paused":true})", std::nullopt, "duplicate field `paused`"},
        {R"({"phones":[{"id":"a","id":"b","name":"n","added_at":7}]})", std::nullopt, "duplicate field `id`"},
        {R"({"paused":null})", std::nullopt, "invalid type: null, expected a boolean"},
        {R"({"signed_out":"true"})", std::nullopt, "invalid type: string \"true\", expected a boolean"},
        {R"({"phones":[{"id":"a","name":"n"}]})", std::nullopt, "missing field `added_at`"},
        {R"({"phones":[{"id":1,"name":"n","added_at":7}]})", std::nullopt,
         "invalid type: integer `1`, expected a string"},
        {R"({"phones":[{"id":"a","name":false,"added_at":7}]})", std::nullopt,
         "invalid type: boolean `false`, expected a string"},
        {R"({"pending":[{"id":"a","name":"n","requested_at":"5"}]})", std::nullopt,
         "invalid type: string \"5\", expected u64"},
        {R"({"phones":[{"id":"a","name":"n","added_at":-1}]})", std::nullopt,
         "invalid value: integer `-1`, expected u64"},
        {R"({"phones":[{"id":"a","name":"n","added_at":1.5}]})", std::nullopt,
         "invalid type: floating point `1.5`, expected u64"},
        {R"({"phones":{}})", std::nullopt, "invalid type: map, expected a sequence"},
        {R"({"phones":[7]})", std::nullopt, "invalid type: integer `7`, expected struct PhoneInfo"},
        {R"({"pending":[{"id":"a","name":"n"}]})", std::nullopt, "missing field `requested_at`"},
        {R"({"pending":[null]})", std::nullopt, "invalid type: null, expected struct Pending"},
    };
    // The error branch asserts failure before reading `error()`, which is only meaningful on a
    // failed read.
    for (const auto& c : cases) {
        const auto read = control_api::read_status(c.text);
        if (c.read) {
            ASSERT_TRUE(read) << c.text << ": " << read.error().text();
            EXPECT_EQ(*read, *c.read) << c.text;
        } else {
            ASSERT_FALSE(read) << c.text;
            EXPECT_EQ(read.error().text(), c.error) << c.text;
        }
    }
}

// Unlike read_status, read_code never fails. A field with the wrong type or out of range falls
// back to an empty code or a zero expiry, and a body that is not an object gives both defaults.
TEST(ControlApiCode, TheGatesAnswerReadsBackAndAnythingElseLeniently) {
    // The gate's own answer must survive the round trip unchanged.
    const CodeAnswer made{"ABCD2345", 1'700'000'600};
    const std::string written = json_util::dump_compact(control_api::code_json(made));
    EXPECT_EQ(written, R"({"code":"ABCD2345","expires_at":1700000600})");
    EXPECT_EQ(control_api::read_code(nlohmann::json::parse(written)), made);

    // For example, a numeric code 7 reads as "", and an expiry of 1.5, -4 or "600" reads as 0. The
    // largest u64 is kept exactly.
    const struct {
        const char* body;
        CodeAnswer read;
    } cases[] = {
        {R"({"expires_at":5})", {"", 5}},
        {R"({"code":7,"expires_at":5})", {"", 5}},
        {R"({"code":"X","expires_at":1.5})", {"X", 0}},
        {R"({"code":"X","expires_at":-4})", {"X", 0}},
        {R"({"code":"X","expires_at":"600"})", {"X", 0}},
        {R"({"code":"X","expires_at":18446744073709551615})", {"X", std::numeric_limits<std::uint64_t>::max()}},
        {"[]", {"", 0}},
        {"null", {"", 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(control_api::read_code(nlohmann::json::parse(c.body)), c.read) << c.body;
}

// Each setting body is a one-key object named by the flag constant, and a pairing decision is sent
// under "allow".
TEST(ControlApiBodies, TheClientsBodiesNameWhatTheGateLooksFor) {
    EXPECT_EQ(control_api::setting_body(control_api::kPausedFlag, true).dump(), R"({"paused":true})");
    EXPECT_EQ(control_api::setting_body(control_api::kSignedOutFlag, false).dump(), R"({"signed_out":false})");
    EXPECT_EQ(control_api::setting_body(control_api::kKeepAwakeFlag, true).dump(), R"({"keep_awake":true})");
    EXPECT_EQ(control_api::decision_body(false).dump(), R"({"allow":false})");
}

// ---- both ends at once ----

using gate::testing::GateServer;

// The base address is loopback at the harness's port, followed by kPathPrefix with its last
// character removed. The client authenticates with the harness's control key.
GateClient client_of(const GateServer& gate) {
    std::string base = "http://127.0.0.1:" + std::to_string(gate.port()) + std::string(control_api::kPathPrefix);
    base.pop_back();
    return GateClient{std::move(base), GateServer::kControlKey};
}

// Waits until the gate holds a pairing request.
bool pending_shows(GateServer& gate) {
    for (int i = 0; i < 3000; ++i) {
        if (!gate.state().pairing.undecided().empty()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(ControlApiBothEnds, TheClientReadsTheRunningGatesRecordsAsTheGateHoldsThem) {
    GateServer gate;
    const GateClient client = client_of(gate);
    // The returned key is used below as a bearer token, so that only this phone gets a last_seen.
    const auto [seen_key, seen_id] = gate.pair_phone("Seen phone \xe2\x98\x8e");
    gate.pair_phone("Quiet phone");
    // The first phone uses the computer once, so one phone has a last_seen and one has none.
    const auto used = gate::testing::roundtrip(
        gate.port(), gate::testing::get("/__screen/status", "authorization: Bearer " + seen_key + "\r\n"));
    // `value()` throws if the round trip failed, which fails the test before the status is
    // checked.
    ASSERT_EQ(used.value().status, 200);

    // A phone waiting for the user's answer while the status is read.
    const auto made = gate_client::request(client, "POST", control_api::kCodeRoute);
    ASSERT_TRUE(made) << made.error().text();
    const CodeAnswer code = control_api::read_code(*made);
    EXPECT_EQ(code.code.size(), 8u);
    EXPECT_GT(code.expires_at, 0u);
    // The pair request does not return until the request is decided, so it runs on its own thread.
    // The refusal further down releases it before the join.
    std::thread waiting([&] {
        (void)gate::testing::roundtrip(gate.port(),
                                       gate::testing::with_body("POST", "/__corvane/pair", "",
                                                                R"({"code":")" + code.code + R"(","name":"Pixel"})"));
    });
    // Without this wait the status could be read before the gate has registered the request.
    ASSERT_TRUE(pending_shows(gate));

    ASSERT_TRUE(gate_client::set_flag(client, control_api::kPausedFlag, true));
    ASSERT_TRUE(gate_client::set_flag(client, control_api::kSignedOutFlag, true));
    // Together with the two flags above, this sets the values the status must show: paused and
    // signed_out true, keep_awake false.
    ASSERT_TRUE(gate_client::settings(client, false));

    const auto status = gate_client::status(client);
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_TRUE(status->paused);
    EXPECT_TRUE(status->signed_out);
    EXPECT_FALSE(status->keep_awake);
    // Comparing with the gate's own snapshots checks every field, including the seconds, not just
    // the ones picked out below.
    EXPECT_EQ(status->phones, gate.state().phones.snapshot());
    EXPECT_EQ(status->pending, gate.state().pairing.undecided());
    ASSERT_EQ(status->phones.size(), 2u);
    // The phones are listed in pairing order, so the first phone paired comes first.
    EXPECT_EQ(status->phones[0].id, seen_id);
    EXPECT_EQ(status->phones[0].name, "Seen phone \xe2\x98\x8e");
    EXPECT_TRUE(status->phones[0].last_seen);
    EXPECT_FALSE(status->phones[1].last_seen);
    ASSERT_EQ(status->pending.size(), 1u);
    EXPECT_EQ(status->pending[0].name, "Pixel");

    // Refusing the request is what lets the waiting thread's round trip finish, so the join below
    // returns.
    ASSERT_TRUE(gate_client::decide_pairing(client, status->pending[0].id, false));
    waiting.join();
    // After removing the seen phone, only the quiet one is left.
    ASSERT_TRUE(gate_client::remove_phone(client, seen_id));
    const auto after = gate_client::status(client);
    ASSERT_TRUE(after) << after.error().text();
    EXPECT_TRUE(after->pending.empty());
    EXPECT_EQ(after->phones, gate.state().phones.snapshot());
    ASSERT_EQ(after->phones.size(), 1u);
    EXPECT_EQ(after->phones[0].name, "Quiet phone");
}

}  // namespace
}  // namespace corvane
