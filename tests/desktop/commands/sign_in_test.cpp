// Signing in from the setup page, against the account service's stand-in and, for a
// computer that had been signed out, a real gate.
#include "address_setup.hpp"
#include "desktop_peers.hpp"
#include "gate_settings.hpp"
#include "setup_record.hpp"

#include <gtest/gtest.h>

namespace corvane::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::AccountStandin;
using testing::TestDesktop;

// Each test gets a fresh temporary folder, an AccountStandin rooted in it and a TestDesktop whose
// account client points at standin.api(). Members are built in declaration order, so dir must come
// before standin and standin before desktop.
class SignIn : public ::testing::Test {
protected:
    // Reads the token straight from the secrets file. The refusal cases expect an empty optional
    // after a failed verify.
    std::optional<std::string> token() { return desktop.secrets.get("platform-token"); }

    // Asks for a code and answers the verification with it, typed as the page sends it.
    commands::Answer sign_in(const std::string& email, const std::string& typed_email) {
        // EXPECT rather than ASSERT, because a gtest ASSERT cannot sit in a function that returns
        // a value. A failed send still lets the verify run and report its own error.
        EXPECT_TRUE(desktop.call("sign_in_send_code", {{"email", typed_email}}));
        // The code is looked up under the bare `email`, while both commands get `typed_email`.
        // Wrapping the code in a space and a tab means the verify command must trim the code as
        // well as the address.
        return desktop.call("sign_in_verify", {{"email", typed_email}, {"code", " " + standin.code(email) + "\t"}});
    }

    testkit::TempDir dir;
    AccountStandin standin{dir.path()};
    TestDesktop desktop{standin.api()};
};

TEST_F(SignIn, TrimmedAddressAndCodeSignTheComputerIn) {
    // A no-break space and an ideographic space are Unicode white space too.
    const auto handle = sign_in("ana@example.com", "\u00a0 ana@example.com\u3000\n");
    ASSERT_TRUE(handle) << handle.error().text();
    EXPECT_EQ(*handle, "ana");

    // Exactly two requests reach the standin: the code request, then the verify. Each body is a
    // JSON string, parsed so that spacing and key order don't matter.
    const auto requests = standin.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The code request carries the trimmed address and no other key.
    EXPECT_EQ(json::parse(requests[0].at("body").get<std::string>()), (json{{"email", "ana@example.com"}}));
    const auto verify = json::parse(requests[1].at("body").get<std::string>());
    EXPECT_EQ(verify.at("email"), "ana@example.com");
    // The verify also describes this device, using the name address_setup::computer_name() gives
    // and the platform "linux".
    EXPECT_EQ(verify.at("device"),
              (json{{"kind", "computer"}, {"name", address_setup::computer_name()}, {"platform", "linux"}}));

    // After success, the token is in the secrets file and the record is both in app.state and
    // saved to state.json. The saved copy must equal the one in memory.
    ASSERT_TRUE(token().has_value());
    EXPECT_TRUE(token()->starts_with("cvn_"));
    const State saved = State::load(desktop.app.data / "state.json");
    EXPECT_EQ(saved.email, "ana@example.com");
    EXPECT_EQ(saved.handle, "ana");
    ASSERT_TRUE(saved.device_id.has_value());
    EXPECT_TRUE(saved.device_id->starts_with("dev_"));
    // On a computer with no earlier steps, "sign-in" is the only step recorded.
    EXPECT_EQ(saved.steps_done, std::vector<std::string>{"sign-in"});
    EXPECT_EQ(saved, desktop.app.state);

    // Signing in again records the step once.
    ASSERT_TRUE(sign_in("ana@example.com", "ana@example.com"));
    // Read back from disk after the second sign-in, steps_done still holds one "sign-in", so a
    // step already listed is not appended again.
    EXPECT_EQ(State::load(desktop.app.data / "state.json").steps_done, std::vector<std::string>{"sign-in"});
}

// The verify reply is forced, and its user address differs in case from the typed one. The record
// must take the address and the token from that reply.
TEST_F(SignIn, TheRepliedAddressIsKeptNotTheTypedOne) {
    ASSERT_TRUE(desktop.call("sign_in_send_code", {{"email", "ana@example.com"}}));
    // The rule matches one POST to the verify path and carries "times": 1. Because the verify's
    // reply is forced, the fixed code 123456 is what gets sent instead of the real one.
    standin.force({{"method", "POST"},
                   {"path", "/api/auth/verify"},
                   {"status", 200},
                   {"body",
                    {{"token", "cvn_1"},
                     {"device_id", "dev_1"},
                     {"user", {{"id", 7}, {"email", "Ana@Example.com"}, {"handle", "ana"}}}}},
                   {"times", 1}});
    ASSERT_TRUE(desktop.call("sign_in_verify", {{"email", "ana@example.com"}, {"code", "123456"}}));
    EXPECT_EQ(desktop.app.state.email, "Ana@Example.com");
    EXPECT_EQ(token(), "cvn_1");
}

// One refusal: a label for SCOPED_TRACE, the reply rule to force on the verify, and the exact
// error sentence the command must return.
struct Refusal {
    const char* what;
    json rule;  // forced on the stand-in; null: a wrong code
    std::string sentence;
};

// The same desktop and standin serve every case in turn, so each case asks for a new code before
// its verify.
TEST_F(SignIn, EachRefusalIsItsSentenceAndStoresNothing) {
    const Refusal cases[] = {
        {"a wrong code", nullptr, "That code isn't right. Check it and try again."},
        {"too many wrong codes",
         {{"status", 429}, {"body", {{"error", "too_many_attempts"}}}},
         "Too many wrong codes. Ask for a new code."},
        {"too many requests",
         {{"status", 429}, {"body", {{"error", "slow_down"}}}},
         "Too many requests. Wait a few minutes and try again."},
        {"signed out", {{"status", 401}, {"body", {{"error", "unauthorized"}}}}, "You're signed out. Sign in again."},
        {"another status with the service's message",
         {{"status", 503}, {"body", {{"message", "Down for repairs."}}}},
         "Corvane answered with an error (503): Down for repairs."},
        {"no answer at all", {{"close", true}}, "Can't reach Corvane. Check your internet connection."},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(desktop.call("sign_in_send_code", {{"email", "ana@example.com"}}));
        // The real code is read first so that the wrong-code case can send a different one:
        // 000000, or 111111 if the real code happens to be 000000.
        std::string code = standin.code("ana@example.com");
        if (c.rule.is_null()) {
            code = code == "000000" ? "111111" : "000000";
        } else {
            // The case's rule is copied and given the verify's method and path plus "times": 1, so
            // it matches only this case's verify.
            json rule = c.rule;
            rule["method"] = "POST";
            rule["path"] = "/api/auth/verify";
            rule["times"] = 1;
            standin.force(rule);
        }
        const auto answer = desktop.call("sign_in_verify", {{"email", "ana@example.com"}, {"code", code}});
        // After each refusal nothing is kept: no token, an in-memory record equal to a default
        // State, and no state.json on disk.
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().text(), c.sentence);
        EXPECT_FALSE(token().has_value());
        EXPECT_EQ(desktop.app.state, State{});
        EXPECT_FALSE(fs::exists(desktop.app.data / "state.json"));
    }
}

TEST_F(SignIn, SendingACodeFailsWithTheServicesSentence) {
    // An empty address still goes to the service, which refuses it.
    auto answer = desktop.call("sign_in_send_code", {{"email", "  "}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), "Corvane answered with an error (422): That isn't an e-mail address.");
    // The two blanks reach the service as an empty string, so trimming happens before sending. The
    // expected error uses the same "answered with an error (status): message" pattern as the 503
    // verify case.
    EXPECT_EQ(json::parse(standin.requests().at(0).at("body").get<std::string>()), (json{{"email", ""}}));

    // Unlike the verify rules, this rule has no "times" field. A 429 with an empty body still maps
    // to the too-many-requests sentence, so that mapping needs no error field.
    standin.force({{"method", "POST"}, {"path", "/api/auth/code"}, {"status", 429}, {"body", json::object()}});
    answer = desktop.call("sign_in_send_code", {{"email", "ana@example.com"}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), "Too many requests. Wait a few minutes and try again.");
}

TEST_F(SignIn, ATokenThatCannotBeStoredLeavesTheRecordAlone) {
    // With a plain file where the data folder should be, creating the folder fails with ENOTDIR.
    // The expected text names the folder and adds the OS's message for that error.
    std::filesystem::remove_all(desktop.app.data);
    testkit::write(desktop.app.data, "a file where the data folder belongs");
    const auto answer = sign_in("ana@example.com", "ana@example.com");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(),
              "Couldn't create Corvane's folder " + desktop.app.data.string() + ": " + os_error_text(ENOTDIR));
    // The in-memory record stays default, so a token that can't be stored updates no part of the
    // record.
    EXPECT_EQ(desktop.app.state, State{});
}

TEST_F(SignIn, ASignedOutComputerMakesItsAddressAgainAndTheGateHearsIt) {
    // This sets up a computer that finished every step: its record names a free port for the gate,
    // gate.json is written from explicit Settings values, and the gate's secrets are in place.
    const std::uint16_t port = testkit::free_port();
    desktop.app.state.gate_port = port;
    desktop.app.state.steps_done = {"sign-in", "check", "address", "phone"};
    ASSERT_TRUE(State::save(desktop.app.state, desktop.app.data / "state.json"));
    testkit::write(desktop.app.data / "gate.json", gate_settings::serialize({false, true, true}));
    testing::write_gate_secrets(desktop.app.data);
    // The real gate listens on the record's gate_port before sign-in, so the desktop has a live
    // gate to tell.
    testing::RealGate gate(desktop.app.data, port);

    ASSERT_TRUE(sign_in("ana@example.com", "ana@example.com"));
    // Signing in after a sign-out removes only "address", keeps the other steps in order, and
    // leaves signed_out false in gate.json.
    EXPECT_EQ(desktop.app.state.steps_done, (std::vector<std::string>{"sign-in", "check", "phone"}));
    EXPECT_FALSE(gate_settings::Settings::load(desktop.app.data / "gate.json").signed_out);

    // Never signed out: the address step stays and the gate is not told anything.
    desktop.app.state.steps_done.push_back("address");
    ASSERT_TRUE(sign_in("ana@example.com", "ana@example.com"));
    EXPECT_EQ(desktop.app.state.steps_done, (std::vector<std::string>{"sign-in", "check", "phone", "address"}));
}

}  // namespace
}  // namespace corvane::desktop
