// The screen bridge's WebSocket framing: the handshake's values, the frames the gate
// writes, the page's frames read back into messages, and a bridge cut before it starts.
#include "gate/screen.hpp"
#include "gate/websocket.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvane::gate::websocket {
namespace {

using Kind = MessageReader::Step::Kind;
using namespace std::string_literals;

// A frame as a browser sends it: masked, with the shortest length form.
std::string client_frame(unsigned opcode, std::string_view payload, bool fin = true, bool masked = true,
                         unsigned rsv = 0) {
    std::string out;
    // First byte: FIN in the top bit, any reserved bits passed in rsv, and the opcode in the low
    // four bits.
    out += static_cast<char>((fin ? 0x80 : 0) | rsv | opcode);
    const char mask_bit = masked ? static_cast<char>(0x80) : 0;
    // Up to 125 fits the 7-bit field; 126 marks a 16-bit length and 127 a 64-bit one, both written
    // most significant byte first. So a 300-byte payload becomes 126, 0x01, 0x2c.
    if (payload.size() < 126) {
        out += static_cast<char>(mask_bit | static_cast<char>(payload.size()));
    } else if (payload.size() <= 0xffff) {
        out += static_cast<char>(mask_bit | 126);
        out += static_cast<char>(payload.size() >> 8);
        out += static_cast<char>(payload.size() & 0xff);
    } else {
        out += static_cast<char>(mask_bit | 127);
        for (int i = 7; i >= 0; --i) out += static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> (8 * i)) & 0xff);
    }
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    if (masked) out.append(mask, 4);
    // Each payload byte is XORed with mask[i & 3], cycling through the four key bytes; an unmasked
    // frame carries no key and its bytes as they are.
    for (std::size_t i = 0; i < payload.size(); ++i) out += masked ? static_cast<char>(payload[i] ^ mask[i & 3]) : payload[i];
    return out;
}

struct Seen {
    Kind kind;
    std::string payload;
};

// Feeds the bytes as they would arrive and collects every step but "more".
std::vector<Seen> read_all(std::string bytes) {
    MessageReader reader;
    std::vector<Seen> seen;
    std::size_t at = 0;
    // Each call sees only the bytes not yet consumed. The loop ends at more, which here means the
    // input is used up or cut short, or at failed, after which nothing more is read.
    for (;;) {
        const auto step = reader.next(std::span<char>(bytes.data() + at, bytes.size() - at));
        if (step.kind == Kind::more) break;
        seen.push_back({step.kind, std::string(step.payload)});
        if (step.kind == Kind::failed) break;
        at += step.consumed;
    }
    return seen;
}

TEST(WebSocketHandshake, AcceptValueFollowsTheProtocolsExample) {
    EXPECT_EQ(accept_value("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    // Whatever the key, the value is the base64 of a SHA-1 digest: 20 bytes make 28 characters.
    EXPECT_EQ(accept_value("").size(), 28u);
}

// The value is split on commas, with spaces and tabs trimmed around each item, and only an item
// equal to binary in that exact case counts. A control byte or a non-ASCII byte anywhere in the
// value refuses it whole, as the last case shows despite its binary item.
TEST(WebSocketHandshake, BinaryIsOfferedOnlyAsAnExactItem) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"binary", true},      {"chat, binary", true}, {" \tbinary\t ,x", true}, {"BINARY", false},
        {"binaryx", false},    {"", false},            {"chat", false},         {"binary\x01", false},
        {"bin\xc3\xa9, binary", false},
    };
    for (const auto& [value, offered] : cases) EXPECT_EQ(offers_binary(value), offered) << value;
}

TEST(WebSocketFrames, HeadsUseTheShortestLengthForm) {
    // frame_head writes into a max_head-byte buffer and returns how many bytes it used; 0x82 is
    // FIN with opcode 2, binary. The cases sit on each boundary, 125 and 126, 65535 and 65536, the
    // last needing the eight-byte length.
    std::array<unsigned char, max_head> head{};
    const std::vector<std::pair<std::uint64_t, std::vector<unsigned char>>> cases{
        {0, {0x82, 0}},
        {125, {0x82, 125}},
        {126, {0x82, 126, 0, 126}},
        {65535, {0x82, 126, 0xff, 0xff}},
        {65536, {0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
    };
    for (const auto& [length, expected] : cases) {
        const std::size_t size = frame_head(Opcode::binary, length, head);
        EXPECT_EQ(std::vector<unsigned char>(head.begin(), head.begin() + size), expected) << length;
    }
    // A pong of 3 bytes needs only the two-byte head; 0x8a is FIN with opcode 10.
    EXPECT_EQ(frame_head(Opcode::pong, 3, head), 2u);
    EXPECT_EQ(head[0], 0x8a);
}

struct ReadCase {
    const char* what;
    std::string bytes;
    std::vector<std::pair<Kind, std::string>> expected;
};

TEST(WebSocketReading, FramesBecomeMessagesAndViolationsEndTheConnection) {
    const std::string big(70000, 'b');
    // Each fragment before the last reports skip, and control frames between fragments come out on
    // their own. The message arrives whole with the final continuation. Text is checked as UTF-8
    // only once reassembled, so a character split across frames passes. Any protocol breach gives
    // a single failed and reading stops.
    const std::vector<ReadCase> cases{
        {"a binary message", client_frame(2, "\x00\x01\xff"s), {{Kind::message, "\x00\x01\xff"s}}},
        {"a text message arrives as its bytes", client_frame(1, "abc"), {{Kind::message, "abc"}}},
        {"a message with a 64-bit length", client_frame(2, big), {{Kind::message, big}}},
        {"fragments with a ping between them",
         client_frame(2, "ab", false) + client_frame(9, "hi") + client_frame(0, "cd", false) + client_frame(0, "e"),
         {{Kind::skip, ""}, {Kind::ping, "hi"}, {Kind::skip, ""}, {Kind::message, "abcde"}}},
        {"text split inside a character is judged whole",
         client_frame(1, "caf\xc3", false) + client_frame(0, "\xa9"),
         {{Kind::skip, ""}, {Kind::message, "caf\xc3\xa9"}}},
        {"a pong is skipped and a close ends", client_frame(10, "") + client_frame(8, "\x03\xe8"s),
         {{Kind::skip, ""}, {Kind::close, "\x03\xe8"s}}},
        {"an unmasked frame", client_frame(2, "x", true, false), {{Kind::failed, ""}}},
        {"a reserved bit", client_frame(2, "x", true, true, 0x40), {{Kind::failed, ""}}},
        {"an unknown opcode", client_frame(3, "x"), {{Kind::failed, ""}}},
        {"a fragmented ping", client_frame(9, "x", false), {{Kind::failed, ""}}},
        {"a ping over 125 bytes", client_frame(9, std::string(126, 'p')), {{Kind::failed, ""}}},
        {"a continuation with no message", client_frame(0, "x"), {{Kind::failed, ""}}},
        {"a new message inside a fragmented one", client_frame(2, "a", false) + client_frame(2, "b"),
         {{Kind::skip, ""}, {Kind::failed, ""}}},
        {"text that is not UTF-8", client_frame(1, "\xff"), {{Kind::failed, ""}}},
        // Refused from its head alone: nothing of the 16 MiB is waited for.
        {"a frame over 16 MiB", client_frame(2, "").replace(1, 1, "\xff\x00\x00\x00\x00\x01\x00\x00\x01"s),
         {{Kind::failed, ""}}},
    };
    for (const auto& c : cases) {
        const auto seen = read_all(c.bytes);
        // ASSERT leaves the whole test on a count mismatch, so the index loop below never reads
        // past expected.
        ASSERT_EQ(seen.size(), c.expected.size()) << c.what;
        for (std::size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].kind, c.expected[i].first) << c.what << " #" << i;
            EXPECT_EQ(seen[i].payload, c.expected[i].second) << c.what << " #" << i;
        }
    }
}

TEST(WebSocketReading, APartialFrameAsksForTheRestOfIt) {
    // 300 bytes takes the 16-bit length form, so the frame is 2 + 2 + 4 + 300 = 308 bytes.
    const std::string frame = client_frame(2, std::string(300, 'x'));
    MessageReader reader;
    std::string bytes = frame.substr(0, 1);
    // With one byte, the reader needs the first two before it knows the length form.
    EXPECT_EQ(reader.next(bytes).needed, 2u);
    bytes = frame.substr(0, 3);
    // With the 126 marker seen, the head is 2 bytes, 2 of length and 4 of mask: 8.
    EXPECT_EQ(reader.next(bytes).needed, 8u);
    bytes = frame.substr(0, 100);
    const auto step = reader.next(bytes);
    EXPECT_EQ(step.kind, Kind::more);
    // Once the head is whole, it asks for the entire frame, 308 bytes, not just the 208 still
    // missing.
    EXPECT_EQ(step.needed, frame.size());
    bytes = frame;
    EXPECT_EQ(reader.next(bytes).kind, Kind::message);
}

TEST(WebSocketReading, AMessageMayHold64MiBAndNoMore) {
    MessageReader reader;
    // Four non-final frames of frame_limit bytes each fill a message exactly to its cap, and each
    // reports skip. The one-byte final continuation pushes it over, and the reader fails rather
    // than deliver it.
    const std::string piece(frame_limit, 'm');
    for (int i = 0; i < 4; ++i) {
        std::string frame = client_frame(i == 0 ? 2 : 0, piece, false);
        EXPECT_EQ(reader.next(frame).kind, Kind::skip) << i;
    }
    std::string last = client_frame(0, "!");
    EXPECT_EQ(reader.next(last).kind, Kind::failed);
}

}  // namespace
}  // namespace corvane::gate::websocket

namespace corvane::gate::screen {
namespace {

using namespace std::chrono_literals;

TEST(ScreenBridge, ACutBeforeItStartsClosesThePageWithoutAFrameAndNeverCallsVnc) {
    asio::io_context io;
    // Port 0 lets the system pick free loopback ports. The vnc acceptor listens but never accepts,
    // so any connection made to it would wait in its backlog.
    tcp::acceptor gate_side(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::acceptor vnc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket page(io);
    page.connect(gate_side.local_endpoint());
    // The page's connection, accepted on the gate side, becomes the upgraded socket handed to the
    // bridge.
    Upgraded upgraded{gate_side.accept(), {}};

    auto bridge = prepare_bridge(io.get_executor(), std::move(upgraded), vnc.local_endpoint().port());
    // abort comes before start, so start must do nothing but close the page.
    bridge->abort();
    bridge->start();
    // The io_context runs on its own thread, for at most 5 s, while this thread blocks reading the
    // page.
    std::thread runner([&io] { io.run_for(5s); });

    std::array<char, 16> got{};
    boost::system::error_code ec;
    // read wants 16 bytes; ending with 0 bytes and eof or reset means the page was closed without
    // any close frame.
    const std::size_t n = asio::read(page, asio::buffer(got), ec);
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    runner.join();
    EXPECT_TRUE(bridge->finished());
    // A non-blocking accept that would block proves no connection to the VNC port is pending, so
    // the bridge never dialled it.
    vnc.non_blocking(true);
    tcp::socket never(io);
    vnc.accept(never, ec);
    EXPECT_EQ(ec, asio::error::would_block) << "the VNC server was called";
}

}  // namespace
}  // namespace corvane::gate::screen
