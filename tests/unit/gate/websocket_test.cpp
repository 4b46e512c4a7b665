// The screen bridge's WebSocket framing: the handshake's values, the frames the gate
// writes, the page's frames read back into messages, and a bridge cut before it starts.
#include "allocated.hpp"
#include "gate/screen.hpp"
#include "gate/websocket.hpp"
#include "waiting.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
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
    // The first byte packs FIN as 0x80, the reserved bits exactly as passed (0x40 is the first of
    // them) and the opcode in the low nibble, so a final binary frame starts with 0x82.
    std::string out;
    out += static_cast<char>((fin ? 0x80 : 0) | rsv | opcode);
    const char mask_bit = masked ? static_cast<char>(0x80) : 0;
    // Lengths under 126 fit in the seven low bits; up to 0xffff take the marker 126 and two
    // big-endian bytes; anything larger takes 127 and eight big-endian bytes. A 300-byte payload
    // gives 0xfe, 0x01, 0x2c when masked.
    if (payload.size() < 126) {
        out += static_cast<char>(mask_bit | static_cast<char>(payload.size()));
    } else if (payload.size() <= 0xffff) {
        out += static_cast<char>(mask_bit | 126);
        out += static_cast<char>(payload.size() >> 8);
        out += static_cast<char>(payload.size() & 0xff);
    } else {
        out += static_cast<char>(mask_bit | 127);
        for (int i = 7; i >= 0; --i)
            out += static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> (8 * i)) & 0xff);
    }
    // The mask key is fixed, and payload byte i is XORed with mask[i & 3], that is i mod 4. An
    // unmasked frame carries no key and its payload as is, which is what the reader must refuse.
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    if (masked) out.append(mask, 4);
    for (std::size_t i = 0; i < payload.size(); ++i)
        out += masked ? static_cast<char>(payload[i] ^ mask[i & 3]) : payload[i];
    return out;
}

// One step as the reader reported it, with an owned copy of its payload.
struct Seen {
    Kind kind;
    std::string payload;
};

// Feeds the bytes as they would arrive and collects every step but "more".
std::vector<Seen> read_all(std::string bytes) {
    // A single reader serves every call, so the state of a fragmented message carries from frame
    // to frame.
    MessageReader reader;
    std::vector<Seen> seen;
    std::size_t at = 0;
    for (;;) {
        const auto step = reader.next(std::span<char>(bytes.data() + at, bytes.size() - at));
        // All the bytes are already given, so "more" here means the input is used up or ends
        // inside a frame.
        if (step.kind == Kind::more) break;
        seen.push_back({step.kind, std::string(step.payload)});
        // After a failure nothing further is read, as the connection would end there.
        if (step.kind == Kind::failed) break;
        at += step.consumed;
    }
    return seen;
}

TEST(WebSocketHandshake, AcceptValueFollowsTheProtocolsExample) {
    // The WebSocket standard's handshake example: the key with the fixed GUID appended, hashed
    // with SHA-1 and encoded in base64.
    EXPECT_EQ(accept_value("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    // Even an empty key gives 28 characters, the base64 form of a 20-byte SHA-1 digest.
    EXPECT_EQ(accept_value("").size(), 28u);
}

TEST(WebSocketHandshake, BinaryIsOfferedOnlyAsAnExactItem) {
    // Items are split at commas and trimmed of spaces and tabs, then compared exactly and
    // case-sensitively. A control byte or non-ASCII byte anywhere refuses the whole value, even
    // when an exact "binary" item follows it.
    const std::vector<std::pair<std::string, bool>> cases{
        {"binary", true},  {"chat, binary", true}, {" \tbinary\t ,x", true},
        {"BINARY", false}, {"binaryx", false},     {"", false},
        {"chat", false},   {"binary\x01", false},  {"bin\xc3\xa9, binary", false},
    };
    for (const auto& [value, offered] : cases) EXPECT_EQ(offers_binary(value), offered) << value;
}

TEST(WebSocketFrames, HeadsUseTheShortestLengthForm) {
    // frame_head writes into a buffer of kMaxHead bytes and returns how many of them it used.
    std::array<unsigned char, kMaxHead> head{};
    // The boundaries of each form: 125 is the last 7-bit length, 126 and 65535 are the first and
    // last 16-bit ones, and 65536 (0x10000) needs eight bytes, 0,0,0,0,0,1,0,0.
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
    // The gate's frames carry no mask, so a 3-byte pong takes two head bytes, and 0x8a is FIN with
    // opcode 10.
    EXPECT_EQ(frame_head(Opcode::pong, 3, head), 2u);
    EXPECT_EQ(head[0], 0x8a);
}

struct ReadCase {
    const char* what;
    std::string bytes;
    std::vector<std::pair<Kind, std::string>> expected;
};

TEST(WebSocketReading, FramesBecomeMessagesAndViolationsEndTheConnection) {
    // 70000 is above 65535, so its frame takes the 64-bit length form.
    const std::string big(70000, 'b');
    // Each case lists its steps in order. An unfinished fragment yields skip, a control frame
    // between fragments is delivered at once, and the final continuation yields the whole joined
    // message. A violation yields a single failed step.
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
        {"a pong is skipped and a close ends",
         client_frame(10, "") + client_frame(8, "\x03\xe8"s),
         {{Kind::skip, ""}, {Kind::close, "\x03\xe8"s}}},
        {"an unmasked frame", client_frame(2, "x", true, false), {{Kind::failed, ""}}},
        {"a reserved bit", client_frame(2, "x", true, true, 0x40), {{Kind::failed, ""}}},
        {"an unknown opcode", client_frame(3, "x"), {{Kind::failed, ""}}},
        {"a fragmented ping", client_frame(9, "x", false), {{Kind::failed, ""}}},
        {"a ping over 125 bytes", client_frame(9, std::string(126, 'p')), {{Kind::failed, ""}}},
        {"a continuation with no message", client_frame(0, "x"), {{Kind::failed, ""}}},
        {"a new message inside a fragmented one",
         client_frame(2, "a", false) + client_frame(2, "b"),
         {{Kind::skip, ""}, {Kind::failed, ""}}},
        {"text that is not UTF-8", client_frame(1, "\xff"), {{Kind::failed, ""}}},
        // Refused from its head alone: nothing of the 16 MiB is waited for.
        {"a frame over 16 MiB",
         client_frame(2, "").replace(1, 1, "\xff\x00\x00\x00\x00\x01\x00\x00\x01"s),
         {{Kind::failed, ""}}},
    };
    // The last case sets the mask bit and 127, then the length bytes 00 00 00 00 01 00 00 01,
    // which is 16,777,217, one byte over 16 MiB. No payload follows, so any step other than failed
    // would be "more", and read_all would return nothing.
    for (const auto& c : cases) {
        const auto seen = read_all(c.bytes);
        // ASSERT stops the test on a count mismatch, which keeps the indexing below in range.
        ASSERT_EQ(seen.size(), c.expected.size()) << c.what;
        for (std::size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].kind, c.expected[i].first) << c.what << " #" << i;
            EXPECT_EQ(seen[i].payload, c.expected[i].second) << c.what << " #" << i;
        }
    }
}

TEST(WebSocketReading, APartialFrameAsksForTheRestOfIt) {
    // A 300-byte payload takes a head of 2 + 2 length bytes + 4 mask bytes, so the frame is 308
    // bytes.
    const std::string frame = client_frame(2, std::string(300, 'x'));
    MessageReader reader;
    std::string bytes = frame.substr(0, 1);
    // One byte does not yet show the length byte, so the reader asks for 2.
    EXPECT_EQ(reader.next(bytes).needed, 2u);
    bytes = frame.substr(0, 3);
    // With three bytes the marker 126 shows up, so the whole head of 8 bytes is known to be
    // needed.
    EXPECT_EQ(reader.next(bytes).needed, 8u);
    bytes = frame.substr(0, 100);
    const auto step = reader.next(bytes);
    EXPECT_EQ(step.kind, Kind::more);
    // Once the head is whole, needed is the whole frame, 308, counted from the start of the bytes
    // given. Each call passes the frame from its beginning again.
    EXPECT_EQ(step.needed, frame.size());
    bytes = frame;
    EXPECT_EQ(reader.next(bytes).kind, Kind::message);
}

TEST(WebSocketReading, AMessageMayHold64MiBAndNoMore) {
    MessageReader reader;
    const std::string piece(kFrameLimit, 'm');
    // Four non-final fragments of kFrameLimit bytes each reach the message limit the test names.
    // One more byte in a final continuation makes the message too large.
    for (int i = 0; i < 4; ++i) {
        std::string frame = client_frame(i == 0 ? 2 : 0, piece, false);
        EXPECT_EQ(reader.next(frame).kind, Kind::skip) << i;
    }
    std::string last = client_frame(0, "!");
    EXPECT_EQ(reader.next(last).kind, Kind::failed);
}

// A bridge lives as long as its viewer: the room one large fragmented message took must
// not stay with it, while ordinary messages keep theirs.
TEST(WebSocketReading, TheRoomOfALargeFragmentedMessageGoesBackAfterIt) {
    // Four 4 MiB fragments, only the last final, join into one 16 MiB message.
    MessageReader reader;
    const std::string piece(4 * 1024 * 1024, 'm');
    for (int i = 0; i < 4; ++i) {
        std::string frame = client_frame(i == 0 ? 2 : 0, piece, i == 3);
        const auto step = reader.next(frame);
        EXPECT_EQ(step.kind, i == 3 ? Kind::message : Kind::skip) << i;
        if (i == 3) {
            EXPECT_EQ(step.payload.size(), 4 * piece.size());
        }
    }
    std::string ping = client_frame(9, "p");
    // The room is measured after a later step, the ping, once the large message has been handed
    // out.
    EXPECT_EQ(reader.next(ping).kind, Kind::ping);
    EXPECT_LE(reader.held(), MessageReader::kKeptRoom);

    // A 2000-byte message in two fragments. Its room stays held, and starting another fragmented
    // message must not shrink it.
    for (int i = 0; i < 2; ++i) {
        std::string frame = client_frame(i == 0 ? 2 : 0, std::string(1000, 's'), i == 1);
        reader.next(frame);
    }
    const std::size_t small = reader.held();
    EXPECT_GT(small, 0u) << "a small message's room is kept for the next";
    std::string next = client_frame(2, "x", false);
    EXPECT_EQ(reader.next(next).kind, Kind::skip);
    EXPECT_GE(reader.held(), small);
}

}  // namespace
}  // namespace corvane::gate::websocket

namespace corvane::gate::screen {
namespace {

using namespace std::chrono_literals;

TEST(ScreenBridge, ACutBeforeItStartsClosesThePageWithoutAFrameAndNeverCallsVnc) {
    // The bridge is aborted before it starts. The page must then see end of stream or reset with
    // no byte at all, not even a Close frame, and the VNC acceptor must have no connection queued.
    asio::io_context io;
    // Port 0 lets the system choose a free port for each listener.
    tcp::acceptor gate_side(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::acceptor vnc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket page(io);
    page.connect(gate_side.local_endpoint());
    server::Upgraded upgraded{gate_side.accept(), {}};

    auto bridge = prepare_bridge(io.get_executor(), std::move(upgraded), vnc.local_endpoint().port());
    bridge->abort();
    bridge->start();
    // io runs on its own thread for at most 5 s while this thread blocks on the page's read.
    std::thread runner([&io] { io.run_for(5s); });

    std::array<char, 16> got{};
    boost::system::error_code ec;
    // asio::read returns only when all 16 bytes arrive or on an error, so n of 0 with eof means
    // the page was closed without a frame.
    const std::size_t n = asio::read(page, asio::buffer(got), ec);
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    runner.join();
    EXPECT_TRUE(bridge->finished());
    // A non-blocking accept reports would_block only when no connection is waiting.
    vnc.non_blocking(true);
    tcp::socket never(io);
    vnc.accept(never, ec);
    EXPECT_EQ(ec, asio::error::would_block) << "the VNC server was called";
}

// A bridge lives as long as its viewer, who may stay quiet for hours: the room that one
// large message took is given back as soon as the message has reached the VNC server.
TEST(ScreenBridge, GivesBackTheRoomOfALargeMessageOnceItReachedTheScreen) {
    asio::io_context io;
    tcp::acceptor gate_side(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::acceptor vnc_side(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket page(io);
    page.connect(gate_side.local_endpoint());
    auto bridge =
        prepare_bridge(io.get_executor(), server::Upgraded{gate_side.accept(), {}}, vnc_side.local_endpoint().port());
    bridge->start();
    // The work guard keeps io.run from returning while no handler is pending between relays.
    auto work = asio::make_work_guard(io);
    std::thread runner([&io] { io.run(); });
    // Blocks until the started bridge dials the VNC port.
    tcp::socket vnc = vnc_side.accept();
    // Writes one message as fragments, only the last final, then reads exactly its size at the VNC
    // side. It is true when every byte arrived as 'm'.
    const auto relay = [&](std::size_t fragments, std::size_t each) {
        for (std::size_t i = 0; i < fragments; ++i) {
            const std::string frame =
                websocket::client_frame(i == 0 ? 0x2 : 0x0, std::string(each, 'm'), i + 1 == fragments);
            asio::write(page, asio::buffer(frame));
        }
        std::string got(fragments * each, '\0');
        asio::read(vnc, asio::buffer(got));
        return got == std::string(fragments * each, 'm');
    };
    // A first small message makes the bridge allocate its lasting buffers before the baseline is
    // taken.
    EXPECT_TRUE(relay(2, 1000));  // the bridge's own buffers are in place
    const std::size_t before = testkit::allocated_bytes();
    EXPECT_TRUE(relay(4, 2 * 1024 * 1024));
    // After an 8 MiB message, comes_true polls for up to 10 s until allocations fall back within 1
    // MiB of the baseline.
    EXPECT_TRUE(testkit::comes_true([&] { return testkit::allocated_bytes() < before + 1024 * 1024; }, 10s))
        << "held after the message: " << (testkit::allocated_bytes() - before);
    // The abort ends the bridge's work and the guard's reset lets run return, so the join can
    // finish.
    bridge->abort();
    work.reset();
    runner.join();
}

// The page's end of a bridge whose VNC server writes without a pause: it reads everything
// as fast as it can, so that the bridge always has room to write and never has to wait,
// and notes the frames that are not the stream's.
class FloodedPage {
public:
    // Setup order: the page connects and the gate side accepts it, the bridge is made and started,
    // io runs, and the bridge's VNC connection is accepted. Only then do the flood and the frame
    // reader begin.
    FloodedPage() {
        page_.connect(gate_side_.local_endpoint());
        server::Upgraded upgraded{gate_side_.accept(), {}};
        bridge_ = prepare_bridge(io_.get_executor(), std::move(upgraded), vnc_side_.local_endpoint().port());
        bridge_->start();
        runner_ = std::thread([this] { io_.run(); });
        vnc_ = vnc_side_.accept();
        // A read at the VNC server gives up rather than wait for ever on a starved bridge.
        const timeval patience{20, 0};
        // SO_RCVTIMEO of 20 s makes a recv on this socket fail after that time instead of
        // blocking.
        setsockopt(vnc_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        // Writes 64 KiB chunks until a write fails, which happens once the destructor shuts the
        // sockets.
        screen_ = std::thread([this] {
            const std::string chunk(65536, 'x');
            boost::system::error_code ec;
            while (!ec) asio::write(vnc_, asio::buffer(chunk), ec);
        });
        reader_ = std::thread([this] { read_frames(); });
    }

    // The sockets are shut down first so that the blocking write and read_some in the two threads
    // fail and those threads can be joined. The guard is then dropped and io stopped before its
    // runner is joined.
    ~FloodedPage() {
        bridge_->abort();
        boost::system::error_code ignored;
        vnc_.shutdown(tcp::socket::shutdown_both, ignored);
        page_.shutdown(tcp::socket::shutdown_both, ignored);
        screen_.join();
        reader_.join();
        work_.reset();
        io_.stop();
        runner_.join();
    }

    // A starved bridge fails rather than hangs.
    static bool eventually(const std::function<bool()>& done) { return testkit::comes_true(done, 20s); }

    void send(const std::string& frame) { asio::write(page_, asio::buffer(frame)); }

    // Asio's own blocking read would outwait the socket's time limit, so the system's is used.
    std::string read_at_vnc(std::size_t size) {
        std::string got(size, '\0');
        // MSG_WAITALL waits for all size bytes unless the time limit or an error cuts it short. A
        // short count gives a shorter string, and an error gives an empty one.
        const ssize_t n = ::recv(vnc_.native_handle(), got.data(), size, MSG_WAITALL);
        got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return got;
    }

    PendingBridge& bridge() { return *bridge_; }

    // Set by the reader thread and read by the test thread, hence atomics: payload bytes seen,
    // whether a pong or a Close arrived, and whether reading has stopped.
    std::atomic<std::uint64_t> streamed{0};
    std::atomic<bool> pong{false};
    std::atomic<bool> close_frame{false};
    std::atomic<bool> ended{false};

private:
    // Parses the bridge's unmasked frames, so a head is 2, 4 or 10 bytes with no mask key.
    // Payloads are counted, never kept.
    void read_frames() {
        std::vector<unsigned char> buffer(262144);
        std::size_t held = 0;      // bytes of a frame head not yet whole
        std::uint64_t left = 0;    // payload bytes of the current frame still to come
        boost::system::error_code ec;
        for (;;) {
            // New bytes go after any partial head left from the last read.
            const std::size_t n = page_.read_some(asio::buffer(buffer.data() + held, buffer.size() - held), ec);
            if (ec) break;
            std::size_t at = 0;
            const std::size_t end = held + n;
            while (at < end) {
                if (left > 0) {
                    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(left, end - at));
                    left -= take;
                    at += take;
                    streamed += take;
                    continue;
                }
                // A head cut short stays behind and is completed by the next read.
                if (end - at < 2) break;
                std::uint64_t length = buffer[at + 1] & 0x7f;
                // A length byte of 126 means a 4-byte head, 127 a 10-byte head, anything else 2
                // bytes.
                const std::size_t head = length == 126 ? 4 : length == 127 ? 10 : 2;
                if (end - at < head) break;
                if (length == 126) length = (std::uint64_t{buffer[at + 2]} << 8) | buffer[at + 3];
                if (length == 127) {
                    length = 0;
                    for (std::size_t i = 0; i < 8; ++i) length = (length << 8) | buffer[at + 2 + i];
                }
                const unsigned opcode = buffer[at] & 0x0f;
                // Opcode 0xa is a pong and 0x8 a Close.
                if (opcode == 0xa) pong = true;
                if (opcode == 0x8) close_frame = true;
                at += head;
                left = length;
            }
            // The unparsed tail, at most 9 bytes of a head, moves to the front of the buffer.
            held = end - at;
            std::memmove(buffer.data(), buffer.data() + at, held);
        }
        // Reading stops on any error, for instance when the bridge closes the page's connection.
        ended = true;
    }

    asio::io_context io_;
    // Declared after io_ so it is built from a live context; the destructor resets it.
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    tcp::acceptor gate_side_{io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
    tcp::acceptor vnc_side_{io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
    tcp::socket page_{io_};
    tcp::socket vnc_{io_};
    std::shared_ptr<PendingBridge> bridge_;
    std::thread runner_;
    std::thread screen_;
    std::thread reader_;
};

// A VNC server that always has more to send never leaves the relay waiting for input, so
// the relay itself has to let the page's side, its pongs and a cut have their turns.
TEST(ScreenBridge, AScreenThatNeverPausesDoesNotHoldUpThePage) {
    struct Case {
        const char* what;
        std::function<void(FloodedPage&)> check;
    };
    const std::vector<Case> cases = {
        {"a ping is answered",
         [](FloodedPage& page) {
             page.send(websocket::client_frame(0x9, "still there?"));
             EXPECT_TRUE(FloodedPage::eventually([&] { return page.pong.load(); })) << "no pong";
         }},
        {"the page's input reaches the VNC server",
         [](FloodedPage& page) {
             page.send(websocket::client_frame(0x2, "key press"));
             // "key press" is 9 bytes, and a binary message's payload must reach the VNC server
             // unchanged.
             EXPECT_EQ(page.read_at_vnc(9), "key press");
         }},
        {"a cut ends the bridge without a Close frame",
         [](FloodedPage& page) {
             page.bridge().abort();
             EXPECT_TRUE(FloodedPage::eventually([&] { return page.ended.load(); })) << "still relaying";
             // A cut closes the page side without sending a Close frame.
             EXPECT_FALSE(page.close_frame.load());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FloodedPage page;
        // 4u << 20 is 4,194,304 bytes, which proves the flood is flowing before each check runs on
        // a fresh page.
        ASSERT_TRUE(FloodedPage::eventually([&] { return page.streamed.load() > 4u << 20; })) << "no stream";
        c.check(page);
    }
}

}  // namespace
}  // namespace corvane::gate::screen
