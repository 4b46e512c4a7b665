// The small facts of HTTP on the wire that the gate's serving, forwarding and engine
// sign-in share: one definition of each.
#pragma once

#include "gate/server/http.hpp"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace corvane::gate::server::wire {

// How far a head (a phone's request or the engine's answer) may grow, and where a
// connection's read buffer starts.
inline constexpr std::size_t kHeadBufferStart = 8192;
inline constexpr std::size_t kHeadLimit = 8192 + 409600;

// How many requests in a row a connection answers that its peer sent before the answer
// ahead of them was out (pipelined); the last of them is answered with the connection's
// close. A peer that pipelines thousands and never reads would otherwise have the gate
// answer as many as the kernel's buffers on both sides take (hundreds, whatever the
// gate's own limits) for each connection it opens.
inline constexpr std::size_t kPipelinedAhead = 16;

// The thread's room for bytes that are read only to be dropped (a body nobody reads, what
// a refused peer still sends after its answer). Every connection of the thread shares it:
// what lands there is never looked at, so a read that overwrites another's loses nothing.
std::span<char> dropped_bytes_room() noexcept;

// `ascii::field_value_ok`, eight bytes at a time: every field of every head passes here.
bool valid_field_value(std::string_view value) noexcept;

// The sentence for a 502 when the engine could not be reached or broke off.
std::string didnt_answer(std::string_view why);
std::string didnt_answer(const boost::system::error_code& ec);

// A connection to the engine at `host`:`port` on `executor` (a literal address is used
// as it stands, a name is resolved), without Nagle's delay: a request goes out in one
// write and waits for its answer. The error is the "didn't answer" sentence; a signal on
// `cancel` gives up the attempt. The socket is non-blocking (see `send_now`).
asio::awaitable<Result<tcp::socket>> connect_engine(asio::any_io_executor executor, std::string host, std::string port,
                                                    asio::cancellation_slot cancel = {});

// Whether an error only says that a non-blocking socket had nothing to give or no room
// to take.
bool would_block(const boost::system::error_code& ec) noexcept;

// Sends what a non-blocking socket takes at once and leaves in `buffers` what is still
// to go (nothing, nearly always). An asynchronous send that completes at once still goes
// round the I/O scheduler before its coroutine goes on; the gate waits only for the rest.
boost::system::error_code send_now(tcp::socket& socket, std::span<asio::const_buffer> buffers);

// Writes the buffers whole: at once what the socket takes (see `send_now`), then waits for
// the rest. Answers the write's failure, so it is true when the write failed; a signal on
// `cancel` gives up the wait, which fails it.
asio::awaitable<boost::system::error_code> write_failed(tcp::socket& socket, std::span<asio::const_buffer> buffers,
                                                        asio::cancellation_slot cancel = {});
// The waiting half of `write_failed`, for what `send_now` left: a request's own writes call
// both halves, so that a write that goes at once costs no coroutine.
asio::awaitable<boost::system::error_code> write_rest(tcp::socket& socket, std::span<asio::const_buffer> buffers,
                                                      asio::cancellation_slot cancel = {});

// Reads what a non-blocking socket has, waiting for it only when there is nothing yet; and
// writes the buffer whole the same way. A read or write queued on the context that
// completes at once still goes round it, and on a context run by several threads that
// wakes another thread for each: the screen bridge, on such a context, moves every message
// through these.
asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_now(tcp::socket& socket,
                                                                            asio::mutable_buffer buffer);
asio::awaitable<boost::system::error_code> write_now(tcp::socket& socket, asio::const_buffer buffer);

// What a look at a connection that reads nothing shows of its peer: nothing to read, bytes
// waiting, or its end (closed or failed), which wins over bytes waiting before it.
enum class PeerState { quiet, sent, gone };
PeerState peer_state(tcp::socket& socket);

}  // namespace corvane::gate::server::wire
