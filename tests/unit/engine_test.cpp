#include "engine.hpp"

#include "async_loop.hpp"
#include "gate/engine_session.hpp"
#include "gate/forward.hpp"
#include "real_engine.hpp"
#include "stand_in_server.hpp"
#include "testkit.hpp"

#include <boost/beast/core/buffers_to_string.hpp>
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testkit::RawRequest;
using testkit::StandInConnection;
using testkit::StandInServer;
using testkit::TempDir;

// The alphabet has 62 characters, so six-bit values 0–61 index it, while 62 and 63 have no
// character.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Each draw gives its top six bits, `value >> 26`. Here the values are 0, 61, 62, 63, 25 and then
// 1 for every later draw. That yields 'A', '9', two discarded draws, 'Z', and 29 'B's, for 32
// characters in all. The low 26 bits of the first draw are all set, which shows they are ignored.
TEST(EnginePassword, TakesTheTopSixBitsAndDrawsAgainPastTheAlphabet) {
    // Draws whose top six bits are 0, 61, 62 (thrown away), 63 (thrown away), 25, then 1
    // for the rest; the low bits never matter.
    std::deque<std::uint32_t> draws = {0u << 26 | 0x3ffffff, 61u << 26, 62u << 26, 63u << 26 | 5, 25u << 26};
    const std::string password = engine::make_password([&] {
        // Once the queue runs out, every further draw has top bits 1, which is 'B'.
        if (draws.empty()) return 1u << 26;
        const auto next = draws.front();
        draws.pop_front();
        return next;
    });
    EXPECT_EQ(password, "A9Z" + std::string(29, 'B'));
}

TEST(EnginePassword, SecurePasswordsAreThirtyTwoCharactersOfTheAlphabet) {
    const std::string first = engine::make_password();
    const std::string second = engine::make_password();
    for (const auto& password : {first, second}) {
        EXPECT_EQ(password.size(), 32u);
        EXPECT_EQ(password.find_first_not_of(kAlphabet), std::string::npos) << password;
    }
    // Two passwords drawn from the default source are compared, which would catch a source that
    // returns fixed draws.
    EXPECT_NE(first, second);
}

TEST(EngineError, EachKindHasItsSentence) {
    EXPECT_EQ(engine::unknown_account().text(),
              "This computer's engine already has an account Corvane doesn't know. Use \"Start over\" to reset it.");
    EXPECT_EQ(engine::no_answer("Connection refused").text(), "The engine didn't answer: Connection refused");
    EXPECT_EQ(engine::refused("taken").text(), "The engine refused the new account: taken");
    // An empty detail still keeps the colon and the space.
    EXPECT_EQ(engine::refused("").text(), "The engine refused the new account: ");
}

// Answers the status request with `status_answer` and a registration with
// `register_answer`, recording every request.
class ScriptedEngine {
public:
    // The per-connection handler reads requests in a loop. Requests for the status target get
    // `status_`, and all others get `register_`. An empty reply closes the connection without an
    // answer. `server_` is declared last, so the replies, the lock and the list exist before the
    // server can call the handler.
    ScriptedEngine(std::string status_answer, std::string register_answer = testkit::answer(200, "{}"))
        : status_(std::move(status_answer)),
          register_(std::move(register_answer)),
          server_([this](StandInConnection& connection) {
              while (auto request = connection.read_request()) {
                  {
                      const std::lock_guard guard(lock_);
                      requests_.push_back(*request);
                  }
                  const std::string& reply = request->target == "/api/auth/status" ? status_ : register_;
                  if (reply.empty() || !connection.write(reply)) return;
              }
          }) {}

    std::uint16_t port() const { return server_.port(); }
    // Returns a copy taken under the lock, so the caller can iterate it while the server goes on
    // recording.
    std::vector<RawRequest> requests() const {
        const std::lock_guard guard(lock_);
        return requests_;
    }

private:
    std::string status_;
    std::string register_;
    mutable std::mutex lock_;
    std::vector<RawRequest> requests_;
    StandInServer server_;
};

// A JSON answer means the engine is ready even with status 500, and one request is enough. An HTML
// answer is not ready. With a 0 ms deadline exactly one try is made, and 1200 ms allows at least
// two. A port where nothing listens is never ready.
TEST(EngineWaitReady, AnyJsonAnswerCountsAndAnythingElseIsTriedUntilTheDeadline) {
    {
        ScriptedEngine engine(testkit::answer(500, R"({"error":"starting"})"));
        EXPECT_TRUE(engine::connect(engine.port())->wait_ready(60s));
        EXPECT_EQ(engine.requests().size(), 1u);
        EXPECT_EQ(engine.requests()[0].method, "GET");
    }
    {
        ScriptedEngine engine(testkit::answer(200, "<html>loading</html>", "text/html"));
        EXPECT_FALSE(engine::connect(engine.port())->wait_ready(0ms));
        EXPECT_EQ(engine.requests().size(), 1u);
    }
    {
        ScriptedEngine engine(testkit::answer(200, "<html>loading</html>", "text/html"));
        EXPECT_FALSE(engine::connect(engine.port())->wait_ready(1200ms));
        EXPECT_GE(engine.requests().size(), 2u);
    }
    EXPECT_FALSE(engine::connect(testkit::free_port())->wait_ready(0ms));
}

struct AccountCase {
    std::string name;
    std::string status_answer;
    std::optional<std::string> stored_password;
    bool registers;
    std::optional<std::string> error;  // the sentence, when it fails
};

// Only a boolean true in needsSetup leads to registration. Any other answer, including "true" as
// text, 1, or a non-object, is taken to mean an account already exists. That case succeeds only
// when a password, even an empty one, is already stored, and fails with the unknown-account
// sentence otherwise.
TEST(EngineEnsureAccount, RegistersOnlyWhenTheEngineSaysItNeedsSetup) {
    const std::string unknown =
        "This computer's engine already has an account Corvane doesn't know. Use \"Start over\" to reset it.";
    const std::vector<AccountCase> cases = {
        {"has account, password kept", R"({"needsSetup":false,"isAuthenticated":false})", "old", false, std::nullopt},
        {"has account, empty password kept", R"({"needsSetup":false})", "", false, std::nullopt},
        {"has account, none kept", R"({"needsSetup":false})", std::nullopt, false, unknown},
        {"flag as text is not true", R"({"needsSetup":"true"})", std::nullopt, false, unknown},
        {"flag as number is not true", R"({"needsSetup":1})", "old", false, std::nullopt},
        {"flag missing", R"({})", std::nullopt, false, unknown},
        {"not an object", R"([true])", "old", false, std::nullopt},
        {"needs setup", R"({"needsSetup":true})", std::nullopt, true, std::nullopt},
        {"needs setup over a stale password", R"({"needsSetup":true})", "stale", true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own directory, so no password carries over from the case before.
        TempDir dir;
        SecretsFile secrets(dir / "secrets.json");
        if (c.stored_password) {
            ASSERT_TRUE(secrets.set("engine-password", *c.stored_password));
        }
        ScriptedEngine engine(testkit::answer(200, c.status_answer));
        const auto result = engine::connect(engine.port())->ensure_account(secrets);
        if (c.error) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().text(), *c.error);
        } else {
            EXPECT_TRUE(result) << result.error().text();
        }
        const auto requests = engine.requests();
        ASSERT_EQ(requests.size(), c.registers ? 2u : 1u);
        EXPECT_EQ(requests[0].target, "/api/auth/status");
        if (!c.registers) {
            // Without registration, the stored password is left as it was, including when there
            // was none.
            EXPECT_EQ(secrets.get("engine-password"), c.stored_password);
            continue;
        }
        // Registration replaces any stale password with a new 32-character one. The request body
        // lists "password" before "username", and the username is fixed.
        const auto password = secrets.get("engine-password");
        ASSERT_TRUE(password);
        EXPECT_EQ(password->size(), 32u);
        EXPECT_EQ(password->find_first_not_of(kAlphabet), std::string::npos);
        EXPECT_EQ(requests[1].method, "POST");
        EXPECT_EQ(requests[1].target, "/api/auth/register");
        EXPECT_EQ(requests[1].header("content-type"), "application/json");
        EXPECT_EQ(requests[1].body, R"({"password":")" + *password + R"(","username":"corvane"})");
    }
}

// When registration is refused, lost, or the status answer is not JSON, no password is kept. In
// the refused case the secrets file is not even created. The engine's plain-text refusal is quoted
// at the end of the sentence.
TEST(EngineEnsureAccount, ARefusedOrLostRegistrationKeepsNothing) {
    {
        TempDir dir;
        SecretsFile secrets(dir / "secrets.json");
        ScriptedEngine engine(testkit::answer(200, R"({"needsSetup":true})"),
                              testkit::answer(409, "User already exists", "text/plain"));
        const auto result = engine::connect(engine.port())->ensure_account(secrets);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text(), "The engine refused the new account: User already exists");
        EXPECT_FALSE(secrets.get("engine-password"));
        EXPECT_FALSE(std::filesystem::exists(dir / "secrets.json"));
    }
    {
        TempDir dir;
        SecretsFile secrets(dir / "secrets.json");
        ScriptedEngine engine(testkit::answer(200, R"({"needsSetup":true})"), "");  // closes without a word
        const auto result = engine::connect(engine.port())->ensure_account(secrets);
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().text().starts_with("The engine didn't answer: ")) << result.error().text();
        EXPECT_FALSE(secrets.get("engine-password"));
    }
    {
        TempDir dir;
        SecretsFile secrets(dir / "secrets.json");
        const auto result = engine::connect(testkit::free_port())->ensure_account(secrets);
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().text().starts_with("The engine didn't answer: ")) << result.error().text();
    }
    {
        TempDir dir;
        SecretsFile secrets(dir / "secrets.json");
        ScriptedEngine engine(testkit::answer(200, "<html></html>", "text/html"));
        const auto result = engine::connect(engine.port())->ensure_account(secrets);
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().text().starts_with("The engine didn't answer: ")) << result.error().text();
    }
}

// Against the engine package itself: the account that setup creates is the one the gate
// signs in with, and the token it gets opens the engine's API and its WebSockets.
TEST(RealEngine, SetupCreatesTheAccountTheGateSignsInWith) {
    // Skipped on machines where the engine package is missing.
    if (!testkit::RealEngine::installed()) GTEST_SKIP() << "the engine package is not installed here";
    testkit::RealEngine engine;
    auto client = engine::connect(engine.port());
    ASSERT_TRUE(client->wait_ready(60s)) << engine.log();

    TempDir dir;
    SecretsFile secrets(dir / "secrets.json");
    const auto created = client->ensure_account(secrets);
    ASSERT_TRUE(created) << created.error().text();
    const auto password = secrets.get("engine-password");
    ASSERT_TRUE(password);
    EXPECT_EQ(password->size(), 32u);

    // Done once: the engine has its account now, and the password stays.
    ASSERT_TRUE(client->ensure_account(secrets));
    EXPECT_EQ(secrets.get("engine-password"), password);
    SecretsFile empty(dir / "other-secrets.json");
    const auto unknown = client->ensure_account(empty);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), engine::unknown_account());

    testkit::AsyncLoop loop;
    // A session built with the wrong password has its token request refused with its own sentence.
    gate::EngineSession wrong(loop.executor(), engine.base(), "not-the-password");
    const auto refused = loop.wait(wrong.token());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "The engine refused the sign-in.");

    gate::EngineSession session(loop.executor(), engine.base(), *password);
    const auto token = loop.wait(session.token());
    ASSERT_TRUE(token) << token.error().text();

    // The request carries the phone's key in the query and in two headers. The expected 200 with
    // the account's username in the body shows that the engine accepted the forwarded request as
    // the engine account's user.
    gate::Forwarder forwarder(loop.executor(), engine.base());
    gate::bhttp::request_header<> request;
    request.method(gate::bhttp::verb::get);
    request.target("/api/auth/user?token=cvn_phonekey");
    request.set("authorization", "Bearer cvn_phonekey");
    request.set("x-corvane-key", "cvn_phonekey");
    const auto user = loop.wait([&]() -> gate::asio::awaitable<Result<std::pair<unsigned, std::string>>> {
        auto answer = co_await forwarder.forward(request, false, "", *token);
        if (!answer) co_return std::unexpected(answer.error());
        std::string body;
        std::array<char, 4096> buffer;
        // Reads the body in 4096-byte chunks until a read returns 0.
        for (;;) {
            auto got = co_await answer->body->read(gate::asio::buffer(buffer));
            if (!got) co_return std::unexpected(got.error());
            if (*got == 0) break;
            body.append(buffer.data(), *got);
        }
        co_return std::pair{answer->head.result_int(), body};
    }());
    ASSERT_TRUE(user) << user.error().text();
    EXPECT_EQ(user->first, 200u) << user->second;
    EXPECT_NE(user->second.find("\"corvane\""), std::string::npos) << user->second;

    // The WebSocket path takes the token from the query, which the forwarding fills in.
    gate::bhttp::request_header<> upgrade;
    upgrade.method(gate::bhttp::verb::get);
    upgrade.target("/ws?token=cvn_phonekey");
    upgrade.set("upgrade", "websocket");
    upgrade.set("connection", "Upgrade");
    upgrade.set("sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ==");
    upgrade.set("sec-websocket-version", "13");
    // The second argument marks the request as an upgrade, and the test expects a 101 answer with
    // `upgraded` set.
    auto switched = loop.wait(forwarder.forward(upgrade, true, "", *token));
    ASSERT_TRUE(switched) << switched.error().text();
    EXPECT_EQ(switched->head.result_int(), 101u);
    EXPECT_TRUE(switched->upgraded);
}

}  // namespace
}  // namespace corvane
