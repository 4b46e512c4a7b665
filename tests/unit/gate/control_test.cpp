// The control API, against an in-process gate.
#include "fsutil.hpp"
#include "gate_harness.hpp"

#include <gtest/gtest.h>

namespace corvane::gate {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Client;
using testing::GateServer;
using testing::get;
using testing::json_of;
using testing::Reply;
using testing::roundtrip;
using testing::with_body;

// The header lines are appended verbatim to the request, followed by the status expected back.
struct KeyCase {
    const char* what;
    std::string header_lines;
    int status;
};

void PrintTo(const KeyCase& c, std::ostream* out) { *out << c.what; }

class ControlKeys : public ::testing::TestWithParam<KeyCase> {};

// A 401 answer also carries a fixed error body and no x-corvane-computer header.
TEST_P(ControlKeys, OnlyTheExactKeyPasses) {
    const auto& c = GetParam();
    GateServer gate;
    const auto reply = roundtrip(gate.port(), get("/__corvane/control/status", c.header_lines));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status) << c.what;
    if (c.status == 401) {
        EXPECT_EQ(reply->body, R"({"error":"control"})") << c.what;
        EXPECT_FALSE(reply->header("x-corvane-computer")) << c.what;
    }
}

// The key is held as a std::string so the cases can concatenate it and take substrings.
const std::string kKey = GateServer::kControlKey;

// The header name matches in any case, but the value must match the key exactly. Only the first
// x-corvane-control header is read, and phone key headers never stand in for it.
INSTANTIATE_TEST_SUITE_P(
    Gate, ControlKeys,
    ::testing::Values(KeyCase{"the key", "x-corvane-control: " + kKey + "\r\n", 200},
                      KeyCase{"the header name in capitals", "X-CORVANE-CONTROL: " + kKey + "\r\n", 200},
                      KeyCase{"no header", "", 401}, KeyCase{"a wrong key", "x-corvane-control: nope\r\n", 401},
                      KeyCase{"the key with more after it", "x-corvane-control: " + kKey + "x\r\n", 401},
                      KeyCase{"only the start of the key", "x-corvane-control: " + kKey.substr(0, 5) + "\r\n", 401},
                      KeyCase{"a byte beyond ASCII", "x-corvane-control: " + kKey + "\xc3\xa9\r\n", 401},
                      KeyCase{"only the first header counts",
                              "x-corvane-control: nope\r\nx-corvane-control: " + kKey + "\r\n", 401},
                      KeyCase{"a phone key is no control key",
                              "authorization: Bearer " + kKey + "\r\nx-corvane-key: " + kKey + "\r\n", 401}),
    [](const auto& param) { return "case" + std::to_string(param.index); });

// With the stored key cleared, neither a missing header nor an empty value is let in.
TEST(GateControl, AnEmptyStoredKeyAdmitsNobody) {
    GateServer gate([](GateConfig& config) { config.control_key.clear(); });
    for (const auto* header : {"", "x-corvane-control: \r\n"}) {
        EXPECT_EQ(roundtrip(gate.port(), get("/__corvane/control/status", header))->status, 401);
    }
}

// Each case gives a method, the path after the control prefix, a body, and the expected status and
// body.
struct RouteCase {
    const char* method;
    const char* rest;
    const char* body;
    int status;
    const char* answer;
};

// Paths match exactly, so a trailing slash, an extra segment or a wrong method each answer 404. A
// pairing id with nothing pending is 404 even with a valid body, while a non-boolean or missing
// allow is 400.
TEST(GateControl, RoutesThatDoNotMatchAnswerNotFoundOrTheirError) {
    GateServer gate;
    const RouteCase cases[] = {
        {"GET", "status/", "", 404, R"({"error":"not found"})"},
        {"POST", "status", "", 404, R"({"error":"not found"})"},
        {"GET", "code", "", 200, R"({"code":null,"used_up":false})"},
        {"GET", "code/x", "", 404, R"({"error":"not found"})"},
        {"PATCH", "settings", "{}", 404, R"({"error":"not found"})"},
        {"POST", "pairing/0123456789abcdef/x", R"({"allow":true})", 404, R"({"error":"not found"})"},
        {"POST", "pairing/0123456789abcdef", R"({"allow":true})", 404, R"({"error":"not found"})"},
        {"POST", "pairing/0123456789abcdef", R"({"allow":1})", 400, R"({"error":"allow"})"},
        {"POST", "pairing/0123456789abcdef", "", 400, R"({"error":"allow"})"},
        {"DELETE", "phones/0123456789abcdef", "", 404, R"({"error":"not found"})"},
        {"GET", "", "", 404, R"({"error":"not found"})"},
    };
    for (const auto& c : cases) {
        const auto reply = gate.control(c.method, c.rest, c.body);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status) << c.method << " " << c.rest;
        EXPECT_EQ(reply->body, c.answer) << c.method << " " << c.rest;
    }
}

// A fresh gate's status has its members in byte order, with empty lists and default flags.
TEST(GateControl, StatusListsTheFlagsPhonesAndPendingRequestsInByteOrder) {
    GateServer gate;
    const auto fresh = gate.control("GET", "status");
    EXPECT_EQ(fresh->body, R"({"keep_awake":true,"paused":false,"pending":[],"phones":[],"signed_out":false})");
    // The prefix repeated is still the status.
    EXPECT_EQ(gate.control("GET", "/__corvane/control/status")->status, 200);

    gate.pair_phone("Pixel");
    const auto phones = gate.status().at("phones");
    ASSERT_EQ(phones.size(), 1u);
    EXPECT_EQ(phones.at(0).at("name"), "Pixel");
    // The phone entry's member names are compared as a list, which pins down both which members
    // appear and their order.
    std::vector<std::string> members;
    for (const auto& [name, value] : phones.at(0).items()) members.push_back(name);
    EXPECT_EQ(members, (std::vector<std::string>{"added_at", "id", "last_seen", "name"}));
}

TEST(GateControl, SettingsChangeOnlyTheBooleansGiven) {
    GateServer gate;
    // Unparseable text, an empty object, wrongly typed values and a non-object all answer 204 and
    // change nothing.
    for (const auto* body : {"not json", "{}", R"({"paused":"yes","keep_awake":0})", "[true]"}) {
        EXPECT_EQ(gate.control("PUT", "settings", body)->status, 204) << body;
    }
    EXPECT_EQ(gate.control("GET", "status")->body,
              R"({"keep_awake":true,"paused":false,"pending":[],"phones":[],"signed_out":false})");

    EXPECT_EQ(gate.control("PUT", "settings", R"({"paused":true,"signed_out":true,"keep_awake":false})")->status, 204);
    EXPECT_EQ(gate.control("GET", "status")->body,
              R"({"keep_awake":false,"paused":true,"pending":[],"phones":[],"signed_out":true})");
    // The saved file lists the flags as paused, signed_out, keep_awake, indented two spaces,
    // unlike the byte order of the status.
    EXPECT_EQ(fsutil::read_file(gate.dir() / "gate.json").value_or(""),
              "{\n  \"paused\": true,\n  \"signed_out\": true,\n  \"keep_awake\": false\n}");
    // Health reports the paused flag, even though it is not a control route.
    EXPECT_EQ(roundtrip(gate.port(), get("/__corvane/health"))->body, R"({"ok":true,"paused":true})");
    // The control API is not paused.
    EXPECT_EQ(gate.control("POST", "code")->status, 200);
}

// Only the removed phone's key stops working, and its id disappears from phones.json. Removing it
// a second time answers 404.
TEST(GatePhones, RemovingAPhoneStopsItsKey) {
    GateServer gate;
    const auto [key, id] = gate.pair_phone();
    const auto [other_key, other_id] = gate.pair_phone("Other");
    EXPECT_EQ(gate.control("DELETE", "phones/" + id)->status, 204);
    EXPECT_EQ(gate.screen_status(key), 401);
    EXPECT_EQ(gate.screen_status(other_key), 200);
    EXPECT_EQ(fsutil::read_file(gate.dir() / "phones.json").value_or("").find(id), std::string::npos);
    EXPECT_EQ(gate.control("DELETE", "phones/" + id)->status, 404);
}

TEST(GatePhones, AFailedSaveStillRemovesThePhoneAndSaysWhy) {
    GateServer gate;
    const auto [key, id] = gate.pair_phone();
    // A non-empty directory now sits where phones.json was, so saving the file fails with EISDIR.
    fs::remove(gate.dir() / "phones.json");
    fs::create_directories(gate.dir() / "phones.json" / "occupied");
    const auto reply = gate.control("DELETE", "phones/" + id);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 500);
    const auto body = json_of(reply);
    EXPECT_EQ(body.at("error"), "save");
    // The file error's own text, with no words of the gate's around it.
    EXPECT_EQ(body.at("message"), os_error_text(EISDIR));
    // The phone is removed in memory even though the save failed.
    EXPECT_EQ(gate.screen_status(key), 401);
}

// last_seen starts as null and is filled in after the phone's first use. The file is written
// later, so the test polls it with comes_true.
TEST(GatePhones, UseIsNotedInThePhonesFile) {
    GateServer gate;
    const auto [key, id] = gate.pair_phone();
    EXPECT_NE(fsutil::read_file(gate.dir() / "phones.json").value_or("").find("\"last_seen\": null"),
              std::string::npos);
    EXPECT_EQ(gate.screen_status(key), 200);
    EXPECT_TRUE(testkit::comes_true([&] {
        return fsutil::read_file(gate.dir() / "phones.json").value_or("").find("\"last_seen\": null") ==
               std::string::npos;
    }));
    EXPECT_NE(gate.status().at("phones").at(0).at("last_seen"), nullptr);
}

}  // namespace
}  // namespace corvane::gate
