/*
 * Tests the account-service client at three levels. Pure functions turn an HTTP status and body
 * into a value or an Error, whose kind, sentence and detail are checked; they also read JSON
 * answers into records with a description of what didn't fit, and build requests and URL segments.
 * A local test HTTP server then checks what each client call puts on the wire and how every
 * failure reads, including dropped connections and certificates that don't verify. Last, a fixture
 * starts the node service used by the end-to-end suites, forces its answers through control
 * routes, and runs whole sign-in and registration flows against it.
 */
#include "platform.hpp"

#include "http_test_server.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testkit::HttpTestServer;
using testkit::Received;
using testkit::Reply;
using testkit::reply;

// ---------------------------------------------------------------------------------------
// Pure parts

TEST(PlatformText, EveryKindHasItsSentence) {
    // Each helper builds an Error whose text is the user-facing sentence; the argument to
    // unreachable never appears in it, while those of address_failed and status_error do, even
    // when empty as in the 422 case.
    const std::pair<Error, const char*> cases[] = {
        {platform::invalid_code(), "That code isn't right. Check it and try again."},
        {platform::too_many_attempts(), "Too many wrong codes. Ask for a new code."},
        {platform::too_many_requests(), "Too many requests. Wait a few minutes and try again."},
        {platform::address_failed("no tunnels left"), "Couldn't create your address: no tunnels left"},
        {platform::signed_out(), "You're signed out. Sign in again."},
        {platform::status_error(500, "boom"), "Corvane answered with an error (500): boom"},
        {platform::status_error(422, ""), "Corvane answered with an error (422): "},
        {platform::unreachable("connect: refused"), "Can't reach Corvane. Check your internet connection."},
    };
    for (const auto& [error, sentence] : cases) EXPECT_EQ(error.text(), sentence);
}

TEST(PlatformReply, MapsStatusesToKinds) {
    // 300 characters, more than the 200 a detail keeps.
    const std::string html(300, 'h');
    struct Case {
        unsigned status;
        std::string body;
        Error expected;
    };
    // As traced here: 401 is always signed out; 422 is a wrong code only when error is
    // invalid_code, otherwise its message with the status; 429 splits on too_many_attempts; a 502
    // with a string message is an address failure. A JSON object that repeats a key, or whose
    // message isn't a string, uses the whole body as the message. A body that isn't a JSON object,
    // and 503, 504 and 3xx, read as unreachable.
    const Case cases[] = {
        {401, R"({"error":"unauthorized"})", platform::signed_out()},
        {401, "", platform::signed_out()},
        {422, R"({"error":"invalid_code","message":"Wrong code"})", platform::invalid_code()},
        {422, R"({"error":"invalid_email","message":"That isn't an e-mail address"})",
         platform::status_error(422, "That isn't an e-mail address")},
        {422, R"({"error":"invalid_code","error":"other"})",
         platform::status_error(422, R"({"error":"invalid_code","error":"other"})")},
        {429, R"({"error":"too_many_attempts"})", platform::too_many_attempts()},
        {429, R"({"error":"slow_down"})", platform::too_many_requests()},
        {429, "", platform::too_many_requests()},
        {502, R"({"message":"The tunnel service is down"})", platform::address_failed("The tunnel service is down")},
        {502, R"({"message":""})", platform::address_failed("")},
        {500, R"({"message":7,"error":"x"})", platform::status_error(500, R"({"message":7,"error":"x"})")},
        {403, R"({"error":"forbidden","message":"No"})", platform::status_error(403, "No")},
        // What a proxy or gateway in front of the service answers is not the service's word.
        {502, "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n</html>", platform::unreachable("")},
        {503, "", platform::unreachable("")},
        {504, "", platform::unreachable("")},
        {500, html, platform::unreachable("")},
        {404, R"(["message"])", platform::unreachable("")},
        {422, "not json", platform::unreachable("")},
        {301, "", platform::unreachable("")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        // Every status here is outside 2xx, so read_reply must fail.
        auto outcome = platform::read_reply(c.status, c.body);
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().kind(), c.expected.kind());
        EXPECT_EQ(outcome.error().text(), c.expected.text());
        // An answer that wasn't the service's keeps what it was only for a developer.
        if (c.expected.kind() != ErrorKind::unreachable) {
            EXPECT_EQ(outcome.error().detail(), c.expected.detail());
        }
    }
}

TEST(PlatformReply, CutsMessagesByCharactersNotBytes) {
    // The service's own answer without a message: its text stands for one.
    std::string body = R"({"error":")";
    // Kept whole at 94 characters: 10 of prefix, 80 é, two unreadable bytes and the closing quote
    // and brace, which is under the 200-character cut.
    for (int i = 0; i < 80; ++i) body += "\xc3\xa9";  // é, two bytes each
    body += "\xff\xfe\"}";                             // not UTF-8
    auto short_body = platform::read_reply(500, body);
    ASSERT_FALSE(short_body.has_value());
    std::string expected = R"({"error":")";
    for (int i = 0; i < 80; ++i) expected += "\xc3\xa9";
    // Each invalid byte becomes one U+FFFD, three bytes in UTF-8.
    expected += "\xef\xbf\xbd\xef\xbf\xbd\"}";  // what can't be read is replaced, not dropped
    EXPECT_EQ(short_body.error().detail(), expected);
    std::string long_body = R"({"error":")";
    for (int i = 0; i < 250; ++i) long_body += "\xc3\xa9";
    long_body += R"("})";
    auto cut = platform::read_reply(500, long_body);
    ASSERT_FALSE(cut.has_value());
    // The cut falls at 200 characters: the 10-character prefix plus 190 é, which is 10 + 380 = 390
    // bytes, so no two-byte character is split.
    EXPECT_EQ(cut.error().detail(), long_body.substr(0, 10 + 190 * 2));
}

// A proxy's page is kept for whoever reads the detail, cut as a message would be, and never
// shown in the sentence.
TEST(PlatformReply, KeepsWhatAProxyAnsweredAsTheDetailOnly) {
    // ASCII throughout, so the first 200 characters are also the first 200 bytes.
    const std::string page = "<html>\r\n<body>" + std::string(300, 'x') + "</body>\r\n</html>";
    auto outcome = platform::read_reply(502, page);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().text(), "Can't reach Corvane. Check your internet connection.");
    EXPECT_EQ(outcome.error().detail(),
              "answered 502 by something other than the account service: " + page.substr(0, 200));
}

TEST(PlatformReply, TwoHundredsAnswerTheValue) {
    // The 2xx range runs to 299; an empty body or one that isn't JSON gives a null value instead
    // of an error.
    const std::pair<unsigned, const char*> cases[] = {
        {200, R"({"a":1,"a":2})"}, {201, ""}, {204, ""}, {299, "not json"}};
    for (const auto& [status, body] : cases) {
        auto value = platform::read_reply(status, body);
        ASSERT_TRUE(value.has_value()) << status;
        // In a success a repeated key is resolved by the later member, while on the error path
        // above it made the body fall back to raw text.
        if (std::string_view(body).starts_with("{")) {
            EXPECT_EQ(value->at("a"), 2);  // the later member counts
        } else {
            EXPECT_TRUE(value->is_null());
        }
    }
}

TEST(PlatformRecords, ReadsAnswersAndDescribesWhatDoesNotFit) {
    using platform::ordered_json;
    // A text that fails to parse becomes a default value, which the readers below report as null.
    auto parse = [](const char* text) { return json_util::parse(text).value_or(ordered_json()); };

    // Unknown members such as extra are ignored, and the id is the largest u64, which must come
    // through unchanged.
    auto sign_in = platform::read_sign_in(parse(
        R"({"token":"tk","device_id":"dev-1","extra":[1],"user":{"id":18446744073709551615,"email":"a@b.c","handle":"ab"}})"));
    ASSERT_TRUE(sign_in.has_value()) << sign_in.error().text();
    EXPECT_EQ(*sign_in, (platform::SignIn{"tk", "dev-1", {18446744073709551615ull, "a@b.c", "ab"}}));

    auto registration = platform::read_registration(parse(R"({"id":"c1","hostname":"h.example","tunnel_token":"tt"})"));
    ASSERT_TRUE(registration.has_value()) << registration.error().text();
    EXPECT_EQ(*registration, (platform::Registration{"c1", "h.example", "tt"}));

    // A probe status that is null or absent both read as no status.
    const std::pair<const char*, platform::Probe> probes[] = {
        {R"({"reachable":true,"status":200})", {true, 200}},
        {R"({"reachable":false,"status":null})", {false, std::nullopt}},
        {R"({"reachable":false})", {false, std::nullopt}},
    };
    for (const auto& [text, expected] : probes) {
        auto probe = platform::read_probe(parse(text));
        ASSERT_TRUE(probe.has_value()) << text;
        EXPECT_EQ(*probe, expected) << text;
    }

    // The descriptions name the JSON type found and the type expected, for fields inside the user
    // object as at the top level: a negative id is an invalid value, a fractional one an invalid
    // type.
    const std::pair<Result<platform::SignIn>, const char*> sign_in_problems[] = {
        {platform::read_sign_in(parse("null")), "invalid type: null, expected struct SignIn"},
        {platform::read_sign_in(parse("[1]")), "invalid type: sequence, expected struct SignIn"},
        {platform::read_sign_in(parse(R"({"device_id":"d","user":{}})")), "missing field `token`"},
        {platform::read_sign_in(parse(R"({"token":5,"device_id":"d"})")),
         "invalid type: integer `5`, expected a string"},
        {platform::read_sign_in(parse(R"({"token":"t","device_id":"d","user":null})")),
         "invalid type: null, expected struct User"},
        {platform::read_sign_in(parse(R"({"token":"t","device_id":"d","user":{"id":-1,"email":"e","handle":"h"}})")),
         "invalid value: integer `-1`, expected u64"},
        {platform::read_sign_in(parse(R"({"token":"t","device_id":"d","user":{"id":1.5,"email":"e","handle":"h"}})")),
         "invalid type: floating point `1.5`, expected u64"},
        {platform::read_sign_in(parse(R"({"token":"t","device_id":"d","user":{"id":1,"email":"e"}})")),
         "missing field `handle`"},
    };
    for (const auto& [outcome, description] : sign_in_problems) {
        ASSERT_FALSE(outcome.has_value()) << description;
        EXPECT_EQ(outcome.error().text(), description);
    }
    EXPECT_EQ(platform::read_registration(parse("true")).error().text(),
              "invalid type: boolean `true`, expected struct Registration");
    EXPECT_EQ(platform::read_registration(parse(R"({"id":"c","hostname":"h"})")).error().text(),
              "missing field `tunnel_token`");
    EXPECT_EQ(platform::read_probe(parse(R"("yes")")).error().text(),
              R"(invalid type: string "yes", expected struct Probe)");
    EXPECT_EQ(platform::read_probe(parse(R"({"status":200})")).error().text(), "missing field `reachable`");
    EXPECT_EQ(platform::read_probe(parse(R"({"reachable":"yes"})")).error().text(),
              R"(invalid type: string "yes", expected a boolean)");
    // 70000 is above 65535, the largest u16, so the status is refused.
    EXPECT_EQ(platform::read_probe(parse(R"({"reachable":true,"status":70000})")).error().text(),
              "invalid value: integer `70000`, expected u16");
}

TEST(PlatformRequest, BuildsTheRequest) {
    // The expected body lists members alphabetically although os was given first, so the wire text
    // doesn't follow insertion order.
    auto with_body = platform::build_request("https://api.example.app/api", "POST", "computers", "tok-1",
                                             platform::json{{"os", "linux"}, {"app_port", 3110}, {"name", "pc"}});
    ASSERT_TRUE(with_body.has_value());
    EXPECT_EQ(with_body->method, "POST");
    EXPECT_EQ(with_body->url, "https://api.example.app/api/computers");
    // The timeout comes from the module constant, not from the caller.
    EXPECT_EQ(with_body->timeout, platform::kRequestTimeout);
    EXPECT_EQ(with_body->body, R"({"app_port":3110,"name":"pc","os":"linux"})");
    // Header order is fixed: Accept, then Authorization when there is a token, then Content-Type
    // when there is a body.
    const std::vector<std::pair<std::string, std::string>> headers = {
        {"Accept", "application/json"}, {"Authorization", "Bearer tok-1"}, {"Content-Type", "application/json"}};
    EXPECT_EQ(with_body->headers, headers);

    auto bare = platform::build_request("http://x/api", "GET", "computers/c/probe", std::nullopt, std::nullopt);
    ASSERT_TRUE(bare.has_value());
    EXPECT_FALSE(bare->body.has_value());
    // With neither token nor body, only Accept remains.
    EXPECT_EQ(bare->headers.size(), 1u);

    // A tab is allowed in a token, but line breaks, other control characters and DEL would break
    // the Authorization header line; they are refused before sending and reported as unreachable.
    EXPECT_TRUE(platform::build_request("http://x", "GET", "p", "tab\tis fine", std::nullopt).has_value());
    for (const char* token : {"line\nbreak", "nul\x01", "del\x7f", "cr\r"}) {
        auto refused = platform::build_request("http://x", "GET", "p", token, std::nullopt);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind(), ErrorKind::unreachable);
    }
}

TEST(PlatformRequest, KeepsIdsInsideTheirPathSegment) {
    // Letters, digits and - . _ ~ pass unchanged, but a segment made only of dots is fully encoded
    // so it can't act as . or ..; every other byte, each byte of a UTF-8 character included,
    // becomes an upper-case %XX.
    const std::pair<const char*, const char*> cases[] = {
        {"3f2a9c1e-7b4d-4e8a-9f0c-1d2e3f4a5b6c", "3f2a9c1e-7b4d-4e8a-9f0c-1d2e3f4a5b6c"},
        {"cmp_01HZX.v2~a", "cmp_01HZX.v2~a"},
        {"../devices/x", "..%2Fdevices%2Fx"},
        {"..", "%2E%2E"},
        {".", "%2E"},
        {"a?b#c d", "a%3Fb%23c%20d"},
        {"caf\xc3\xa9", "caf%C3%A9"},
        {"", ""},
    };
    for (const auto& [id, segment] : cases) EXPECT_EQ(platform::path_segment(id), segment) << id;
}

TEST(PlatformAddress, SiteAndBase) {
    // A trailing /api segment is removed, twice in the doubled case, but only as a whole segment:
    // /apis and /v1 stay.
    const std::pair<const char*, const char*> sites[] = {
        {"https://api.example.app/api", "https://api.example.app"},
        {"https://api.example.app/api/api", "https://api.example.app"},
        {"https://api.example.app/v1", "https://api.example.app/v1"},
        {"https://api.example.app/apis", "https://api.example.app/apis"},
        {"", ""},
    };
    for (const auto& [base, site] : sites) EXPECT_EQ(platform::site_url(base), site) << base;
    // The default base must be its site plus /api, over https.
    EXPECT_EQ(platform::site_url(platform::kDefaultBaseAddress) + "/api", platform::kDefaultBaseAddress);
    EXPECT_TRUE(std::string_view(platform::kDefaultBaseAddress).starts_with("https://"));

    // Trailing slashes are trimmed from the base, and the default timeout is 30 seconds.
    EXPECT_EQ(platform::HttpAccountClient("https://x.example/api//").base(), "https://x.example/api");
    EXPECT_EQ(platform::HttpAccountClient("https://x.example/api").timeout(), 30000ms);

    testkit::EnvOverride env;
    // The variable is trimmed like any base; text that isn't an address is kept as given, and only
    // invalid UTF-8 or an unset variable falls back to the default.
    env.set("CORVANE_API", "http://127.0.0.1:9/api//");
    EXPECT_EQ(platform::client_from_env().base(), "http://127.0.0.1:9/api");
    env.set("CORVANE_API", "not an address");
    EXPECT_EQ(platform::client_from_env().base(), "not an address");
    env.set("CORVANE_API", "http://bad/\xff");
    EXPECT_EQ(platform::client_from_env().base(), platform::kDefaultBaseAddress);
    env.unset("CORVANE_API");
    EXPECT_EQ(platform::client_from_env().base(), platform::kDefaultBaseAddress);
}

// ---------------------------------------------------------------------------------------
// Over the wire

TEST(PlatformClient, SendsEachOperationAsTheServiceExpects) {
    // Routes by target alone; every other call gets an empty 204, which the client must take as
    // success.
    HttpTestServer server([](const Received& request) {
        if (request.target == "/api/auth/verify") {
            return reply(200, R"({"token":"tk","device_id":"d1","user":{"id":7,"email":"a@b.c","handle":"ab"}})");
        }
        if (request.target == "/api/computers")
            return reply(201, R"({"id":"c1","hostname":"c1.example","tunnel_token":"tt"})");
        if (request.target == "/api/computers/c1/probe") return reply(200, R"({"reachable":true,"status":200})");
        return reply(204);
    });
    // The trailing slash is trimmed, so the targets below have no doubled slash.
    platform::HttpAccountClient client(server.url("/api/"));

    ASSERT_TRUE(client.send_code("a@b.c").has_value());
    // The quotes in the device name must be escaped in the JSON body.
    auto sign_in = client.verify("a@b.c", "123456", "My \"PC\"");
    ASSERT_TRUE(sign_in.has_value()) << sign_in.error().text();
    EXPECT_EQ(sign_in->user.id, 7u);
    auto registration =
        client.register_computer("tk", platform::RegisterBody{"pc", "linux", "x64", 3110, std::nullopt});
    ASSERT_TRUE(registration.has_value()) << registration.error().text();
    EXPECT_EQ(registration->hostname, "c1.example");
    ASSERT_TRUE(client.update_ports("tk", "c1", 3111, std::nullopt).has_value());
    ASSERT_TRUE(client.update_ports("tk", "c1", 3111, 5900).has_value());
    auto probe = client.probe("tk", "c1");
    ASSERT_TRUE(probe.has_value());
    EXPECT_EQ(*probe, (platform::Probe{true, 200}));
    ASSERT_TRUE(client
                    .heartbeat("tk", "c1", {{"node", "v24.22.1"}, {"connector", "2026.10.5"}},
                               {{"gate", "running"}, {"phones", "2"}})
                    .has_value());
    ASSERT_TRUE(client.delete_computer("tk", "c1").has_value());
    // The slash in this id must be encoded so the id stays one segment.
    ASSERT_TRUE(client.delete_device("tk", "d/1").has_value());

    struct Expected {
        const char* method;
        const char* target;
        std::optional<std::string> authorization;
        std::string body;
    };
    // The sign-in calls carry no Authorization; an unset screen port is sent as null; keys again
    // appear alphabetically; the probe and the deletes send no body.
    const Expected expected[] = {
        {"POST", "/api/auth/code", std::nullopt, R"({"email":"a@b.c"})"},
        {"POST", "/api/auth/verify", std::nullopt,
         R"({"code":"123456","device":{"kind":"computer","name":"My \"PC\"","platform":"linux"},"email":"a@b.c"})"},
        {"POST", "/api/computers", "Bearer tk",
         R"({"app_port":3110,"arch":"x64","name":"pc","os":"linux","screen_port":null})"},
        {"PATCH", "/api/computers/c1", "Bearer tk", R"({"app_port":3111,"screen_port":null})"},
        {"PATCH", "/api/computers/c1", "Bearer tk", R"({"app_port":3111,"screen_port":5900})"},
        {"GET", "/api/computers/c1/probe", "Bearer tk", ""},
        {"POST", "/api/computers/c1/heartbeat", "Bearer tk",
         R"({"health":{"gate":"running","phones":"2"},"versions":{"connector":"2026.10.5","node":"v24.22.1"}})"},
        {"DELETE", "/api/computers/c1", "Bearer tk", ""},
        {"DELETE", "/api/devices/d%2F1", "Bearer tk", ""},
    };
    // The server lists requests in arrival order, which matches the order of the calls above.
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), std::size(expected));
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(expected[i].target);
        EXPECT_EQ(seen[i].method, expected[i].method);
        EXPECT_EQ(seen[i].target, expected[i].target);
        // Absent headers compare as nullopt, so a stray Authorization on the sign-in calls would
        // fail.
        EXPECT_EQ(seen[i].header("authorization"), expected[i].authorization);
        EXPECT_EQ(seen[i].header("accept"), "application/json");
        EXPECT_EQ(seen[i].body, expected[i].body);
        // Content-Type goes out only with a body.
        EXPECT_EQ(seen[i].header("content-type"),
                  expected[i].body.empty() ? std::nullopt : std::optional<std::string>("application/json"));
    }
}

// Every way a call can fail, as the person at the computer reads it.
TEST(PlatformClient, ReportsEveryFailureWithItsSentence) {
    // An HTML error page of the kind a proxy sends, used for the 500 and 502 cases.
    const std::string html = "<!DOCTYPE html><html><body>" + std::string(300, 'x') + "</body></html>";
    struct Case {
        const char* what;
        Reply answer;
        ErrorKind kind;
        std::string sentence;
    };
    // Malformed 2xx answers fail while the SignIn record is read and come back as service_status
    // with the reading error after Unexpected answer; close drops the connection and hang_up never
    // answers, and both read as unreachable.
    const Case cases[] = {
        {"signed out", reply(401, R"({"error":"unauthorized"})"), ErrorKind::signed_out,
         "You're signed out. Sign in again."},
        {"wrong code", reply(422, R"({"error":"invalid_code"})"), ErrorKind::invalid_code,
         "That code isn't right. Check it and try again."},
        {"other 422", reply(422, R"({"error":"bad_email","message":"Check the address"})"), ErrorKind::service_status,
         "Corvane answered with an error (422): Check the address"},
        {"too many attempts", reply(429, R"({"error":"too_many_attempts"})"), ErrorKind::too_many_attempts,
         "Too many wrong codes. Ask for a new code."},
        {"too many requests", reply(429), ErrorKind::too_many_requests,
         "Too many requests. Wait a few minutes and try again."},
        {"html 500", reply(500, html, {{"Content-Type", "text/html"}}), ErrorKind::unreachable,
         "Can't reach Corvane. Check your internet connection."},
        {"a proxy's 502", reply(502, html, {{"Content-Type", "text/html"}}), ErrorKind::unreachable,
         "Can't reach Corvane. Check your internet connection."},
        {"an empty 503", reply(503), ErrorKind::unreachable, "Can't reach Corvane. Check your internet connection."},
        {"an empty 504", reply(504), ErrorKind::unreachable, "Can't reach Corvane. Check your internet connection."},
        {"address failed", reply(502, R"({"error":"tunnel","message":"No tunnel capacity"})"),
         ErrorKind::address_failed, "Couldn't create your address: No tunnel capacity"},
        {"malformed 2xx", reply(200, R"({"token":"t"})"), ErrorKind::service_status,
         "Corvane answered with an error (200): Unexpected answer: missing field `device_id`"},
        {"empty 201", reply(201), ErrorKind::service_status,
         "Corvane answered with an error (200): Unexpected answer: invalid type: null, expected struct SignIn"},
        {"hang-up", Reply::close(), ErrorKind::unreachable, "Can't reach Corvane. Check your internet connection."},
        {"no answer", Reply::hang_up(), ErrorKind::unreachable, "Can't reach Corvane. Check your internet connection."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh server per case, answering every request with that case's reply.
        HttpTestServer server([&](const Received&) { return c.answer; });
        // The half-second timeout turns the no-answer case into a quick failure.
        platform::HttpAccountClient client(server.url("/api"), 500ms);
        auto outcome = client.verify("a@b.c", "000000", "pc");
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().kind(), c.kind);
        EXPECT_EQ(outcome.error().text(), c.sentence);
    }
}

TEST(PlatformClient, CannotReachWhatIsNotThere) {
    // The server is destroyed at the end of the inner block, so nothing is expected to listen on
    // its port when the client connects.
    std::uint16_t closed_port = 0;
    {
        HttpTestServer gone([](const Received&) { return reply(200); });
        closed_port = gone.port();
    }
    const std::string unreachable = "Can't reach Corvane. Check your internet connection.";
    // A closed port, text that isn't a URL, an empty base and an unsupported scheme must all end
    // as unreachable with a non-empty detail.
    for (const std::string& base :
         {"http://127.0.0.1:" + std::to_string(closed_port) + "/api", std::string("not an address"), std::string(""),
          std::string("ftp://example.com/api")}) {
        SCOPED_TRACE(base);
        platform::HttpAccountClient client(base, 2s);
        auto outcome = client.delete_device("tk", "d1");
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().kind(), ErrorKind::unreachable);
        EXPECT_EQ(outcome.error().text(), unreachable);
        EXPECT_FALSE(outcome.error().detail().empty());  // the detail, for logs
    }
}

TEST(PlatformClient, RefusesAServiceWhoseCertificateDoesNotVerify) {
    testkit::TempDir dir;
    // Builds a test CA with certificate sets: a good one, one for the wrong host and one the CA
    // didn't sign.
    const auto certificates = testkit::make_test_certificates(dir.path());
    testkit::EnvOverride env;
    // Points verification at the test CA, so only certificates it signed can verify.
    env.set("SSL_CERT_FILE", certificates.ca.string());
    for (const auto& files : {certificates.wrong_host, certificates.untrusted}) {
        HttpTestServer server([](const Received&) { return reply(204); }, files);
        // The URL uses the name localhost, so the host check runs against the certificate's name.
        platform::HttpAccountClient client(server.url("/api", "localhost"), 5s);
        auto outcome = client.send_code("a@b.c");
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().kind(), ErrorKind::unreachable);
        // An empty request list shows verification failed before the request was sent.
        EXPECT_TRUE(server.requests().empty());  // nothing, not even the e-mail address, went out
    }
    HttpTestServer trusted([](const Received&) { return reply(204); }, certificates.good);
    // The same CA with a matching certificate succeeds, so the failures above come from the
    // certificates alone.
    EXPECT_TRUE(platform::HttpAccountClient(trusted.url("/api", "localhost")).send_code("a@b.c").has_value());
}

// ---------------------------------------------------------------------------------------
// Against the account service stand-in that the end-to-end suites use

class PlatformStandin : public ::testing::Test {
protected:
    static std::filesystem::path source_dir() { return testkit::source_dir(); }

    void SetUp() override {
        const auto port_file = dir_ / "standin.json";
        // Starts the node service as a child process; it writes its addresses to port_file once it
        // listens.
        standin_ = std::make_unique<testkit::Child>(std::vector<std::string>{
            "node", (source_dir() / "tests/e2e/lib/account-standin.mjs").string(), "--port-file", port_file.string()});
        // Polls every 50 ms, at most 600 times or about 30 seconds; if the file never appears, the
        // parse below fails the assertion.
        for (int i = 0; i < 600 && !std::filesystem::exists(port_file); ++i) std::this_thread::sleep_for(50ms);
        std::ifstream in(port_file);
        std::stringstream text;
        text << in.rdbuf();
        // The file holds url, the API base the client uses, and site, under which the control
        // routes live.
        auto line = json_util::parse(text.str());
        ASSERT_TRUE(line && line->contains("url")) << "the stand-in did not start";
        base_ = line->at("url").get<std::string>();
        site_ = line->at("site").get<std::string>();
    }

    // A call to the stand-in's control routes.
    platform::ordered_json control(const std::string& method, const std::string& path, const std::string& body = {}) {
        // Builds a raw request on site_ rather than the API base; a failed send is recorded as a
        // test failure and yields null, and a body that isn't JSON yields a default value.
        http::Request request;
        request.method = method;
        request.url = site_ + "/__standin/" + path;
        if (!body.empty()) request.body = body;
        auto response = http::send(request);
        EXPECT_TRUE(response.has_value());
        if (!response) return nullptr;
        return json_util::parse(response->body).value_or(platform::ordered_json());
    }

    // Declared before standin_, so it is destroyed after the child process object.
    testkit::TempDir dir_;
    std::unique_ptr<testkit::Child> standin_;
    std::string base_;
    std::string site_;
};

TEST_F(PlatformStandin, SignsInRegistersAndForgets) {
    platform::HttpAccountClient client(base_);
    ASSERT_TRUE(client.send_code("ana@example.com").has_value());
    // The mailed code is read back through a control route; the @ is percent-encoded in the query.
    const auto code = control("GET", "code?email=ana%40example.com").at("code").get<std::string>();

    // Picks a wrong code that can't equal the real one.
    auto wrong = client.verify("ana@example.com", code == "000000" ? "111111" : "000000", "desk");
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().text(), "That code isn't right. Check it and try again.");

    auto sign_in = client.verify("ana@example.com", code, "desk");
    ASSERT_TRUE(sign_in.has_value()) << sign_in.error().text();
    EXPECT_EQ(sign_in->user.email, "ana@example.com");
    const std::string token = sign_in->token;

    auto registration =
        client.register_computer(token, platform::RegisterBody{"desk", "linux", "x64", 3110, std::nullopt});
    ASSERT_TRUE(registration.has_value()) << registration.error().text();
    ASSERT_TRUE(client.update_ports(token, registration->id, 3111, std::nullopt).has_value());
    auto probe = client.probe(token, registration->id);
    ASSERT_TRUE(probe.has_value()) << probe.error().text();
    // Nothing answers at the registered address, so the probe reports not reachable and no status.
    EXPECT_EQ(*probe, (platform::Probe{false, std::nullopt}));  // no connector runs
    ASSERT_TRUE(client.heartbeat(token, registration->id, {{"node", "v24.22.1"}}, {{"phones", "0"}}).has_value());

    // The service's recorded state confirms the port update and the exact heartbeat body.
    const auto state = control("GET", "state");
    ASSERT_EQ(state.at("computers").size(), 1u);
    EXPECT_EQ(state.at("computers")[0].at("app_port"), 3111);
    ASSERT_EQ(state.at("heartbeats").size(), 1u);
    EXPECT_EQ(state.at("heartbeats")[0].at("body").dump(),
              R"({"health":{"phones":"0"},"versions":{"node":"v24.22.1"}})");

    ASSERT_TRUE(client.delete_computer(token, registration->id).has_value());
    ASSERT_TRUE(client.delete_device(token, sign_in->device_id).has_value());
    // Once the device is deleted its token no longer works, so the probe reads as signed out.
    auto after = client.probe(token, registration->id);
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().text(), "You're signed out. Sign in again.");
}

TEST_F(PlatformStandin, TooManyWrongCodes) {
    platform::HttpAccountClient client(base_);
    ASSERT_TRUE(client.send_code("bo@example.com").has_value());
    std::optional<Error> last;
    // Five wrong codes in a row; only the last error is checked, and it must be the
    // too-many-attempts sentence.
    for (int attempt = 0; attempt < 5; ++attempt) {
        auto outcome = client.verify("bo@example.com", "not-a-code", "desk");
        ASSERT_FALSE(outcome.has_value());
        last = outcome.error();
    }
    EXPECT_EQ(last->text(), "Too many wrong codes. Ask for a new code.");
}

TEST_F(PlatformStandin, EveryForcedFailureReadsAsItsSentence) {
    const std::string html = "<html>" + std::string(300, 'x') + "</html>";
    struct Case {
        std::string rule;
        std::string sentence;
    };
    // Each rule tells the service what to answer next: a status and body, a closed connection, or
    // no answer. A body given as a string goes out as text, so not json reaches the client as a
    // 200 whose value reads as null.
    const Case cases[] = {
        {R"({"status":401,"body":{"error":"unauthorized"}})", "You're signed out. Sign in again."},
        {R"({"status":422,"body":{"error":"invalid_code"}})", "That code isn't right. Check it and try again."},
        {R"({"status":429,"body":{"error":"too_many_attempts"}})", "Too many wrong codes. Ask for a new code."},
        {R"({"status":429})", "Too many requests. Wait a few minutes and try again."},
        {R"({"status":500,"body":")" + html + R"("})", "Can't reach Corvane. Check your internet connection."},
        {R"({"status":502,"body":")" + html + R"("})", "Can't reach Corvane. Check your internet connection."},
        {R"({"status":503})", "Can't reach Corvane. Check your internet connection."},
        {R"({"status":504,"body":""})", "Can't reach Corvane. Check your internet connection."},
        {R"({"status":502,"body":{"message":"No tunnel capacity"}})",
         "Couldn't create your address: No tunnel capacity"},
        {R"({"status":200,"body":{"id":"c1","hostname":"h"}})",
         "Corvane answered with an error (200): Unexpected answer: missing field `tunnel_token`"},
        {R"({"status":200,"body":"not json"})",
         "Corvane answered with an error (200): Unexpected answer: invalid type: null, expected struct Registration"},
        {R"({"close":true})", "Can't reach Corvane. Check your internet connection."},
        {R"({"hang":true})", "Can't reach Corvane. Check your internet connection."},
    };
    // The token comes from a control route, skipping the e-mail code step.
    const auto token = control("POST", "sign-in", "{}").at("token").get<std::string>();
    // A one-second timeout keeps the hang case short.
    platform::HttpAccountClient client(base_, 1s);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        // Clearing before setting keeps one case's rule from staying in force for the next.
        control("DELETE", "force");
        control("POST", "force", c.rule);
        auto outcome =
            client.register_computer(token, platform::RegisterBody{"desk", "linux", "x64", 3110, std::nullopt});
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().text(), c.sentence);
    }
}

}  // namespace
}  // namespace corvane
