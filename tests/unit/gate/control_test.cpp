// The control API and the phone's pairing request, against an in-process gate.
#include "fsutil.hpp"
#include "gate_harness.hpp"
#include "waiting.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

namespace corvane::gate {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Client;
using testing::GateServer;
using testing::get;
using testing::Reply;
using testing::roundtrip;
using testing::with_body;

json_util::ordered_json parse(const std::optional<Reply>& reply) {
    return json_util::parse(reply.value().body).value_or(json_util::ordered_json());
}

json_util::ordered_json status(GateServer& gate) { return parse(gate.control("GET", "status")); }

std::string new_code(GateServer& gate) { return parse(gate.control("POST", "code")).at("code").get<std::string>(); }

std::string ask(std::string_view code, std::string_view name = "Pixel") {
    return with_body("POST", "/__corvane/pair", "",
                     R"({"code":")" + std::string(code) + R"(","name":")" + std::string(name) + R"("})");
}

// Waits until a pairing request shows in the status and answers its id.
std::string wait_for_pending(GateServer& gate) {
    std::string id;
    testkit::comes_true([&] {
        const auto pending = status(gate).at("pending");
        if (!pending.empty()) id = pending.at(0).at("id").get<std::string>();
        return !id.empty();
    });
    return id;
}

int screen_status(GateServer& gate, const std::string& key) {
    return roundtrip(gate.port(), get("/__screen/status", "authorization: Bearer " + key + "\r\n")).value().status;
}

struct KeyCase {
    const char* what;
    std::string header_lines;
    int status;
};

void PrintTo(const KeyCase& c, std::ostream* out) { *out << c.what; }

class ControlKeys : public ::testing::TestWithParam<KeyCase> {};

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

const std::string kKey = GateServer::kControlKey;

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

TEST(GateControl, AnEmptyStoredKeyAdmitsNobody) {
    GateServer gate([](GateConfig& config) { config.control_key.clear(); });
    for (const auto* header : {"", "x-corvane-control: \r\n"}) {
        EXPECT_EQ(roundtrip(gate.port(), get("/__corvane/control/status", header))->status, 401);
    }
}

struct RouteCase {
    const char* method;
    const char* rest;
    const char* body;
    int status;
    const char* answer;
};

TEST(GateControl, RoutesThatDoNotMatchAnswerNotFoundOrTheirError) {
    GateServer gate;
    const RouteCase cases[] = {
        {"GET", "status/", "", 404, R"({"error":"not found"})"},
        {"POST", "status", "", 404, R"({"error":"not found"})"},
        {"GET", "code", "", 404, R"({"error":"not found"})"},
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

TEST(GateControl, StatusListsTheFlagsPhonesAndPendingRequestsInByteOrder) {
    GateServer gate;
    const auto fresh = gate.control("GET", "status");
    EXPECT_EQ(fresh->body, R"({"keep_awake":true,"paused":false,"pending":[],"phones":[],"signed_out":false})");
    // The prefix repeated is still the status.
    EXPECT_EQ(gate.control("GET", "/__corvane/control/status")->status, 200);

    gate.pair_phone("Pixel");
    const auto phones = status(gate).at("phones");
    ASSERT_EQ(phones.size(), 1u);
    EXPECT_EQ(phones.at(0).at("name"), "Pixel");
    std::vector<std::string> members;
    for (const auto& [name, value] : phones.at(0).items()) members.push_back(name);
    EXPECT_EQ(members, (std::vector<std::string>{"added_at", "id", "last_seen", "name"}));
}

TEST(GateControl, SettingsChangeOnlyTheBooleansGiven) {
    GateServer gate;
    for (const auto* body : {"not json", "{}", R"({"paused":"yes","keep_awake":0})", "[true]"}) {
        EXPECT_EQ(gate.control("PUT", "settings", body)->status, 204) << body;
    }
    EXPECT_EQ(gate.control("GET", "status")->body,
              R"({"keep_awake":true,"paused":false,"pending":[],"phones":[],"signed_out":false})");

    EXPECT_EQ(gate.control("PUT", "settings", R"({"paused":true,"signed_out":true,"keep_awake":false})")->status, 204);
    EXPECT_EQ(gate.control("GET", "status")->body,
              R"({"keep_awake":false,"paused":true,"pending":[],"phones":[],"signed_out":true})");
    EXPECT_EQ(fsutil::read_file(gate.dir() / "gate.json").value_or(""),
              "{\n  \"paused\": true,\n  \"signed_out\": true,\n  \"keep_awake\": false\n}");
    EXPECT_EQ(roundtrip(gate.port(), get("/__corvane/health"))->body, R"({"ok":true,"paused":true})");
    // The control API is not paused.
    EXPECT_EQ(gate.control("POST", "code")->status, 200);
}

TEST(GatePairing, ConsentGivesTheWaitingPhoneAKeyThatWorks) {
    GateServer gate;
    const auto code = new_code(gate);
    std::optional<Reply> answer;
    std::thread phone([&] { answer = roundtrip(gate.port(), ask(code, "  My phone  ")); });
    const auto id = wait_for_pending(gate);
    const auto pending = status(gate).at("pending").at(0);
    EXPECT_EQ(pending.at("name"), "My phone");
    EXPECT_EQ(gate.control("POST", "pairing/" + id, R"({"allow":true})")->status, 204);
    phone.join();

    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    const auto body = parse(answer);
    const auto key = body.at("key").get<std::string>();
    EXPECT_EQ(answer->body, R"({"key":")" + key + R"(","phone_id":")" + body.at("phone_id").get<std::string>() + "\"}");
    EXPECT_EQ(screen_status(gate, key), 200);
    EXPECT_TRUE(status(gate).at("pending").empty());
    EXPECT_EQ(status(gate).at("phones").at(0).at("id"), body.at("phone_id"));
}

TEST(GatePairing, ARefusalGivesNoKey) {
    GateServer gate;
    const auto code = new_code(gate);
    std::optional<Reply> answer;
    std::thread phone([&] { answer = roundtrip(gate.port(), ask(code)); });
    const auto id = wait_for_pending(gate);
    EXPECT_EQ(gate.control("POST", "pairing/" + id, R"({"allow":false})")->status, 204);
    phone.join();
    EXPECT_EQ(answer->status, 403);
    EXPECT_EQ(answer->body, R"({"error":"denied"})");
    EXPECT_TRUE(status(gate).at("phones").empty());
    EXPECT_TRUE(status(gate).at("pending").empty());
}

TEST(GatePairing, NoDecisionWithinTheWaitTimesOut) {
    GateServer gate([](GateConfig& config) { config.pairing_wait = 300ms; });
    const auto answer = roundtrip(gate.port(), ask(new_code(gate)));
    EXPECT_EQ(answer->status, 408);
    EXPECT_EQ(answer->body, R"({"error":"timeout"})");
    EXPECT_TRUE(status(gate).at("pending").empty());
}

struct PairingHangUpCase {
    const char* what;
    std::string sent_after;  // what the phone sends after its request has shown, before it closes
    bool noticed_first;      // the consent comes only once the request has left the list
};

void PrintTo(const PairingHangUpCase& c, std::ostream* out) { *out << c.what; }

class PhoneHangsUp : public ::testing::TestWithParam<PairingHangUpCase> {};

// The gate sees the phone's end whatever waits unread before it: the request leaves the list,
// and no phone is made whose key would reach nobody.
TEST_P(PhoneHangsUp, WhileWaitingGetsNoKey) {
    const auto& c = GetParam();
    GateServer gate;
    const auto code = new_code(gate);
    Client phone(gate.port());
    ASSERT_TRUE(phone.send(ask(code)));
    const auto id = wait_for_pending(gate);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(phone.send(c.sent_after));
    phone.close();
    // The request leaves the list as soon as the gate notices; consent then finds nothing.
    // A consent that comes first is refused all the same: the phone was told 408.
    if (c.noticed_first) {
        EXPECT_TRUE(testkit::comes_true([&] { return status(gate).at("pending").empty(); }));
    }
    const auto consent = gate.control("POST", "pairing/" + id, R"({"allow":true})");
    ASSERT_TRUE(consent);
    if (c.noticed_first) {
        EXPECT_EQ(consent->status, 404);
    } else {
        EXPECT_TRUE(consent->status == 404 || consent->status == 408) << consent->status << " " << consent->body;
    }
    EXPECT_TRUE(status(gate).at("phones").empty());
}

INSTANTIATE_TEST_SUITE_P(
    GatePairing, PhoneHangsUp,
    ::testing::Values(
        PairingHangUpCase{"nothing more, noticed before the consent", "", true},
        PairingHangUpCase{"nothing more, the consent right after the close", "", false},
        PairingHangUpCase{"one stray carriage return", "\r", true},
        PairingHangUpCase{"a pipelined request", get("/__corvane/health"), true},
        PairingHangUpCase{"a pipelined request, the consent right after the close", get("/__corvane/health"), false},
        PairingHangUpCase{"more than one read of the connection takes",
                          get("/__corvane/health", "x-filler: " + std::string(20000, 'f') + "\r\n"), true}),
    [](const auto& param) { return "case" + std::to_string(param.index); });

struct ConsentCase {
    const char* what;
    std::function<void(GateServer&)> meanwhile;  // after the request shows, before the consent
    int consent_status;
    std::string consent_body;
    int phone_status;
    std::size_t phones;
};

// The one who allows hears what the phone got: a phone whose record could not be saved was
// not let in, and the terminal or the window must not say it was.
TEST(GatePairing, AConsentIsAnsweredOnlyOnceThePhoneIsSaved) {
    const std::string cannot_save = R"({"error":"save","message":")" + os_error_text(EISDIR) + "\"}";
    const std::vector<ConsentCase> cases = {
        {"the phone is saved", [](GateServer&) {}, 204, "", 200, 1},
        {"phones.json cannot be replaced",
         [](GateServer& gate) { fs::create_directories(gate.dir() / "phones.json" / "occupied"); }, 500, cannot_save,
         500, 0},
        {"remote access was paused meanwhile",
         [](GateServer& gate) { gate.control("PUT", "settings", R"({"paused":true})"); }, 204, "", 200, 1},
    };
    for (const auto& c : cases) {
        GateServer gate;
        const auto code = new_code(gate);
        std::optional<Reply> answer;
        std::thread phone([&] { answer = roundtrip(gate.port(), ask(code)); });
        const auto id = wait_for_pending(gate);
        c.meanwhile(gate);
        const auto consent = gate.control("POST", "pairing/" + id, R"({"allow":true})");
        phone.join();
        ASSERT_TRUE(consent && answer) << c.what;
        EXPECT_EQ(consent->status, c.consent_status) << c.what;
        EXPECT_EQ(consent->body, c.consent_body) << c.what;
        EXPECT_EQ(answer->status, c.phone_status) << c.what;
        if (c.phone_status != 200) {
            EXPECT_EQ(answer->body, c.consent_body) << c.what;
        }
        const auto now = status(gate);
        EXPECT_EQ(now.at("phones").size(), c.phones) << c.what;
        EXPECT_TRUE(now.at("pending").empty()) << c.what;
        EXPECT_FALSE(fsutil::exists(gate.dir() / "phones.json.tmp")) << c.what;
    }
}

// Every thread of the gate's file work held until the end of its scope: whatever file work
// the gate starts meanwhile (saving a phone) waits for it.
class FileWorkHeld {
public:
    explicit FileWorkHeld(GateState& state) {
        const auto held = released_.get_future().share();
        for (std::size_t i = 0; i < GateState::kBlockingThreads; ++i) {
            asio::post(state.blocking, [this, held] {
                ++started_;
                held.wait();
            });
        }
        EXPECT_TRUE(testkit::comes_true([&] { return started_ == GateState::kBlockingThreads; }));
    }
    ~FileWorkHeld() { released_.set_value(); }
    FileWorkHeld(const FileWorkHeld&) = delete;
    FileWorkHeld& operator=(const FileWorkHeld&) = delete;

private:
    std::promise<void> released_;
    std::atomic<std::size_t> started_{0};
};

// A consent that gave up waiting told the user the phone was not saved: that stays true, the
// phone saved after it is taken out again and hears the same failure.
TEST(GatePairing, APhoneSavedAfterItsConsentGaveUpIsNotLetIn) {
    GateServer gate([](GateConfig& config) { config.consent_wait = 200ms; });
    const auto code = new_code(gate);
    std::optional<Reply> answer;
    std::thread phone([&] { answer = roundtrip(gate.port(), ask(code)); });
    const auto id = wait_for_pending(gate);
    const std::string too_late = R"({"error":"save","message":"The phone wasn't saved in time."})";
    {
        const FileWorkHeld held(gate.state());
        const auto consent = gate.control("POST", "pairing/" + id, R"({"allow":true})");
        ASSERT_TRUE(consent);
        EXPECT_EQ(consent->status, 500);
        EXPECT_EQ(consent->body, too_late);
    }
    phone.join();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 500);
    EXPECT_EQ(answer->body, too_late);
    const auto now = status(gate);
    EXPECT_TRUE(now.at("phones").empty());
    EXPECT_TRUE(now.at("pending").empty());
    // Nor does it come back with the next start.
    EXPECT_EQ(PhoneStore(gate.dir() / "phones.json").snapshot().size(), 0u);
}

TEST(GatePairing, WrongCodesCountAndTheTenthUsesTheCodeUp) {
    GateServer gate;
    const auto code = new_code(gate);
    for (int i = 0; i < 10; ++i) {
        const auto answer = roundtrip(gate.port(), ask("WRONGCOD"));
        EXPECT_EQ(answer->status, 403);
        EXPECT_EQ(answer->body, R"({"error":"code"})");
    }
    EXPECT_EQ(roundtrip(gate.port(), ask(code))->status, 403);
    // Only the newest code is accepted.
    const auto first = new_code(gate);
    const auto second = new_code(gate);
    EXPECT_EQ(roundtrip(gate.port(), ask(first))->status, 403);
    std::optional<Reply> answer;
    std::thread phone([&] { answer = roundtrip(gate.port(), ask(second)); });
    const auto id = wait_for_pending(gate);
    gate.control("POST", "pairing/" + id, R"({"allow":false})");
    phone.join();
    EXPECT_EQ(answer->status, 403);
    EXPECT_EQ(answer->body, R"({"error":"denied"})");
}

TEST(GatePairing, WhilePausedPhonesAreTurnedAwayWithoutSpendingTheCode) {
    GateServer gate([](GateConfig& config) { config.pairing_wait = 200ms; });
    const auto code = new_code(gate);
    gate.control("PUT", "settings", R"({"paused":true})");
    const auto refused = roundtrip(gate.port(), ask(code));
    EXPECT_EQ(refused->status, 503);
    EXPECT_EQ(refused->header("x-corvane-computer"), "paused");
    gate.control("PUT", "settings", R"({"paused":false})");
    EXPECT_EQ(roundtrip(gate.port(), ask(code))->status, 408);  // accepted, then nobody answered
}

TEST(GatePairing, UnusableBodiesAreRefused) {
    GateServer gate;
    new_code(gate);
    for (const std::string& body :
         {std::string("not json"), std::string(R"({"code":12345678})"), std::string(R"({"code":"A","code":"B"})"),
          R"({"code":"ABCDEFGH","name":")" + std::string(64 * 1024, 'n') + R"("})"}) {
        const auto answer = roundtrip(gate.port(), with_body("POST", "/__corvane/pair", "", body));
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 400) << body.substr(0, 40);
        EXPECT_EQ(answer->body, R"({"error":"body"})");
    }
}

TEST(GatePhones, RemovingAPhoneStopsItsKey) {
    GateServer gate;
    const auto [key, id] = gate.pair_phone();
    const auto [other_key, other_id] = gate.pair_phone("Other");
    EXPECT_EQ(gate.control("DELETE", "phones/" + id)->status, 204);
    EXPECT_EQ(screen_status(gate, key), 401);
    EXPECT_EQ(screen_status(gate, other_key), 200);
    EXPECT_EQ(fsutil::read_file(gate.dir() / "phones.json").value_or("").find(id), std::string::npos);
    EXPECT_EQ(gate.control("DELETE", "phones/" + id)->status, 404);
}

TEST(GatePhones, AFailedSaveStillRemovesThePhoneAndSaysWhy) {
    GateServer gate;
    const auto [key, id] = gate.pair_phone();
    fs::remove(gate.dir() / "phones.json");
    fs::create_directories(gate.dir() / "phones.json" / "occupied");
    const auto reply = gate.control("DELETE", "phones/" + id);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 500);
    const auto body = parse(reply);
    EXPECT_EQ(body.at("error"), "save");
    // The file error's own text, with no words of the gate's around it.
    EXPECT_EQ(body.at("message"), os_error_text(EISDIR));
    EXPECT_EQ(screen_status(gate, key), 401);
}

TEST(GatePhones, UseIsNotedInThePhonesFile) {
    GateServer gate;
    const auto [key, id] = gate.pair_phone();
    EXPECT_NE(fsutil::read_file(gate.dir() / "phones.json").value_or("").find("\"last_seen\": null"),
              std::string::npos);
    EXPECT_EQ(screen_status(gate, key), 200);
    EXPECT_TRUE(testkit::comes_true([&] {
        return fsutil::read_file(gate.dir() / "phones.json").value_or("").find("\"last_seen\": null") ==
               std::string::npos;
    }));
    EXPECT_NE(status(gate).at("phones").at(0).at("last_seen"), nullptr);
}

}  // namespace
}  // namespace corvane::gate
