#include "gate/engine_session.hpp"

#include "async_loop.hpp"
#include "stand_in_server.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

namespace corvane::gate {
namespace {

using namespace std::chrono_literals;
using testkit::AsyncLoop;
using testkit::RawRequest;
using testkit::StandInConnection;
using testkit::StandInServer;

// Answers every sign-in with the next token "t-1", "t-2", ... after a short pause, so that
// callers arriving together overlap with it; or with a fixed answer.
class SignInEngine {
public:
    // With a fixed answer, every request gets it verbatim. Otherwise the request count so far
    // picks the token number, so the first sign-in gets "t-1" and the second "t-2".
    explicit SignInEngine(std::optional<std::string> fixed_answer = std::nullopt)
        : fixed_(std::move(fixed_answer)), server_([this](StandInConnection& connection) {
              // Serves requests on this connection until read_request returns an empty value.
              while (auto request = connection.read_request()) {
                  int number;
                  {
                      // The lock guards requests_ against requests() called from the test thread.
                      // The number is taken under the same lock, so two overlapping requests never
                      // get the same token.
                      const std::lock_guard guard(lock_);
                      requests_.push_back(*request);
                      number = static_cast<int>(requests_.size());
                  }
                  // The pause keeps a sign-in in flight long enough that callers spawned together
                  // all arrive while it is still pending.
                  std::this_thread::sleep_for(100ms);
                  const std::string reply =
                      fixed_ ? *fixed_ : testkit::answer(200, "{\"token\":\"t-" + std::to_string(number) + "\"}");
                  // A failed write ends the handler, and this connection is served no more.
                  if (!connection.write(reply)) return;
              }
          }) {}

    std::string base() const { return server_.base(); }
    std::vector<RawRequest> requests() const {
        const std::lock_guard guard(lock_);
        return requests_;
    }

private:
    std::optional<std::string> fixed_;
    // Mutable so that the const requests() can lock it.
    mutable std::mutex lock_;
    std::vector<RawRequest> requests_;
    // Declared last, so it is built after fixed_, lock_ and requests_, which its handler uses, and
    // destroyed before them.
    StandInServer server_;
};

// The token, or the failure's sentence marked as such.
std::string text_of(const Result<std::string>& token) { return token ? *token : "failed: " + token.error().text(); }

// Asks for the token `count` times at once and gathers the answers.
std::vector<Result<std::string>> concurrent_tokens(AsyncLoop& loop, EngineSession& session, int count) {
    // Every coroutine is spawned before any future is waited on, so all the calls run at once on
    // the loop's threads.
    std::vector<std::future<Result<std::string>>> futures;
    for (int i = 0; i < count; ++i) {
        futures.push_back(asio::co_spawn(loop.context(), session.token(), asio::use_future));
    }
    std::vector<Result<std::string>> results;
    // get blocks in spawn order, so the results follow the order of spawning, not of completion.
    for (auto& future : futures) results.push_back(future.get());
    return results;
}

TEST(EngineSession, TenCallersAtOnceCauseOneSignIn) {
    // Four threads let the ten token() calls truly overlap.
    AsyncLoop loop(4);
    SignInEngine engine;
    // The trailing slash on the base still yields the target "/api/auth/login". The quote and
    // backslash in the password must come out escaped in the JSON body.
    EngineSession session(loop.executor(), engine.base() + "/", "pw\"\\");
    for (const auto& token : concurrent_tokens(loop, session, 10)) {
        ASSERT_TRUE(token) << token.error().text();
        EXPECT_EQ(*token, "t-1");
    }
    // A later call still gets "t-1" and adds no request, because the session holds the token.
    EXPECT_EQ(text_of(loop.wait(session.token())), "t-1");
    const auto requests = engine.requests();
    // A single request shows that all ten callers shared one sign-in.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/auth/login");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    EXPECT_EQ(requests[0].body, R"({"password":"pw\"\\","username":"corvane"})");
}

TEST(EngineSession, InvalidateDropsOnlyTheTokenStillInUseAndReplaceNeedsNoSignIn) {
    AsyncLoop loop;
    SignInEngine engine;
    EngineSession session(loop.executor(), engine.base(), "pw");
    EXPECT_EQ(text_of(loop.wait(session.token())), "t-1");

    // Invalidating a token other than the held one leaves the held token in place, so no new
    // sign-in follows.
    session.invalidate("some-older-token");
    EXPECT_EQ(text_of(loop.wait(session.token())), "t-1");
    EXPECT_EQ(engine.requests().size(), 1u);

    // Invalidating the held token makes the next token() sign in again, and the engine answers
    // that second request with "t-2".
    session.invalidate("t-1");
    EXPECT_EQ(text_of(loop.wait(session.token())), "t-2");
    EXPECT_EQ(engine.requests().size(), 2u);

    // replace installs a token with no sign-in, and the tab shows it is kept exactly as given.
    // Invalidating the old "t-2" afterwards does not touch it, so the count stays at two.
    session.replace("fresh\ttoken");
    EXPECT_EQ(text_of(loop.wait(session.token())), "fresh\ttoken");
    session.invalidate("t-2");
    EXPECT_EQ(text_of(loop.wait(session.token())), "fresh\ttoken");
    EXPECT_EQ(engine.requests().size(), 2u);
}

// Each thread keeps the token it last saw: one session's must never answer for another,
// not even for a later session that takes the memory of an ended one.
TEST(EngineSession, EverySessionAnswersWithItsOwnTokenOnTheSameThread) {
    // One thread, so both sessions run on the same thread and share whatever that thread keeps.
    AsyncLoop loop(1);
    const auto token_answer = [](const std::string& token) {
        return testkit::answer(200, "{\"token\":\"" + token + "\"}");
    };
    // Each engine always answers with its own name, so a token from the wrong session shows up as
    // the wrong name.
    SignInEngine first_engine(token_answer("first")), second_engine(token_answer("second"));
    EngineSession first(loop.executor(), first_engine.base(), "pw");
    EngineSession second(loop.executor(), second_engine.base(), "pw");
    // The second round is served from held tokens, checking that each session still returns its
    // own.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(text_of(loop.wait(first.token())), "first");
        EXPECT_EQ(text_of(loop.wait(second.token())), "second");
    }
    for (const auto* name : {"third", "fourth"}) {
        SignInEngine engine(token_answer(name));
        // Each pass builds and destroys a session, so the next one may be placed at the same
        // address. It must still return its own engine's name.
        const auto session = std::make_unique<EngineSession>(loop.executor(), engine.base(), "pw");
        // The second answer comes from the thread's copy.
        EXPECT_EQ(text_of(loop.wait(session->token())), name);
        EXPECT_EQ(text_of(loop.wait(session->token())), name);
    }
}

// One scripted sign-in answer and what the session is expected to make of it.
struct AnswerCase {
    std::string answer;
    std::string expected;  // the token, or the sentence's beginning
    bool signs_in;
};

TEST(EngineSession, ReadsOnlyTheBodyOfTheSignInAnswer) {
    // The token is taken from a JSON object's string "token" field, whatever the status, even 500.
    // A 401 without a token, a numeric token and a non-object body are refusals. Non-JSON, empty
    // and truncated bodies give the "answered oddly" sentence followed by detail.
    const std::vector<AnswerCase> cases = {
        {testkit::answer(200, R"({"success":true,"token":"eyJ.abc.def"})"), "eyJ.abc.def", true},
        {testkit::answer(500, R"({"token":"even-on-500"})"), "even-on-500", true},
        {testkit::answer(401, R"({"error":"Invalid username or password"})"), "The engine refused the sign-in.", false},
        {testkit::answer(200, R"({"token":42})"), "The engine refused the sign-in.", false},
        {testkit::answer(200, R"(["token"])"), "The engine refused the sign-in.", false},
        {testkit::answer(200, "<html>Starting</html>", "text/html"), "The engine answered oddly: ", false},
        {testkit::answer(200, ""), "The engine answered oddly: ", false},
        {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"token\"", "The engine answered oddly: ", false},
    };
    // Each case gets a fresh loop, engine and session, so no token carries over from an earlier
    // case.
    for (const auto& c : cases) {
        AsyncLoop loop;
        SignInEngine engine(c.answer);
        EngineSession session(loop.executor(), engine.base(), "pw");
        const auto token = loop.wait(session.token());
        if (c.signs_in) {
            ASSERT_TRUE(token) << token.error().text();
            EXPECT_EQ(*token, c.expected);
        } else {
            ASSERT_FALSE(token) << *token;
            EXPECT_TRUE(token.error().text().starts_with(c.expected)) << token.error().text();
            // A prefix ending in a space must be followed by detail, so the full sentence has to
            // be longer than the prefix.
            if (c.expected.ends_with(' ')) {
                EXPECT_GT(token.error().text().size(), c.expected.size());
            }
        }
    }
}

TEST(EngineSession, AFailedSignInHoldsNothingAndEveryWaiterTriesInTurn) {
    AsyncLoop loop(4);
    SignInEngine engine(testkit::answer(401, R"({"error":"no"})"));
    EngineSession session(loop.executor(), engine.base(), "pw");
    // A refusal is not kept. Each of the three waiting callers tries its own sign-in in turn,
    // which gives three requests.
    for (const auto& token : concurrent_tokens(loop, session, 3)) {
        ASSERT_FALSE(token);
        EXPECT_EQ(token.error().text(), "The engine refused the sign-in.");
    }
    EXPECT_EQ(engine.requests().size(), 3u);
}

TEST(EngineSession, WithTheEngineStoppedSaysItDidntAnswer) {
    AsyncLoop loop;
    // free_port gives a port with no listener, so the connection attempt fails.
    EngineSession session(loop.executor(), "http://127.0.0.1:" + std::to_string(testkit::free_port()), "pw");
    const auto token = loop.wait(session.token());
    ASSERT_FALSE(token);
    EXPECT_TRUE(token.error().text().starts_with("The engine didn't answer: ")) << token.error().text();
}

}  // namespace
}  // namespace corvane::gate
