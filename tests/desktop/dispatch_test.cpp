// The native end of the page's bridge without a display: what a message asks for, the
// envelope the page's promise settles with, which documents and addresses are allowed,
// and how a call becomes a task that always answers.
#include "dispatch.hpp"

#include "desktop_kit.hpp"
#include "http_test_server.hpp"
#include "stderr_capture.hpp"
#include "tray_kit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

namespace corvane::desktop {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using testing::TestDesktop;

TEST(Envelope, SuccessAndFailureAreOneJsonObjectEach) {
    Outages outages;
    const auto envelope = [&outages](const commands::Answer& answer) {
        return dispatch::envelope(answer, outages, "state_get");
    };
    EXPECT_EQ(envelope(ordered_json(nullptr)), R"({"ok":null})");
    EXPECT_EQ(envelope(ordered_json{{"b", 1}, {"a", 2}}), R"({"ok":{"b":1,"a":2}})") << "members keep their order";
    EXPECT_EQ(envelope(commands::Answer(fail("Get this computer's address first."))),
              R"({"err":"Get this computer's address first."})");
    EXPECT_EQ(envelope(commands::Answer(fail(""))), R"({"err":"Something went wrong. Try again."})");
    EXPECT_EQ(envelope(ordered_json("Zoë ✓")), R"({"ok":"Zoë ✓"})");
}

TEST(Envelope, AnAnswerThatIsNotTextBecomesTheWritersSentence) {
    Outages outages;
    const std::string reply = dispatch::envelope(ordered_json{{"projects_dir", "/home/a\xff"}}, outages, "state_get");
    const json parsed = json::parse(reply);
    ASSERT_TRUE(parsed.contains("err")) << reply;
    EXPECT_NE(parsed["err"].get<std::string>().find("UTF-8"), std::string::npos) << reply;
}

// The page gets the sentence as it stands; the desktop's output gets the same sentence with
// what lies under it, after the command's name, and nothing for an answer.
TEST(Envelope, AFailureThePageShowsIsWrittenToStandardErrorWithItsDetail) {
    struct Case {
        const char* what;
        commands::Answer answer;
        std::string reply;
        std::string line;
    };
    const Case cases[] = {
        {"an answer", ordered_json(true), R"({"ok":true})", ""},
        {"a sentence alone", fail("Get this computer's address first."),
         R"({"err":"Get this computer's address first."})", "checks_run: Get this computer's address first.\n"},
        {"a sentence with its detail",
         fail(Error("Corvane's gate isn't running. Use Run all checks to fix it.", ErrorKind::failed,
                    "can't connect to 127.0.0.1:3110: Connection refused")),
         R"({"err":"Corvane's gate isn't running. Use Run all checks to fix it."})",
         "checks_run: Corvane's gate isn't running. Use Run all checks to fix it.: can't connect to "
         "127.0.0.1:3110: Connection refused\n"},
        {"no sentence", fail(Error("", ErrorKind::failed, "lost")), R"({"err":"Something went wrong. Try again."})",
         "checks_run: Something went wrong. Try again.: lost\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Outages outages;
        testkit::StderrCapture captured;
        EXPECT_EQ(dispatch::envelope(c.answer, outages, "checks_run"), c.reply);
        EXPECT_EQ(captured.text(), c.line);
    }
}

// A computer whose trust store can't vouch for the account service: the person reads the
// usual sentence, and the desktop's output says which certificate couldn't be trusted.
TEST(Envelope, AnAccountServiceThatCantBeTrustedIsNamedOnStandardErrorOnly) {
    testkit::TempDir certificates_dir;
    const auto certificates = testkit::make_test_certificates(certificates_dir.path());
    testkit::EnvOverride env;
    env.set("SSL_CERT_FILE", certificates.ca.string());
    testkit::HttpTestServer service([](const testkit::Received&) { return testkit::reply(204); },
                                    certificates.untrusted);
    TestDesktop desktop(service.url("/api", "localhost"));
    testkit::StderrCapture captured;
    const std::string reply = dispatch::envelope(desktop.call("sign_in_send_code", {{"email", "ana@example.com"}}),
                                                 desktop.handle.outages, "sign_in_send_code");
    EXPECT_EQ(reply, R"({"err":"Can't reach Corvane. Check your internet connection."})");
    const std::string log = captured.text();
    EXPECT_TRUE(log.starts_with(
        "sign_in_send_code: Can't reach Corvane. Check your internet connection.: the certificate of localhost "
        "can't be trusted: "))
        << log;
    EXPECT_TRUE(log.ends_with("\n")) << log;
    EXPECT_EQ(log.find('\n'), log.size() - 1) << log;
    EXPECT_TRUE(service.requests().empty());
}

// The Phone screen polls gate_status every 2 s: while the gate fails, the desktop's output
// gets one line when the failures begin, none while they go on, and one again for a
// failure after an answer.
TEST(Dispatch, APollThatKeepsFailingWritesOneLineWhenTheFailuresBegin) {
    testing::ScriptedGate gate;
    testing::TrayDesktop desktop;
    desktop.set_up(gate.port());
    struct Poll {
        const char* what;
        bool gate_answers;
        bool written;
    };
    const Poll polls[] = {
        {"the gate fails", false, true},   {"it still fails", false, false}, {"and again", false, false},
        {"the gate answers", true, false}, {"it fails again", false, true},
    };
    for (const Poll& poll : polls) {
        SCOPED_TRACE(poll.what);
        gate.set_status(poll.gate_answers ? std::optional(GateStatus{}) : std::nullopt);
        testkit::StderrCapture captured;
        std::promise<std::string> replied;
        dispatch::invoke(desktop.handle, commands::find, "gate_status", json::object(),
                         [&replied](std::string text) { replied.set_value(std::move(text)); });
        const std::string reply = replied.get_future().get();
        EXPECT_EQ(reply.starts_with(R"({"ok":)"), poll.gate_answers) << reply;
        const std::string log = captured.text();
        EXPECT_EQ(log.starts_with("gate_status: "), poll.written) << log;
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), poll.written ? 1 : 0) << log;
    }
}

// The bridge script as the program injects it, run under node with a stand-in for the
// window's message channel: every rejection is a sentence, and one that brought none is
// the native side's own.
TEST(BridgeScript, AFailureWithoutASentenceRejectsWithTheNativeFallback) {
    const std::string source = testkit::read(testkit::source_dir() / "desktop/shell/bridge.js");
    ASSERT_NE(source.find("CORVANE_FALLBACK_SENTENCE"), std::string::npos) << "the bridge's marker moved";
    const std::string script = dispatch::bridge_script(source);
    EXPECT_EQ(script.find("CORVANE_FALLBACK_SENTENCE"), std::string::npos);
    EXPECT_EQ(script.find(kFallbackSentence), script.rfind(kFallbackSentence)) << "one copy, the native one";

    testkit::TempDir dir;
    testkit::write(dir / "bridge.js", script);
    testkit::write(dir / "run.cjs", R"(
const fs = require('node:fs');
// Each call's reply, in order: a text the channel answers with, or a rejection of the channel.
const replies = [
  'not JSON',
  '{"err":""}',
  '{"err":"Get this computer\'s address first."}',
  '{"ok":7}',
  '{}',
  { reject: new Error('') },
  { reject: 'The window is gone.' },
];
let next = 0;
globalThis.window = globalThis;
window.webkit = { messageHandlers: { corvane: { postMessage() {
  const reply = replies[next++];
  return reply && reply.reject !== undefined ? Promise.reject(reply.reject) : Promise.resolve(reply);
} } } };
(0, eval)(fs.readFileSync(process.argv[2], 'utf8'));
(async () => {
  for (let i = 0; i < replies.length; ++i) {
    try {
      console.log(JSON.stringify({ ok: await window.__corvane.invoke('state_get') }));
    } catch (failure) {
      console.log(JSON.stringify({ rejected: failure }));
    }
  }
})();
)");
    const auto ran = testkit::run({"node", (dir / "run.cjs").string(), (dir / "bridge.js").string()});
    ASSERT_EQ(ran.exit_code, 0) << ran.err;
    const std::string fallback = json({{"rejected", kFallbackSentence}}).dump();
    EXPECT_EQ(ran.out, fallback + "\n" + fallback + "\n" + R"({"rejected":"Get this computer's address first."})" +
                           "\n" + R"({"ok":7})" + "\n" + fallback + "\n" + fallback + "\n" +
                           R"({"rejected":"The window is gone."})" + "\n");
}

TEST(BridgeMessages, EachKindIsReadWithItsDefaults) {
    auto invoke = dispatch::parse(R"({"kind":"invoke","command":"awake_set","args":{"on":true}})");
    ASSERT_TRUE(invoke);
    EXPECT_EQ(invoke->kind, dispatch::Call::Kind::invoke);
    EXPECT_EQ(invoke->command, "awake_set");
    EXPECT_EQ(invoke->args, json({{"on", true}}));

    auto bare = dispatch::parse(R"({"kind":"invoke","command":"state_get"})");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->args, json::object());

    auto ask = dispatch::parse(R"({"kind":"ask","message":"Remove it?","title":"Remove","dialog":"warning",)"
                               R"("okLabel":"Remove","cancelLabel":"Keep"})");
    ASSERT_TRUE(ask);
    EXPECT_EQ(ask->kind, dispatch::Call::Kind::ask);
    EXPECT_EQ(ask->message, "Remove it?");
    EXPECT_EQ(ask->title, "Remove");
    EXPECT_EQ(ask->dialog, DialogKind::warning);
    EXPECT_EQ(ask->ok_label, "Remove");
    EXPECT_EQ(ask->cancel_label, "Keep");

    auto plain_ask = dispatch::parse(R"({"kind":"ask","message":"Sure?"})");
    ASSERT_TRUE(plain_ask);
    EXPECT_EQ(plain_ask->title, "Corvane");
    EXPECT_EQ(plain_ask->ok_label, "OK");
    EXPECT_EQ(plain_ask->cancel_label, "Cancel");
    EXPECT_EQ(plain_ask->dialog, DialogKind::info);

    auto pick = dispatch::parse(R"({"kind":"pickFolder"})");
    ASSERT_TRUE(pick);
    EXPECT_EQ(pick->kind, dispatch::Call::Kind::pick_folder);

    for (const char* bad : {"", "null", "[]", "{not json", R"({"kind":"eval"})", R"({"command":"state_get"})"}) {
        const auto refused = dispatch::parse(bad);
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error().text(), "The window sent a message Corvane does not understand.");
    }
}

TEST(BridgeRules, OnlyOurOwnPageAndOnlyWebMailAndPhoneAddresses) {
    const std::pair<const char*, bool> documents[] = {
        {"corvane://app/index.html", true},
        {"corvane://app/", true},
        {"corvane://app", false},
        {"corvane://app.evil/index.html", false},
        {"corvane://other/index.html", false},
        {"CORVANE://app/index.html", false},
        {"http://127.0.0.1:1420/", false},
        {"https://corvane.app/", false},
        {"file:///home/a/index.html", false},
        {"about:blank", false},
        {"data:text/html,<p>", false},
    };
    for (const auto& [uri, own] : documents) EXPECT_EQ(dispatch::own_document(uri), own) << uri;

    const std::pair<const char*, bool> addresses[] = {
        {"https://corvane.app/help/sign-in", true},
        {"http://example.com", true},
        {"HTTPS://example.com", true},
        {"mailto:help@corvane.app", true},
        {"tel:+15551234", true},
        {"https://", false},
        {"file:///etc/passwd", false},
        {"x-apple.systempreferences:com.apple.preference", false},
        {"javascript:alert(1)", false},
        {"smb://server/share", false},
        {"", false},
        {" https://example.com", false},
    };
    for (const auto& [address, openable] : addresses) {
        EXPECT_EQ(dispatch::openable_address(address), openable) << address;
    }
}

// Test commands, looked up by the dispatcher exactly as the program looks up the table.
std::shared_future<void> gate;
std::atomic<int> slow_runs{0};

commands::Answer slow_body(Handle& handle, const commands::Args&) {
    slow_runs += 1;
    handle.shell.emit("slow-progress", "started");
    const std::shared_future<void> opened = gate;
    opened.wait();
    return ordered_json(std::hash<std::thread::id>{}(std::this_thread::get_id()));
}
commands::Answer throwing_body(Handle&, const commands::Args&) { throw std::runtime_error("The disk is full."); }

constexpr commands::ArgSpec kFlag[] = {{"on", commands::ArgType::boolean}};
constexpr commands::Command kSlow{"slow", kFlag, slow_body};
constexpr commands::Command kThrowing{"throwing", {}, throwing_body};

const commands::Command* lookup(std::string_view name) {
    if (name == "slow") return &kSlow;
    if (name == "throwing") return &kThrowing;
    return commands::find(name);
}

// Collects the replies; each must come exactly once.
struct Replies {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::string> texts;

    std::function<void(std::string)> sink() {
        return [this](std::string text) {
            std::lock_guard lock(mutex);
            texts.push_back(std::move(text));
            arrived.notify_all();
        };
    }
    std::vector<std::string> wait_for(size_t count) {
        std::unique_lock lock(mutex);
        arrived.wait_for(lock, std::chrono::seconds(30), [&] { return texts.size() >= count; });
        return texts;
    }
};

TEST(Dispatch, UnknownNamesAndSystemOsAreAnsweredOnTheSpot) {
    TestDesktop desktop;
    std::vector<std::string> replies;
    const auto sink = [&](std::string text) { replies.push_back(std::move(text)); };
    for (const char* name : {"State_get", "STATE_GET", "plugin:updater|check", ""}) {
        dispatch::invoke(desktop.handle, lookup, name, json::object(), sink);
    }
    dispatch::invoke(desktop.handle, lookup, "system_os", json("ignored"), sink);
    ASSERT_EQ(replies.size(), 5u) << "every answer came before invoke returned";
    EXPECT_EQ(replies[0], R"({"err":"Command State_get not found."})");
    EXPECT_EQ(replies[3], R"({"err":"Command  not found."})");
    EXPECT_EQ(replies[4], R"({"ok":"linux"})");
    EXPECT_TRUE(std::filesystem::is_empty(desktop.app.data)) << "nothing was touched";
}

TEST(Dispatch, CommandsRunAsTasksOfTheirOwnAndNeverBlockTheCaller) {
    TestDesktop desktop;
    std::promise<void> open;
    gate = open.get_future().share();
    slow_runs = 0;
    Replies replies;
    // Both calls return while their bodies wait: nothing queues one behind the other.
    dispatch::invoke(desktop.handle, lookup, "slow", {{"on", true}}, replies.sink());
    dispatch::invoke(desktop.handle, lookup, "slow", {{"on", false}}, replies.sink());
    dispatch::invoke(desktop.handle, lookup, "slow", {{"on", "yes"}}, replies.sink());
    const auto refused = replies.wait_for(1);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0], R"({"err":"Command slow: the argument on must be true or false."})");
    while (slow_runs < 2) std::this_thread::yield();
    open.set_value();
    const auto answered = replies.wait_for(3);
    ASSERT_EQ(answered.size(), 3u);
    const auto first = json::parse(answered[1]);
    const auto second = json::parse(answered[2]);
    EXPECT_NE(first["ok"], second["ok"]) << "each call ran on its own thread";
    const auto events = desktop.shell.events();
    EXPECT_EQ(events.size(), 2u);
}

TEST(Dispatch, AThrowingCommandStillAnswersWithItsSentence) {
    TestDesktop desktop;
    Replies replies;
    dispatch::invoke(desktop.handle, lookup, "throwing", json::object(), replies.sink());
    const auto answered = replies.wait_for(1);
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(answered[0], R"({"err":"The disk is full."})");
}

TEST(Dispatch, StateGetReachesThePageAsTheRecordInItsOrder) {
    TestDesktop desktop;
    Replies replies;
    dispatch::invoke(desktop.handle, commands::find, "state_get", json::object(), replies.sink());
    const auto answered = replies.wait_for(1);
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(answered[0], R"({"ok":{"email":null,"handle":null,"device_id":null,"steps_done":[],"projects_dir":null,)"
                           R"("computer_id":null,"hostname":null,"engine_port":null,"gate_port":null}})");
}

}  // namespace
}  // namespace corvane::desktop
