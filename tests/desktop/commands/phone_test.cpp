// The phone step and the pairing prompt's commands against a real gate process: a pairing
// code with its link and picture, a phone's real pairing request decided from the page,
// and the sentences for a gate that is down and for ids it does not hold.
#include "commands/qr_svg.hpp"
#include "desktop_kit.hpp"
#include "desktop_peers.hpp"
#include "http_client.hpp"
#include "platform.hpp"
#include "stand_in_server.hpp"
#include "waiting.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

namespace corvane::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using testing::RealGate;
using testing::TestDesktop;

// The sentence for a missing address; a hostname without the gate's port and key also gets it.
constexpr std::string_view kNoAddress = "Get this computer's address first.";
constexpr std::string_view kNotRunning = "Corvane's gate isn't running. Use Run all checks to fix it.";
// What the gate client gives when the gate answers 404, such as for an id the gate does not hold.
constexpr std::string_view kNotFound = "The gate answered with an error (404 Not Found).";

// What a phone scanning the picture reads: the SVG drawn by rsvg-convert, read by zbarimg.
std::string scan(const std::string& svg, const fs::path& dir, const std::string& name) {
    testkit::write(dir / (name + ".svg"), svg);
    const fs::path png = dir / (name + ".png");
    // rsvg-convert draws the SVG as a PNG, and a non-zero exit is reported along with its stderr.
    const auto drawn = testkit::run({"rsvg-convert", "-o", png.string(), (dir / (name + ".svg")).string()});
    EXPECT_EQ(drawn.exit_code, 0) << drawn.err;
    // When CORVANE_BUILD_DIR is set, the PNG is copied into its artifacts folder. Errors in making
    // the folder or copying are ignored, so the scan goes on either way.
    if (const char* build = std::getenv("CORVANE_BUILD_DIR")) {
        std::error_code ignored;
        fs::create_directories(fs::path(build) / "artifacts", ignored);
        fs::copy_file(png, fs::path(build) / "artifacts" / ("desktop-" + name + ".png"),
                      fs::copy_options::overwrite_existing, ignored);
    }
    // zbarimg with --raw prints only the decoded text. The single trailing newline is dropped
    // before comparing.
    const auto read = testkit::run({"zbarimg", "--quiet", "--raw", png.string()});
    EXPECT_EQ(read.exit_code, 0) << read.err;
    std::string text = read.out;
    if (text.ends_with('\n')) text.pop_back();
    return text;
}

// The phone's side of pairing: asks with the code and waits for the computer's decision.
std::future<http::Response> ask_to_pair(const RealGate& gate, const std::string& code, const std::string& name) {
    // The base is built and captured by value, because the future runs after this function has
    // returned.
    const std::string base = "http://127.0.0.1:" + std::to_string(gate.port());
    return std::async(std::launch::async, [=] {
        http::Request request;
        request.method = "POST";
        request.url = base + "/__corvane/pair";
        request.headers.emplace_back("content-type", "application/json");
        request.body = json{{"code", code}, {"name", name}}.dump();
        // The request stays open until the page decides, so its timeout is far longer than any
        // wait in the test.
        request.timeout = 60s;
        auto answer = http::send(request);
        // A failed send gives a default-constructed Response, whose status fails the test's
        // comparisons.
        return answer ? *answer : http::Response{};
    });
}

ordered_json wait_for_pending(TestDesktop& desktop, std::size_t count) {
    ordered_json status;
    bool failed = false;
    // Polls gate_status until the pending list has count entries. A failing call sets failed and
    // returns true, which stops the polling at once.
    const bool arrived = testkit::comes_true([&] {
        auto answer = desktop.call("gate_status");
        EXPECT_TRUE(answer) << answer.error().text();
        if (!answer) return failed = true;
        status = *answer;
        return status.at("pending").size() == count;
    });
    // Returns an empty json after a failed call or a timeout. Only the timeout adds its own
    // failure, because the failed call has already been reported.
    if (failed) return ordered_json();
    if (!arrived) ADD_FAILURE() << "no pairing request arrived";
    return arrived ? status : ordered_json();
}

// Each command that reaches the gate, refused with the same sentence.
void expect_every_gate_command_refused(TestDesktop& desktop, std::string_view sentence) {
    // The four commands that reach the gate. The ids are well-formed, so only the missing address
    // or gate decides the answer.
    for (const auto& [name, arguments] :
         std::vector<std::pair<std::string, json>>{{"phone_code", json::object()},
                                                   {"gate_status", json::object()},
                                                   {"pairing_decide", {{"id", "0123456789abcdef"}, {"allow", true}}},
                                                   {"phone_remove", {{"id", "0123456789abcdef"}}}}) {
        const auto answer = desktop.call(name, arguments);
        ASSERT_FALSE(answer) << name;
        EXPECT_EQ(answer.error().text(), sentence) << name;
    }
}

class PhoneCommands : public ::testing::Test {
protected:
    void SetUp() override { env.set("CORVANE_API", "https://corvane.test/api//"); }

    testkit::EnvOverride env;
    // desktop is declared after env.
    TestDesktop desktop;
};

TEST_F(PhoneCommands, WithoutAnAddressNothingAsksTheGate) {
    expect_every_gate_command_refused(desktop, kNoAddress);
    // A host name alone is not enough: the gate's port and key come with the address.
    {
        std::lock_guard lock(desktop.app.state_lock);
        // The hostname is set, but gate_port and control-key are still missing.
        desktop.app.state.hostname = "ana-desk.corvane.test";
    }
    const auto answer = desktop.call("phone_code");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), kNoAddress);
}

TEST_F(PhoneCommands, ACodeComesWithItsLinkAndAPictureThatScansAsTheLink) {
    RealGate gate(desktop.app.data, testing::give_address(desktop));
    const auto answer = desktop.call("phone_code");
    ASSERT_TRUE(answer) << answer.error().text();

    std::vector<std::string> keys;
    for (const auto& [key, value] : answer->items()) keys.push_back(key);
    // The answer's keys come in this order.
    EXPECT_EQ(keys, (std::vector<std::string>{"link", "code", "expires_at", "qr_svg"}));

    // The gate's code, eight characters of its alphabet, shown as two groups of four.
    const auto shown = answer->at("code").get<std::string>();
    ASSERT_TRUE(std::regex_match(shown, std::regex("[A-HJKMNP-Z2-9]{4}-[A-HJKMNP-Z2-9]{4}"))) << shown;
    // Drops the hyphen at index 4, giving the eight characters the link and the pair request use.
    const std::string code = shown.substr(0, 4) + shown.substr(5);
    // The site is the account service's base without its trailing slashes and "/api".
    const auto link = answer->at("link").get<std::string>();
    // The link is the site, "/pair#", the hostname, "/" and the code without its hyphen.
    EXPECT_EQ(link, "https://corvane.test/pair#ana-desk.corvane.test/" + code);
    // expires_at is in seconds since the epoch and lies in the future.
    EXPECT_GT(answer->at("expires_at").get<std::uint64_t>(), static_cast<std::uint64_t>(std::time(nullptr)));

    EXPECT_EQ(scan(answer->at("qr_svg").get<std::string>(), desktop.dir.path(), "phone-code"), link);

    // Every call asks the gate for a fresh code.
    const auto again = desktop.call("phone_code");
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_NE(again->at("code"), answer->at("code"));
}

TEST_F(PhoneCommands, APhonesRequestIsDecidedFromThePageAndThePhoneRemoved) {
    RealGate gate(desktop.app.data, testing::give_address(desktop));
    // The gate issues the code, and the phone must use it without its hyphen.
    const auto shown = desktop.call("phone_code")->at("code").get<std::string>();
    const std::string code = shown.substr(0, 4) + shown.substr(5);

    auto phone = ask_to_pair(gate, code, "Pixel 8");
    // Waits until the gate lists the phone's request as pending.
    ordered_json status = wait_for_pending(desktop, 1);
    ASSERT_EQ(status.at("pending").size(), 1u);
    const ordered_json pending = status.at("pending")[0];
    // The status serialises with these keys in this order and these default values, and pending
    // holds an object whose first key is "id".
    EXPECT_EQ(
        status.dump().find(R"({"paused":false,"signed_out":false,"keep_awake":false,"phones":[],"pending":[{"id":)"),
        0u)
        << status.dump();
    EXPECT_EQ(pending.at("name"), "Pixel 8");
    EXPECT_TRUE(std::regex_match(pending.at("id").get<std::string>(), std::regex("[0-9a-f]{16}")));
    std::vector<std::string> keys;
    for (const auto& [key, value] : pending.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "requested_at"}));

    const auto decided = desktop.call("pairing_decide", {{"id", pending.at("id")}, {"allow", true}});
    ASSERT_TRUE(decided) << decided.error().text();
    EXPECT_TRUE(decided->is_null());
    const http::Response paired = phone.get();
    // Allowing the request completes the phone's waiting request with 200.
    EXPECT_EQ(paired.status, 200u) << paired.body;

    status = *desktop.call("gate_status");
    ASSERT_EQ(status.at("phones").size(), 1u);
    const ordered_json phone_info = status.at("phones")[0];
    keys.clear();
    for (const auto& [key, value] : phone_info.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "added_at", "last_seen"}));
    EXPECT_EQ(phone_info.at("name"), "Pixel 8");
    // A newly paired phone has a null last_seen.
    EXPECT_TRUE(phone_info.at("last_seen").is_null());  // it never used the computer
    EXPECT_TRUE(status.at("pending").empty());

    // A second phone, with a code of its own (a code pairs one phone), is refused.
    const auto second = desktop.call("phone_code")->at("code").get<std::string>();
    auto refused_phone = ask_to_pair(gate, second.substr(0, 4) + second.substr(5), "Stranger");
    status = wait_for_pending(desktop, 1);
    ASSERT_EQ(status.at("pending").size(), 1u);
    ASSERT_TRUE(desktop.call("pairing_decide", {{"id", status.at("pending")[0].at("id")}, {"allow", false}}));
    // The refused phone gets 403, and the list still holds only the first phone.
    EXPECT_EQ(refused_phone.get().status, 403u);
    EXPECT_EQ(desktop.call("gate_status")->at("phones").size(), 1u);

    const auto id = phone_info.at("id").get<std::string>();
    const auto removed = desktop.call("phone_remove", {{"id", id}});
    ASSERT_TRUE(removed) << removed.error().text();
    EXPECT_TRUE(removed->is_null());
    EXPECT_TRUE(desktop.call("gate_status")->at("phones").empty());
    // Removing the same id a second time gives the gate's 404 sentence.
    const auto twice = desktop.call("phone_remove", {{"id", id}});
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().text(), kNotFound);
}

TEST_F(PhoneCommands, AConsentWhosePhoneCannotBeSavedIsRefusedWithTheGatesAnswer) {
    RealGate gate(desktop.app.data, testing::give_address(desktop));
    const auto shown = desktop.call("phone_code")->at("code").get<std::string>();
    // A folder in place of phones.json: the gate cannot replace it, root or not.
    fs::create_directories(desktop.app.data / "phones.json" / "kept");
    auto phone = ask_to_pair(gate, shown.substr(0, 4) + shown.substr(5), "Pixel 8");
    const ordered_json status = wait_for_pending(desktop, 1);
    ASSERT_EQ(status.at("pending").size(), 1u);

    const auto decided = desktop.call("pairing_decide", {{"id", status.at("pending")[0].at("id")}, {"allow", true}});
    ASSERT_FALSE(decided);
    // The gate answers the page with 500, and the phone's request also ends with 500.
    EXPECT_EQ(decided.error().text(), "The gate answered with an error (500 Internal Server Error).");
    EXPECT_EQ(phone.get().status, 500u);
    // The phone is not kept in the list after the failed save.
    EXPECT_TRUE(desktop.call("gate_status")->at("phones").empty());
}

TEST_F(PhoneCommands, IdsTheGateDoesNotHoldAreRefusedWithTheGatesAnswer) {
    RealGate gate(desktop.app.data, testing::give_address(desktop));
    // Besides plain unknown ids, ids that would reach another route or break the request
    // line if they went into the path as they are.
    for (const std::string id : {"0123456789abcdef", "", "..", "../status", "x/../../status", "a b",
                                 "line\r\nX-Evil: 1", "what?paused=1", "frag#ment", "%2e%2e", "caf\xc3\xa9"}) {
        // Every id, including the empty one and those with separators, query or fragment
        // characters, gets the same 404 sentence from both commands.
        const auto decided = desktop.call("pairing_decide", {{"id", id}, {"allow", true}});
        ASSERT_FALSE(decided) << id;
        EXPECT_EQ(decided.error().text(), kNotFound) << id;
        const auto removed = desktop.call("phone_remove", {{"id", id}});
        ASSERT_FALSE(removed) << id;
        EXPECT_EQ(removed.error().text(), kNotFound) << id;
    }
}

TEST_F(PhoneCommands, AStoppedGateGivesTheGateClientsSentence) {
    RealGate gate(desktop.app.data, testing::give_address(desktop));
    // The gate is stopped while the address, port and key stay in place, so only the connection
    // fails.
    gate.stop();
    expect_every_gate_command_refused(desktop, kNotRunning);
}

TEST_F(PhoneCommands, PhoneDoneRecordsTheStepOnceAndSavesEachTime) {
    // Records the "phone" step and saves the record.
    ASSERT_TRUE(desktop.call("phone_done"));
    fs::remove(desktop.app.data / "state.json");
    const auto again = desktop.call("phone_done");
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_TRUE(again->is_null());
    // Only one "phone" after two calls, because the step is not appended again.
    EXPECT_EQ(desktop.call("state_get")->at("steps_done").dump(), R"(["phone"])");
    EXPECT_TRUE(fs::exists(desktop.app.data / "state.json"));  // saved again although nothing changed

    fs::remove(desktop.app.data / "state.json");
    // A folder in place of the record makes the third save fail with some non-empty text.
    fs::create_directories(desktop.app.data / "state.json");
    const auto failed = desktop.call("phone_done");
    ASSERT_FALSE(failed);
    EXPECT_FALSE(failed.error().text().empty());
}

struct ReplyCase {
    // One reply case: reply is raw HTTP, link_code is the code as the link shows it, and code is
    // the code as the page shows it.
    const char* what;
    std::string reply;  // the gate's whole answer to the code request
    std::string link_code;
    std::string code;
    std::uint64_t expires_at;
};

// The gate's reply read leniently: a stand-in sends what the real gate never would.
TEST_F(PhoneCommands, TheCodeRepliesFieldsFallBackToTheirDefaults) {
    std::string reply;
    std::mutex lock;
    testkit::StandInServer gate([&](testkit::StandInConnection& connection) {
        while (connection.read_request()) {
            std::string answer;
            {
                std::lock_guard guard(lock);
                answer = reply;
            }
            // Stops serving a connection once a write fails.
            if (!connection.write(answer)) return;
        }
    });
    ASSERT_TRUE(desktop.secrets.set("control-key", "k"));
    {
        std::lock_guard guard(desktop.app.state_lock);
        desktop.app.state.hostname = "h.test";
        desktop.app.state.gate_port = gate.port();
    }
    // Only an eight-character code gets the hyphen. A body that is missing or not JSON gives an
    // empty code and expiry 0. An expiry that is negative, fractional or text becomes 0. A code
    // that is not text becomes empty while the expiry is kept.
    const ReplyCase cases[] = {
        {"eight characters", testkit::answer(200, R"({"code":"ABCD2345","expires_at":600})"), "ABCD2345", "ABCD-2345",
         600},
        {"seven characters", testkit::answer(200, R"({"code":"ABC2345","expires_at":600})"), "ABC2345", "ABC2345", 600},
        {"nine characters", testkit::answer(200, R"({"code":"ABCD23456","expires_at":1})"), "ABCD23456", "ABCD23456",
         1},
        {"an empty body", "HTTP/1.1 204 No Content\r\n\r\n", "", "", 0},
        {"a negative expiry", testkit::answer(200, R"({"code":"ABCD2345","expires_at":-5})"), "ABCD2345", "ABCD-2345",
         0},
        {"a fractional expiry", testkit::answer(200, R"({"code":"ABCD2345","expires_at":1.5})"), "ABCD2345",
         "ABCD-2345", 0},
        {"an expiry as text", testkit::answer(200, R"({"code":"ABCD2345","expires_at":"600"})"), "ABCD2345",
         "ABCD-2345", 0},
        {"a code that is not text", testkit::answer(200, R"({"code":12345678,"expires_at":600})"), "", "", 600},
    };
    for (const ReplyCase& c : cases) {
        {
            std::lock_guard guard(lock);
            reply = c.reply;
        }
        const auto answer = desktop.call("phone_code");
        ASSERT_TRUE(answer) << c.what << ": " << answer.error().text();
        EXPECT_EQ(answer->at("link"), "https://corvane.test/pair#h.test/" + c.link_code) << c.what;
        EXPECT_EQ(answer->at("code"), c.code) << c.what;
        EXPECT_EQ(answer->at("expires_at"), c.expires_at) << c.what;
    }

    // The site follows the account service's base address.
    {
        std::lock_guard guard(lock);
        reply = testkit::answer(200, R"({"code":"ABCD2345","expires_at":600})");
    }
    // An empty base gives an empty site, so the link starts with "/pair#". A base that is not
    // UTF-8 falls back to the site of platform::kDefaultBaseAddress.
    const std::pair<std::string, std::string> sites[] = {
        {"http://127.0.0.1:4000/api", "http://127.0.0.1:4000"},
        {"", ""},
        {"\xff\xfe/api", platform::site_url(platform::kDefaultBaseAddress)},
    };
    for (const auto& [api, site] : sites) {
        env.set("CORVANE_API", api);
        const auto answer = desktop.call("phone_code");
        ASSERT_TRUE(answer) << answer.error().text();
        EXPECT_EQ(answer->at("link"), site + "/pair#h.test/ABCD2345") << api;
    }

    // A gate that refuses the request gives the gate client's sentence.
    {
        std::lock_guard guard(lock);
        reply = testkit::answer(401, R"({"error":"control"})");
    }
    const auto refused = desktop.call("phone_code");
    ASSERT_FALSE(refused);
    // A 401 from the gate gives the gate client's sentence with the status and its reason.
    EXPECT_EQ(refused.error().text(), "The gate answered with an error (401 Unauthorized).");
}

// The picture's geometry: u pixels a module, the smallest whole number that makes the
// symbol with its quiet zone at least 220 pixels wide.
struct SvgCase {
    // One picture case. side is the expected width in pixels.
    const char* what;
    std::string text;
    int side;  // pixels, when the case fixes them
};

TEST(QrSvg, ThePictureHasTheFixedGeometryAndScansAsItsText) {
    testkit::TempDir dir;
    // Version 1: (21 + 8 quiet modules) × 8 = 232, while 7 pixels would give 203, under 220.
    // Version 3: (29 + 8) × 6 = 222, while 5 would give 185. The long link's version is not fixed,
    // so its side is not checked.
    const SvgCase cases[] = {
        {"version 1: 21 modules of 8 pixels", "HELLO", 232},
        {"version 3: 29 modules of 6 pixels", "https://corvane.test/pair#h.test/ABCD2345", 222},
        {"a long link", "https://corvane.test/pair#" + std::string(400, 'a'), 0},
    };
    for (const SvgCase& c : cases) {
        const std::string svg = commands::qr_svg(c.text);
        std::smatch size;
        ASSERT_TRUE(std::regex_search(svg, size, std::regex(R"re(width="(\d+)" height="\1" viewBox="0 0 \1 \1")re")))
            << c.what;
        const int side = std::stoi(size[1]);
        // A side of 0 leaves the width unchecked, and only the rules below apply.
        if (c.side != 0) {
            EXPECT_EQ(side, c.side) << c.what;
        }
        // The top-left finder pattern's first module sits right inside the quiet zone.
        std::smatch first;
        // The first path command draws the top-left finder's first module as a u-by-u square at
        // (4u, 4u), inside a four-module quiet zone.
        ASSERT_TRUE(std::regex_search(svg, first, std::regex(R"re( d="M(\d+) \1h(\d+)v\2H\1V\1M)re"))) << c.what;
        const int unit = std::stoi(first[2]);
        EXPECT_EQ(std::stoi(first[1]), 4 * unit) << c.what;
        ASSERT_EQ(side % unit, 0) << c.what;
        const int span = side / unit;
        // span is the symbol's modules plus 8 for the quiet zone. A QR symbol is 17 + 4 × version
        // modules wide, so span − 25 is a multiple of 4.
        EXPECT_EQ((span - 8 - 17) % 4, 0) << c.what;
        EXPECT_GE(side, 220) << c.what;
        // The unit is the smallest that reaches 220: one pixel less per module would fall short.
        EXPECT_LT((unit - 1) * span, 220) << c.what;
        EXPECT_EQ(scan(svg, dir.path(), "qr"), c.text) << c.what;
    }

    // The whole start of the markup is fixed: a white background, then black squares beginning at
    // 32,32 with sides of 8.
    const std::string one = commands::qr_svg("HELLO");
    const std::string head =
        R"(<?xml version="1.0" standalone="yes"?><svg xmlns="http://www.w3.org/2000/svg" version="1.1" width="232" )"
        R"(height="232" viewBox="0 0 232 232" shape-rendering="crispEdges"><rect x="0" y="0" width="232" )"
        R"(height="232" fill="#fff"/><path fill="#000" d="M32 32h8v8H32V32M40 32h8v8H40V32)";
    EXPECT_EQ(one.substr(0, head.size()), head);
    EXPECT_TRUE(one.ends_with(R"("/></svg>)"));
}

TEST(QrSvg, OutsideTextNeverReachesTheMarkup) {
    const std::string link = R"(https://x.test/pair#"/><script>alert(1)</script><x a="/&amp;)";
    const std::string svg = commands::qr_svg(link);
    // After the fixed head only square commands and numbers, then the fixed tail.
    const std::string tail = R"("/></svg>)";
    ASSERT_TRUE(svg.ends_with(tail));
    // The path data runs from after ` d="` up to the fixed tail.
    const std::size_t from = svg.find(" d=\"") + 4;
    const std::string path = svg.substr(from, svg.size() - tail.size() - from);
    // Only path commands, digits and spaces appear in the data, so none of the link's characters
    // are written into the markup.
    EXPECT_EQ(path.find_first_not_of("MhvHV0123456789 "), std::string::npos) << path;
    EXPECT_EQ(svg.find("script"), std::string::npos);
    testkit::TempDir dir;
    // The markup characters are still encoded in the symbol itself and scan back as the whole
    // link.
    EXPECT_EQ(scan(svg, dir.path(), "qr-markup"), link);
}

// 3000 bytes are more than the largest QR symbol can hold in byte mode, so no picture is made and
// the result is the empty string.
TEST(QrSvg, TextNoVersionHoldsGivesNoPicture) { EXPECT_EQ(commands::qr_svg(std::string(3000, '\x7f')), ""); }

}  // namespace
}  // namespace corvane::desktop
