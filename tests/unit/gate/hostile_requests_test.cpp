// Requests an outsider shapes to hurt the gate itself: bodies cut short by a half-close,
// heads of too many fields or too many bytes, framing that would smuggle a second request,
// and a file name that decodes to a NUL byte. Also how a phone's key is found in a head
// that is still arriving.
#include "gate/screen.hpp"
#include "gate/server/request_parser.hpp"
#include "gate/server/wire.hpp"
#include "gate_outsiders.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace corvane::gate::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::bearer;
using testing::bytes_until_closed;
using testing::Client;
using testing::closes_within;
using testing::engine_at;
using testing::FakeEngine;
using testing::GateServer;
using testing::get;
using testing::head_of_size;
using testing::roundtrip;

struct HalfCloseCase {
    const char* what;
    std::string target;
    bool paired;
};

void PrintTo(const HalfCloseCase& c, std::ostream* out) { *out << c.what; }

class HalfClosedShortBodies : public ::testing::TestWithParam<HalfCloseCase> {};

// A body that ends early at the peer's end-of-file can never be finished, and a peer that
// closed its side loses the answer to its request: the connection is closed at once, or
// every such peer would hold a descriptor for good.
TEST_P(HalfClosedShortBodies, AreClosedWithoutAnAnswer) {
    const auto& c = GetParam();
    FakeEngine engine;
    GateServer gate(engine_at(engine));
    std::string headers;
    if (c.paired) headers = bearer(gate.pair_phone().first);
    if (c.target.starts_with("/__corvane/control/")) {
        headers = std::string("x-corvane-control: ") + GateServer::kControlKey + "\r\n";
    }
    for (int attempt = 0; attempt < 5; ++attempt) {
        Client client(gate.port());
        ASSERT_TRUE(client.send("POST " + c.target + " HTTP/1.1\r\nhost: gate\r\n" + headers +
                                "content-length: 100\r\n\r\n{\"code\":"));
        ::shutdown(client.fd(), SHUT_WR);
        const auto answers = bytes_until_closed(client.fd(), 5s);
        ASSERT_TRUE(answers) << c.what << ", attempt " << attempt << ": the gate kept the connection";
        EXPECT_EQ(*answers, "") << c.what;
    }
    EXPECT_TRUE(engine.seen().empty());
}

INSTANTIATE_TEST_SUITE_P(Gate, HalfClosedShortBodies,
                         ::testing::Values(HalfCloseCase{"pairing", "/__corvane/pair", false},
                                           HalfCloseCase{"forwarding", "/api/x", true},
                                           HalfCloseCase{"control", "/__corvane/control/pairing/none", false}),
                         [](const auto& param) { return "case" + std::to_string(param.index); });

TEST(GateHeads, ManyTinyFieldsAreRefusedWith431AndTheConnectionEnds) {
    GateServer gate;
    std::string fields;
    for (int i = 1; i < kFieldLimit; ++i) fields += "x" + std::to_string(i) + ": v\r\n";
    // Up to the limit (host included) is served.
    const auto served = roundtrip(gate.port(), get("/__corvane/health", fields));
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);

    Client client(gate.port());
    for (int i = 0; i < 60000; ++i) fields += "y: v\r\n";
    ASSERT_TRUE(client.send(get("/__corvane/health", fields)));
    const auto refused = client.read_reply();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 431);
    EXPECT_EQ(refused->header("connection"), "close");
    EXPECT_TRUE(closes_within(client.fd(), 5s));
}

TEST(GateHeads, TheHeadLimitIsExactWhenTheHeadArrivesInOneWrite) {
    GateServer gate;
    const auto served = roundtrip(gate.port(), head_of_size(wire::kHeadLimit));
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);

    for (const std::size_t size : {wire::kHeadLimit + 1, wire::kHeadLimit + 8000}) {
        Client client(gate.port());
        ASSERT_TRUE(client.send(head_of_size(size)));
        const auto refused = client.read_reply();
        ASSERT_TRUE(refused) << size;
        EXPECT_EQ(refused->status, 431) << size;
        EXPECT_TRUE(closes_within(client.fd(), 5s)) << size;
    }
}

struct FramingCase {
    const char* what;
    std::string raw;  // followed by a health request that must not be answered
};

void PrintTo(const FramingCase& c, std::ostream* out) { *out << c.what; }

class BadFraming : public ::testing::TestWithParam<FramingCase> {};

TEST_P(BadFraming, IsRefusedWith400AndNothingAfterItIsRead) {
    const auto& c = GetParam();
    GateServer gate;
    Client client(gate.port());
    ASSERT_TRUE(client.send(c.raw + get("/__corvane/health")));
    const auto reply = client.read_reply();
    ASSERT_TRUE(reply) << c.what;
    EXPECT_EQ(reply->status, 400) << c.what;
    EXPECT_EQ(reply->header("connection"), "close") << c.what;
    EXPECT_FALSE(client.read_reply()) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Gate, BadFraming,
    ::testing::Values(FramingCase{"a transfer coding that is not chunked",
                                  "POST /__corvane/pair HTTP/1.1\r\nhost: gate\r\ntransfer-encoding: gzip\r\n\r\n"},
                      FramingCase{
                          "chunked that is not the last coding",
                          "POST /__corvane/pair HTTP/1.1\r\nhost: gate\r\ntransfer-encoding: chunked, gzip\r\n\r\n"},
                      FramingCase{"two hosts", "GET /__corvane/health HTTP/1.1\r\nhost: a\r\nhost: b\r\n\r\n"},
                      FramingCase{"no host in HTTP/1.1", "GET /__corvane/health HTTP/1.1\r\n\r\n"}),
    [](const auto& param) { return "case" + std::to_string(param.index); });

// What a head offers as a phone's key is known before the head is whole: from what the
// parser took, which comes first, and from the lines it left unparsed that have arrived
// whole. The budget for heads is chosen by it while the head grows.
TEST(GateHeads, AKeyIsFoundInAHeadBeforeItIsWhole) {
    struct Case {
        const char* what;
        std::string taken;     // fed to the parser first
        std::string unparsed;  // the bytes after it, once the parser waits for the head's end
        std::string target;
        std::optional<std::string> authorization;
        std::optional<std::string> x_corvane_key;
        std::optional<std::string> control = std::nullopt;
    };
    const std::vector<Case> cases = {
        {"a request line whose target has ended", "", "GET /a?token=cvn_k HTT", "/a?token=cvn_k", std::nullopt,
         std::nullopt},
        {"a target still arriving, after its token piece", "", "GET /a?token=cvn_k&q=" + std::string(100, 'q'),
         "/a?token=cvn_k", std::nullopt, std::nullopt},
        {"a token piece still arriving", "", "GET /a?q=1&token=cvn_", "/a?q=1", std::nullopt, std::nullopt},
        {"a target still arriving, with no piece ended", "", "GET /a?token=cvn_k", "", std::nullopt, std::nullopt},
        {"the control key in a whole line", "", "GET /b HTTP/1.1\r\nx-corvane-control:  ck \r\nx-fill: f", "/b",
         std::nullopt, std::nullopt, "ck"},
        {"a request line and fields not taken yet", "",
         "GET /a?token=cvn_k HTTP/1.1\r\nAuthorization: \tBearer cvn_k \r\nX-Corvane-Key: cvn_x\r\n"
         "authorization: Bearer b\r\nx-corvane-key: y\r\ncookie: c",
         "/a?token=cvn_k", "Bearer cvn_k", "cvn_x"},
        {"fields taken, and more not taken yet", "GET /b HTTP/1.1\r\nauthorization: Bearer cvn_k\r\nhost: x",
         "host: x\r\ncookie: c\r\nx-corvane-key: cvn_x\r\nauthorization: Bearer later\r\nx-fill: f", "/b",
         "Bearer cvn_k", "cvn_x"},
        {"a field not yet whole", "", "GET / HTTP/1.1\r\nhost: x\r\nauthorization: Bearer cvn_k", "/", std::nullopt,
         std::nullopt},
        {"nothing after the head's end", "", "GET / HTTP/1.1\r\nhost: x\r\n\r\nauthorization: Bearer cvn_k\r\n", "/",
         std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        RequestParser parser;
        if (!c.taken.empty()) {
            boost::system::error_code ec;
            const std::size_t used = parser.put(asio::buffer(c.taken), ec);
            ASSERT_EQ(ec, bhttp::error::need_more) << c.what;
            ASSERT_EQ(c.taken.substr(used), "host: x") << c.what << ": the parser took whole lines";
        }
        const auto keys = parser.keys_so_far(c.unparsed);
        EXPECT_EQ(keys.phone.target, c.target) << c.what;
        EXPECT_EQ(keys.phone.authorization, c.authorization) << c.what;
        EXPECT_EQ(keys.phone.x_corvane_key, c.x_corvane_key) << c.what;
        EXPECT_EQ(keys.control, c.control) << c.what;
    }
}

TEST(GateHeads, AnHttp10RequestNeedsNoHost) {
    GateServer gate;
    const auto reply = roundtrip(gate.port(), "GET /__corvane/health HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
}

TEST(ViewerFiles, ARestThatDecodesToANulByteNamesNoFile) {
    testkit::TempDir dir;
    fs::create_directories(dir.path() / "core");
    std::ofstream(dir.path() / "core/rfb.js") << "x";
    ASSERT_TRUE(screen::viewer_file(dir.path(), "core/rfb.js"));
    EXPECT_FALSE(screen::viewer_file(dir.path(), "core/rfb.js%00.txt"));
    EXPECT_FALSE(screen::viewer_file(dir.path(), "core/rfb.js%00"));
}

}  // namespace
}  // namespace corvane::gate::server
