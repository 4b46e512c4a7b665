// The socket reads the gate makes (Asio's own, on non-blocking sockets that the poller
// watches edge-triggered): whatever the peer sends, and however it arrives, every byte and
// the end reach the reader, and no read waits for bytes that already came. The gate's
// connections wait for their peers in such reads, so a change of this in another Asio
// would show as connections that hang.
#include "gate/server/http.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace corvane::gate::server {
namespace {

using namespace std::chrono_literals;

// The outcome of one read: the error code the handler got, and the first n bytes of the buffer,
// where n is the count the handler reported.
struct Got {
    boost::system::error_code ec;
    std::string bytes;
};

// A loopback connection: `ours` read as the gate reads its connections, `peer` written to
// directly.
class Connection {
public:
    // Port 0 lets the system pick a free loopback port. The peer connects before the accept, and
    // the acceptor goes away at the end of the constructor while the accepted socket stays. `ours`
    // is made non-blocking, as the gate's own sockets are.
    Connection() : ours_(io_), peer_(io_) {
        tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        peer_.connect(acceptor.local_endpoint());
        acceptor.accept(ours_);
        ours_.non_blocking(true);
    }

    tcp::socket& ours() { return ours_; }
    tcp::socket& peer() { return peer_; }

    // One read of at most `room` bytes, or nothing when it has not ended within two
    // seconds (it is then called off).
    std::optional<Got> read(std::size_t room, asio::cancellation_slot slot = {}) {
        // The buffer is `room` zero bytes, and only the first n are kept. With room 0 the buffer
        // is empty, and the handler can only report 0 bytes.
        std::string into(room, '\0');
        std::optional<Got> got;
        bool ended = false;
        // The handler writes into these locals by reference. After a timeout, the cancel and the
        // second run are there so the handler can run before `into`, `got` and `ended` go away.
        ours_.async_read_some(asio::buffer(into),
                              asio::bind_cancellation_slot(slot, [&](boost::system::error_code ec, std::size_t n) {
                                  got = Got{ec, into.substr(0, n)};
                                  ended = true;
                              }));
        run_until(ended, 2s);
        if (ended) return got;
        boost::system::error_code ignored;
        ours_.cancel(ignored);
        run_until(ended, 2s);
        return std::nullopt;
    }

    // Lets the poller see what has arrived while no read is out.
    void let_the_poller_look() {
        // A context that ran out of work stays stopped until it is restarted. poll then runs what
        // is ready without waiting, so arrivals are handled while no read is outstanding.
        io_.restart();
        io_.poll();
    }

    // The loop runs one handler at a time in 20 ms slices and checks `done` between them. With a 2
    // s limit and nothing arriving, that is about 100 slices before it gives up.
    void run_until(const bool& done, std::chrono::milliseconds limit) {
        io_.restart();
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done && std::chrono::steady_clock::now() < deadline) io_.run_one_for(20ms);
    }

private:
    // This hint tells Asio that one thread alone uses the context and its sockets, so Asio does no
    // locking around the I/O.
    asio::io_context io_{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
    tcp::socket ours_;
    tcp::socket peer_;
};

// One action in a case: `bytes` is used by send and urgent, and `room` only by read.
struct Step {
    enum What { send, urgent, end, reset, look, read } what;
    std::string bytes = {};
    std::size_t room = 64;
};

Step send(std::string bytes) { return {Step::send, std::move(bytes)}; }
Step urgent(std::string byte) { return {Step::urgent, std::move(byte)}; }
Step end() { return {Step::end}; }
Step reset() { return {Step::reset}; }
Step look() { return {Step::look}; }
Step read(std::size_t room = 64) { return {Step::read, {}, room}; }

struct ArrivalCase {
    const char* what;
    std::vector<Step> steps;
    std::string expected;  // every byte the reads deliver, in order
    boost::system::error_code last;  // what the read after the last byte gives
};

// gtest prints a failing case by its description rather than as raw bytes.
void PrintTo(const ArrivalCase& c, std::ostream* out) { *out << c.what; }

class Arrivals : public ::testing::TestWithParam<ArrivalCase> {};

TEST_P(Arrivals, DeliverEveryByteAndTheEndWithoutWaitingForBytesThatCame) {
    const auto& c = GetParam();
    Connection connection;
    auto& peer = connection.peer();
    std::string delivered;
    // Only reads without an error add to `delivered`, so the final read that reports the end adds
    // nothing.
    const auto read_one = [&](std::size_t room) -> std::optional<Got> {
        auto got = connection.read(room);
        if (got && !got->ec) delivered += got->bytes;
        return got;
    };

    for (const auto& step : c.steps) {
        switch (step.what) {
            case Step::send: asio::write(peer, asio::buffer(step.bytes)); break;
            // The case with this step expects "abcd", so the out-of-band byte must never show up
            // in ordinary reads.
            case Step::urgent: peer.send(asio::buffer(step.bytes), tcp::socket::message_out_of_band); break;
            case Step::end: peer.shutdown(tcp::socket::shutdown_send); break;
            case Step::reset:
                // A linger of zero seconds makes close send a reset instead of a normal end, so
                // our side sees connection_reset rather than eof.
                peer.set_option(asio::socket_base::linger(true, 0));
                peer.close();
                break;
            case Step::look: connection.let_the_poller_look(); break;
            case Step::read: {
                const auto got = read_one(step.room);
                // No result means the read ran its two seconds and was called off, although the
                // peer's bytes had already been sent.
                ASSERT_TRUE(got) << c.what << ": a read waited for bytes that had come";
                ASSERT_FALSE(got->ec) << c.what << ": " << got->ec.message();
                break;
            }
        }
    }
    std::optional<Got> got;
    // Reads of up to 64 bytes continue until one reports an error. In the first case "abc" and
    // "def" were read in the steps, so here "g" comes, then eof.
    while ((got = read_one(64)) && !got->ec) {}
    ASSERT_TRUE(got) << c.what << ": a read waited for an end that had come";
    EXPECT_EQ(got->ec, c.last) << c.what << ": " << got->ec.message();
    EXPECT_EQ(delivered, c.expected) << c.what;
}

const boost::system::error_code kEndOfStream = asio::error::eof;
const boost::system::error_code kResetByPeer = asio::error::connection_reset;

INSTANTIATE_TEST_SUITE_P(
    Gate, Arrivals,
    ::testing::Values(
        ArrivalCase{"bytes after a read that drained the socket",
                    {send("abc"), read(), send("def"), read(), send("g"), end()},
                    "abcdefg",
                    kEndOfStream},
        ArrivalCase{"bytes and the end in one arrival", {send("abc"), end()}, "abc", kEndOfStream},
        ArrivalCase{"the end after a read that drained the socket", {send("abc"), read(), end()}, "abc", kEndOfStream},
        ArrivalCase{"bytes that came while no read was out",
                    {send("abc"), read(), send("def"), look(), read(), send("g"), look(), end()},
                    "abcdefg",
                    kEndOfStream},
        ArrivalCase{"more bytes than the buffer holds",
                    {send("0123456789"), read(4), read(4), end()},
                    "0123456789",
                    kEndOfStream},
        ArrivalCase{
            "a buffer filled to the last byte", {send("abcd"), read(4), send("ef"), end()}, "abcdef", kEndOfStream},
        ArrivalCase{"an urgent byte amid the bytes",
                    {send("ab"), urgent("X"), send("cd"), read(), end()},
                    "abcd",
                    kEndOfStream},
        ArrivalCase{"a reset after bytes", {send("abc"), read(), reset()}, "abc", kResetByPeer}),
    [](const auto& param_info) {
        // Test names may hold only letters, digits and underscores, so "a reset after bytes"
        // becomes "a_reset_after_bytes".
        std::string name = param_info.param.what;
        for (char& ch : name) {
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return name;
    });

// The first read takes "abc", so the read that is called off finds nothing waiting.
TEST(SocketRead, AReadCalledOffEndsAtOnceAndLeavesLaterBytesToTheNext) {
    Connection connection;
    asio::write(connection.peer(), asio::buffer(std::string("abc")));
    ASSERT_EQ(connection.read(64)->bytes, "abc");

    asio::cancellation_signal signal;
    std::optional<Got> got;
    bool ended = false;
    std::string into(64, '\0');
    connection.ours().async_read_some(
        asio::buffer(into),
        asio::bind_cancellation_slot(signal.slot(), [&](boost::system::error_code ec, std::size_t n) {
            got = Got{ec, into.substr(0, n)};
            ended = true;
        }));
    // The terminal cancellation is emitted before the context runs, so the read must end with
    // operation_aborted and 0 bytes.
    signal.emit(asio::cancellation_type::terminal);
    connection.run_until(ended, 2s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->ec, asio::error::operation_aborted);
    EXPECT_EQ(got->bytes, "");

    // Bytes sent after the cancel must reach the next read whole, neither lost nor taken by the
    // cancelled one.
    asio::write(connection.peer(), asio::buffer(std::string("def")));
    const auto later = connection.read(64);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->bytes, "def");
}

TEST(SocketRead, AnEmptyBufferEndsAtOnce) {
    Connection connection;
    // With an empty buffer the read must finish without error and without waiting, although the
    // peer sends nothing.
    const auto got = connection.read(0);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->ec);
    EXPECT_EQ(got->bytes, "");
}

}  // namespace
}  // namespace corvane::gate::server
