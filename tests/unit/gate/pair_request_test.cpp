// The phone's pairing request and the consent that waits to hear what came of the phone,
// against an in-process gate.
#include "fsutil.hpp"
#include "gate/pair_request.hpp"
#include "gate/replies.hpp"
#include "gate_bytes.hpp"
#include "gate_harness.hpp"
#include "stderr_capture.hpp"
#include "waiting.hpp"

#include <gtest/gtest.h>

#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <future>
#include <optional>
#include <thread>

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

std::string new_code(GateServer& gate) { return json_of(gate.control("POST", "code")).at("code").get<std::string>(); }

std::string ask(std::string_view code, std::string_view name = "Pixel") {
    return with_body("POST", "/__corvane/pair", "",
                     R"({"code":")" + std::string(code) + R"(","name":")" + std::string(name) + R"("})");
}

// Waits until a pairing request shows in the status and answers its id.
std::string wait_for_pending(GateServer& gate) {
    std::string id;
    testkit::comes_true([&] {
        const auto pending = gate.status().at("pending");
        if (!pending.empty()) id = pending.at(0).at("id").get<std::string>();
        return !id.empty();
    });
    return id;
}

TEST(GatePairing, ConsentGivesTheWaitingPhoneAKeyThatWorks) {
    GateServer gate;
    const auto code = new_code(gate);
    std::optional<Reply> answer;
    std::thread phone([&] { answer = roundtrip(gate.port(), ask(code, "  My phone  ")); });
    const auto id = wait_for_pending(gate);
    const auto pending = gate.status().at("pending").at(0);
    EXPECT_EQ(pending.at("name"), "My phone");
    EXPECT_EQ(gate.control("POST", "pairing/" + id, R"({"allow":true})")->status, 204);
    phone.join();

    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    const auto body = json_of(answer);
    const auto key = body.at("key").get<std::string>();
    EXPECT_EQ(answer->body, R"({"key":")" + key + R"(","phone_id":")" + body.at("phone_id").get<std::string>() + "\"}");
    EXPECT_EQ(gate.screen_status(key), 200);
    EXPECT_TRUE(gate.status().at("pending").empty());
    EXPECT_EQ(gate.status().at("phones").at(0).at("id"), body.at("phone_id"));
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
    EXPECT_TRUE(gate.status().at("phones").empty());
    EXPECT_TRUE(gate.status().at("pending").empty());
}

TEST(GatePairing, NoDecisionWithinTheWaitTimesOut) {
    GateServer gate([](GateConfig& config) { config.pairing_wait = 300ms; });
    const auto answer = roundtrip(gate.port(), ask(new_code(gate)));
    EXPECT_EQ(answer->status, 408);
    EXPECT_EQ(answer->body, R"({"error":"timeout"})");
    EXPECT_TRUE(gate.status().at("pending").empty());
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
        EXPECT_TRUE(testkit::comes_true([&] { return gate.status().at("pending").empty(); }));
    }
    const auto consent = gate.control("POST", "pairing/" + id, R"({"allow":true})");
    ASSERT_TRUE(consent);
    if (c.noticed_first) {
        EXPECT_EQ(consent->status, 404);
    } else {
        EXPECT_TRUE(consent->status == 404 || consent->status == 408) << consent->status << " " << consent->body;
    }
    EXPECT_TRUE(gate.status().at("phones").empty());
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
        const auto now = gate.status();
        EXPECT_EQ(now.at("phones").size(), c.phones) << c.what;
        EXPECT_TRUE(now.at("pending").empty()) << c.what;
        EXPECT_FALSE(fsutil::exists(gate.dir() / "phones.json.tmp")) << c.what;
    }
}

// Every thread of the gate's file work held until the end of its scope: whatever file work
// the gate queues meanwhile (saving a phone) waits for it. A thread busy with earlier work
// is held as soon as that work is done, before anything queued after this.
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
    }
    ~FileWorkHeld() { released_.set_value(); }
    FileWorkHeld(const FileWorkHeld&) = delete;
    FileWorkHeld& operator=(const FileWorkHeld&) = delete;

    void wait_until_held() {
        testkit::wait_until([&] { return started_ == GateState::kBlockingThreads; }, "the file work to be held");
    }

private:
    std::promise<void> released_;
    std::atomic<std::size_t> started_{0};
};

// The phone ends its connection, and the gate's side of it has the end once this returns:
// whatever the gate looks at next sees the phone gone. The gate's kernel has acknowledged
// the end once the phone's side has left FIN_WAIT1; it may pass FIN_WAIT2 on to TIME_WAIT
// or CLOSE before a look on a loaded machine catches it, if the gate closes its side too.
void hang_up(Client& phone) {
    ASSERT_EQ(::shutdown(phone.fd(), SHUT_WR), 0);
    testkit::wait_until(
        [&] {
            tcp_info info{};
            socklen_t size = sizeof info;
            if (::getsockopt(phone.fd(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return false;
            return info.tcpi_state == TCP_FIN_WAIT2 || info.tcpi_state == TCP_TIME_WAIT || info.tcpi_state == TCP_CLOSE;
        },
        "the gate to receive the phone's end");
    phone.close();
}

struct LeftDuringSaveCase {
    const char* what;
    bool phone_leaves;      // the phone hangs up once its save has begun
    bool consent_gives_up;  // the consent's wait is over before the save is
    bool not_taken_out;     // phones.json cannot be written without the phone
    int consent_status;
    std::string consent_body;
    std::string phone_body;  // when the phone stays: its 500's body
};

void PrintTo(const LeftDuringSaveCase& c, std::ostream* out) { *out << c.what; }

class PhoneNotLetInAfterItsSave : public ::testing::TestWithParam<LeftDuringSaveCase> {};

const std::string kNotTakenOut =
    "The phone wasn't let in but couldn't be taken out of phones.json: " + os_error_text(EISDIR);

// One round of a case. `again` comes back true when the phone's hang-up came before its save
// and the case needs the phone saved (and `may_play_again`): nothing was checked.
void play_left_during_save(const LeftDuringSaveCase& c, bool may_play_again, bool& again) {
    const testkit::StderrCapture log;
    GateServer gate([&](GateConfig& config) { config.consent_wait = c.consent_gives_up ? 200ms : 25s; });
    const auto code = new_code(gate);
    Client phone(gate.port());
    ASSERT_TRUE(phone.send(ask(code)));
    const auto id = wait_for_pending(gate);
    // The phone's save waits behind the held file work: the handler queues it on its first
    // turn after the request has left the pending list.
    std::optional<FileWorkHeld> save_held(std::in_place, gate.state());
    ASSERT_NO_FATAL_FAILURE(save_held->wait_until_held());
    auto consent =
        std::async(std::launch::async, [&] { return gate.control("POST", "pairing/" + id, R"({"allow":true})"); });
    testkit::wait_until([&] { return gate.status().at("pending").empty(); }, "the phone's save to be queued");
    if (c.phone_leaves) {
        ASSERT_NO_FATAL_FAILURE(hang_up(phone));
    }
    if (c.consent_gives_up) consent.wait();
    if (c.not_taken_out) {
        // Once the save is done, the removal that follows waits until phones.json can no
        // longer be written.
        FileWorkHeld removal_held(gate.state());
        save_held.reset();
        ASSERT_NO_FATAL_FAILURE(removal_held.wait_until_held());
        fs::create_directories(gate.dir() / "phones.json.tmp" / "occupied");
    } else {
        save_held.reset();
    }

    const auto answer = consent.get();
    ASSERT_TRUE(answer);
    again = may_play_again && c.phone_leaves && c.not_taken_out && answer->status == 408 &&
            PhoneStore(gate.dir() / "phones.json").snapshot().empty();
    if (again) return;
    EXPECT_EQ(answer->status, c.consent_status);
    EXPECT_EQ(answer->body, c.consent_body);
    if (!c.phone_leaves) {
        const auto phone_answer = phone.read_reply();
        ASSERT_TRUE(phone_answer);
        EXPECT_EQ(phone_answer->status, 500);
        EXPECT_EQ(phone_answer->body, c.phone_body);
    }
    const auto now = gate.status();
    EXPECT_TRUE(now.at("phones").empty());
    EXPECT_TRUE(now.at("pending").empty());
    // What the next start finds, and what the log says of it.
    EXPECT_EQ(PhoneStore(gate.dir() / "phones.json").snapshot().size(), c.not_taken_out ? 1u : 0u);
    const std::string line = kNotTakenOut + "\n";
    const auto logged = log.text();
    EXPECT_EQ(logged.find(line) != std::string::npos, c.not_taken_out) << logged;
    EXPECT_EQ(logged.find(line), logged.rfind(line)) << logged;
}

// A phone saved but not let in (gone during its save, or its consent gave up) is taken out
// again, and its consent hears what the phone got. A phones.json that cannot be written
// without it keeps it for the next start: the consent and the log say so.
TEST_P(PhoneNotLetInAfterItsSave, IsTakenOutAgainOrSaysWhyNot) {
    // The pending list empties before the phone's handler has its next turn on the gate's
    // threads, where it looks for a hang-up once more before the save: on busy cores the
    // phone may hang up before that look, and then nothing is saved, rightly. Where the case
    // needs the phone saved, such a round is played again.
    for (int round = 1;; ++round) {
        bool again = false;
        play_left_during_save(GetParam(), round < 20, again);
        if (!again) break;
    }
}

const std::string kTooLate = R"({"error":"save","message":"The phone wasn't saved in time."})";
const std::string kNotTakenOutBody = R"({"error":"save","message":")" + kNotTakenOut + "\"}";

INSTANTIATE_TEST_SUITE_P(
    GatePairing, PhoneNotLetInAfterItsSave,
    ::testing::Values(LeftDuringSaveCase{"the phone hangs up during its save", true, false, false, 408,
                                         R"({"error":"timeout"})", ""},
                      LeftDuringSaveCase{"the phone hangs up during its save, and phones.json keeps it", true, false,
                                         true, 500, kNotTakenOutBody, ""},
                      LeftDuringSaveCase{"the consent gives up during the save, and phones.json keeps the phone", false,
                                         true, true, 500, kTooLate, kNotTakenOutBody}),
    [](const auto& param) { return "case" + std::to_string(param.index); });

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
        FileWorkHeld held(gate.state());
        held.wait_until_held();
        const auto consent = gate.control("POST", "pairing/" + id, R"({"allow":true})");
        ASSERT_TRUE(consent);
        EXPECT_EQ(consent->status, 500);
        EXPECT_EQ(consent->body, too_late);
    }
    phone.join();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 500);
    EXPECT_EQ(answer->body, too_late);
    const auto now = gate.status();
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

// A pairing request whose connection the gate ended while its body came (to make room
// for others): the gate does not keep its place for it.
class EndedWhileItsBodyCame final : public server::Incoming {
public:
    EndedWhileItsBodyCame(bhttp::request_header<>& head, std::string body) : bytes_(head, std::move(body)) {}
    bhttp::request_header<>& head() override { return bytes_.head(); }
    bool body_pending() const override { return bytes_.body_pending(); }
    asio::awaitable<Result<std::string>> read_body(std::size_t limit) override { return bytes_.read_body(limit); }
    bool peer_gone() const override { return false; }
    server::Departure& watch_departure() override { return bytes_.watch_departure(); }
    void end_watch() override {}
    void key_known(std::string_view) override {}
    Keeping keep_place(const std::function<bool()>&) override { return Keeping::ended; }

private:
    testing::BytesRequest bytes_;
};

// The code is checked in one step with the keeping of the connection's place: a request
// whose connection was ended meanwhile is answered as if nobody had answered, and its
// code is still there for the phone's next try.
TEST(GatePairing, ARequestWhoseConnectionWasEndedDoesNotUseTheCodeUp) {
    testkit::TempDir dir;
    asio::io_context context;
    GateConfig config;
    config.data_dir = dir.path();
    config.control_key = GateServer::kControlKey;
    const auto state = std::make_shared<GateState>(context.get_executor(), std::move(config));
    const auto code = state->pairing.new_code(replies::unix_now()).code;
    const auto parsed = testing::parse_request(ask(code));
    ASSERT_TRUE(parsed);
    EndedWhileItsBodyCame request(parsed->parser.head(), parsed->body);
    auto answer = asio::co_spawn(context, pair_request::handle_pair(state, request), asio::use_future);
    context.run();
    EXPECT_EQ(answer.get().head.result(), bhttp::status::request_timeout);
    EXPECT_TRUE(state->pairing.check_code(code, replies::unix_now())) << "the code was used up";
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

}  // namespace
}  // namespace corvane::gate
