#include "gate/server/body.hpp"

#include "gate/server/wire.hpp"

#include "bytes.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>

namespace corvane::gate::server {
namespace {

constexpr std::string_view kNoRoom = "The gate has no room for the request's body.";

}  // namespace

asio::awaitable<Result<std::string>> ConnectionRequest::read_body(std::size_t limit) {
    std::string out;
    if (parser_.is_done()) co_return out;
    const auto declared = parser_.content_length();
    if (declared && *declared > limit) co_return fail(body_too_large());
    // A client waiting to be told to send its body is told once what the wait holds is
    // charged: an empty read buffer is let go first.
    if (buffer_.size() == 0) buffer_.shrink_to_fit();
    if (!hold(&out)) co_return ended(BodyEnd::no_room, kNoRoom);
    if (!(co_await send_continue())) co_return ended(BodyEnd::peer_gone, "The connection failed.");
    const auto end = co_await consume_body(&out, limit);
    if (end == BodyEnd::no_room) co_return ended(end, kNoRoom);
    if (end != BodyEnd::none) co_return ended(end, "The request's body could not be read.");
    if (out.size() > limit) co_return fail(body_too_large());
    // The body stays charged while the route holds it, until the connection settles.
    if (!hold(&out)) co_return ended(BodyEnd::no_room, kNoRoom);
    co_return out;
}

void ConnectionRequest::key_known(std::string_view holder) { memory_.key_known(holder); }

bool ConnectionRequest::peer_gone() const { return wire::peer_state(socket_) == wire::PeerState::gone; }

asio::awaitable<bool> ConnectionRequest::drain() {
    if (parser_.is_done()) co_return true;
    const auto remaining = parser_.content_length_remaining();
    if (!remaining || *remaining > kDrainLimit) co_return false;
    co_return co_await consume_body(nullptr, kDrainLimit) == BodyEnd::none;
}

bool ConnectionRequest::reusable() const {
    if (body_end_ != BodyEnd::none || lookout_.ended()) return false;
    if (parser_.is_done()) return true;
    const auto remaining = parser_.content_length_remaining();
    return remaining && *remaining <= kDrainLimit;
}

std::unexpected<Error> ConnectionRequest::ended(BodyEnd end, std::string_view why) {
    body_end_ = end;
    // A body with no room is too large for the gate as it stands: a route that answers
    // such bodies on its own tells it from a body that could not be read.
    return fail(Error(std::string(why), end == BodyEnd::no_room ? ErrorKind::too_large : ErrorKind::failed));
}

asio::awaitable<BodyEnd> ConnectionRequest::consume_body(std::string* out, std::size_t limit) {
    // The buffer keeps its starting room while the body is read, or what it holds
    // already when that is more; the head's limit is back once the body is done.
    buffer_.max_size(std::max(wire::kHeadBufferStart, buffer_.size()));
    struct HeadRoomBack {
        ReadBuffer& buffer;
        ~HeadRoomBack() { buffer.max_size(wire::kHeadLimit); }
    } head_room_back{buffer_};
    parser_.eager(true);
    while (!parser_.is_done()) {
        if (buffer_.size() > 0) {
            const auto ec = take_buffered(out, limit);
            if (out && out->size() > limit) co_return BodyEnd::none;
            if (!ec) continue;
            if (ec != bhttp::error::need_more) co_return BodyEnd::malformed;
            // A line that fills the whole buffer without its end never fits.
            if (buffer_.size() >= buffer_.max_size()) co_return BodyEnd::malformed;
        }
        if (const auto end = co_await read_more(out); end != BodyEnd::none) co_return end;
    }
    co_return BodyEnd::none;
}

boost::system::error_code ConnectionRequest::take_buffered(std::string* out, std::size_t limit) {
    boost::system::error_code ec;
    if (!out) {
        const auto dropped = wire::dropped_bytes_room();
        parser_.sink(dropped.data(), dropped.size());
        buffer_.consume(parser_.put(buffer_.data(), ec));
    } else {
        // The body's bytes among those buffered are never more than the buffer holds.
        const std::size_t before = out->size();
        const std::size_t room = std::min(buffer_.size(), limit + 1 - before);
        out->resize(before + room);
        parser_.sink(out->data() + before, room);
        buffer_.consume(parser_.put(buffer_.data(), ec));
        out->resize(before + room - parser_.room());
    }
    parser_.sink(nullptr, 0);
    if (ec == bhttp::error::need_buffer) ec = {};
    return ec;
}

asio::awaitable<BodyEnd> ConnectionRequest::read_more(const std::string* out) {
    for (;;) {
        const std::size_t room = buffer_.max_size() - buffer_.size();
        boost::system::error_code ec;
        const std::size_t n = socket_.read_some(buffer_.prepare(room), ec);
        buffer_.commit(n);
        if (!wire::would_block(ec)) co_return ec || n == 0 ? BodyEnd::peer_gone : BodyEnd::none;
        // The wait holds only the bytes of an unfinished line, or nothing.
        if (buffer_.capacity() > buffer_.size()) buffer_.shrink_to_fit();
        if (!memory_.hold(holding(out))) co_return BodyEnd::no_room;
        auto [waited] = co_await socket_.async_wait(tcp::socket::wait_read, kUseTuple);
        if (waited) co_return BodyEnd::peer_gone;
    }
}

bool ConnectionRequest::hold(const std::string* out) {
    if (memory_.hold_as_is(holding(out))) return true;
    // The read buffer's empty room goes first: a small body then fits in what the
    // connection holds of its own. Only then are others ended to make room.
    if (buffer_.capacity() > buffer_.size()) buffer_.shrink_to_fit();
    return memory_.hold(holding(out));
}

Holding ConnectionRequest::holding(const std::string* out) const {
    return {buffer_.capacity(), head_cost_, out ? out->capacity() : 0};
}

asio::awaitable<bool> ConnectionRequest::send_continue() {
    if (continued_) co_return true;
    continued_ = true;
    const auto expect = head().find(bhttp::field::expect);
    if (expect == head().end() || !ascii::iequals(expect->value(), "100-continue") || head().version() < 11) {
        co_return true;
    }
    static constexpr std::string_view kLine = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(kLine), kUseTuple);
    co_return !ec;
}

}  // namespace corvane::gate::server
