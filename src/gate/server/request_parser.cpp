/*
 * Feeds bytes to a Beast parser subclass that copies the request line and fields into its own head
 * and copies body bytes into memory the reader lends, stopping at the field limits with a parse
 * error. Once the head is complete, `refusal` checks its whole size, its transfer coding and its
 * Host fields. While the head is still arriving, `keys_so_far` combines the fields already parsed
 * with a scan of the raw bytes the parser has not yet taken. A per-thread cache of read blocks of
 * the starting size backs `ReadBuffer`, and `settle_idle_buffer` brings a grown buffer back to
 * that size.
 */
#include "gate/server/request_parser.hpp"

#include "bytes.hpp"
#include "endpoints.hpp"

#include <boost/asio/buffer.hpp>

#include <array>
#include <cstring>
#include <limits>
#include <new>

namespace corvane::gate::server {

RequestParser::RequestParser() {
    // The exact limit of the whole head is checked once it is complete (the library's
    // counts the fields only); this one stops a head that can never fit early.
    header_limit(static_cast<std::uint32_t>(wire::kHeadLimit));
    // No body limit in the library: a body is bounded only by the room each `sink` call offers.
    body_limit(boost::none);
}

void RequestParser::on_request_impl(bhttp::verb method, string_view method_text, string_view target, int version,
                                    error_code&) {
    // A verb the library does not know keeps its text as sent.
    if (method == bhttp::verb::unknown) {
        head_.method_string(method_text);
    } else {
        head_.method(method);
    }
    head_.target(target);
    head_.version(static_cast<unsigned>(version));
    request_line_done_ = true;
}

void RequestParser::on_response_impl(int, string_view, int, error_code& ec) { ec = bhttp::error::bad_method; }

void RequestParser::on_field_impl(bhttp::field name, string_view name_text, string_view value, error_code& ec) {
    // Names or values over 65533 bytes, or a 257th field, fail as `header_limit`.
    constexpr std::size_t kMost = std::numeric_limits<std::uint16_t>::max() - 2;
    if (++fields_ > kFieldLimit || name_text.size() > kMost || value.size() > kMost) {
        ec = bhttp::error::header_limit;
        return;
    }
    // Trailer fields reach this point only after the count above, so they still count toward the
    // limit but never touch the head, the Host count or the transfer-coding flag.
    if (head_done_) return;
    if (name == bhttp::field::host) ++hosts_;
    if (name == bhttp::field::transfer_encoding) transfer_encoding_ = true;
    head_.insert(name, name_text, value);
}

void RequestParser::on_header_impl(error_code&) { head_done_ = true; }

// With room 10 and a 25-byte piece, 10 bytes are copied, room drops to 0 and `need_buffer` makes
// the parser return, leaving the other 15 bytes unconsumed until more room is offered.
std::size_t RequestParser::take(string_view body, error_code& ec) {
    if (!sink_) {
        ec = bhttp::error::need_buffer;
        return 0;
    }
    const std::size_t n = std::min(room_, body.size());
    std::memcpy(sink_, body.data(), n);
    sink_ += n;
    room_ -= n;
    if (n < body.size()) ec = bhttp::error::need_buffer;
    return n;
}

std::size_t RequestParser::on_body_impl(string_view body, error_code& ec) { return take(body, ec); }

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) {
    return take(body, ec);
}

std::optional<bhttp::status> RequestParser::refusal(std::size_t head_bytes) const {
    if (head_bytes > wire::kHeadLimit) return bhttp::status::request_header_fields_too_large;
    // A coding after chunked leaves the body's end unknown: read as it stands, the body
    // would be taken for the next request.
    if (transfer_encoding_ && !chunked()) return bhttp::status::bad_request;
    // Which site a request is for must be plain: exactly one host in HTTP/1.1, at most one
    // before.
    if (hosts_ > 1 || (hosts_ == 0 && head_.version() >= 11)) return bhttp::status::bad_request;
    return std::nullopt;
}

std::optional<bhttp::status> parse_failure_answer(const boost::system::error_code& error) {
    // `buffer_overflow` is what the read reports when the head outgrows the buffer's maximum size.
    if (error == bhttp::error::header_limit || error == bhttp::error::buffer_overflow) {
        return bhttp::status::request_header_fields_too_large;
    }
    return std::nullopt;
}

namespace {

template <typename Name>
std::optional<std::string_view> first_value(const bhttp::request_header<>& head, Name name) {
    // Only the first field of a name is looked at; the value is a view into `head`.
    const auto it = head.find(name);
    if (it == head.end()) return std::nullopt;
    return it->value();
}

}  // namespace

KeySources key_sources_of(const bhttp::request_header<>& head) {
    KeySources sources;
    sources.authorization = first_value(head, bhttp::field::authorization);
    sources.target = head.target();
    sources.x_corvane_key = first_value(head, endpoints::kPhoneKeyHeader);
    return sources;
}

OfferedKeys offered_keys(const bhttp::request_header<>& head) {
    return {key_sources_of(head), first_value(head, endpoints::kControlKeyHeader)};
}

OfferedKeys RequestParser::keys_so_far(std::string_view unparsed) const {
    OfferedKeys keys = offered_keys(head_);
    // Before the parser has taken the request line, its target is cut from the raw bytes: "GET
    // /a?k=1&x HTTP/1.1" gives "/a?k=1&x", while an unfinished "GET /a?k=1&xy" gives "/a?k=1".
    if (!request_line_done_) {
        const auto end = unparsed.find("\r\n");
        const std::string_view request_line = unparsed.substr(0, end);
        if (const auto method_end = request_line.find(' '); method_end != std::string_view::npos) {
            const std::string_view rest = request_line.substr(method_end + 1);
            if (const auto target_end = rest.find(' '); target_end != std::string_view::npos) {
                keys.phone.target = rest.substr(0, target_end);
            } else if (const auto piece_end = rest.rfind('&'); piece_end != std::string_view::npos) {
                // A target still arriving: a piece followed by the next one has ended, and
                // a key there is whole, however long the rest of the line grows.
                keys.phone.target = rest.substr(0, piece_end);
            }
        }
        // Without a whole request line, no header line can follow it.
        if (end == std::string_view::npos) return keys;
        unparsed.remove_prefix(end + 2);
    }
    for (;;) {
        const auto end = unparsed.find("\r\n");
        // Stops at a line still arriving or at the empty line that ends the head.
        if (end == std::string_view::npos || end == 0) return keys;
        const std::string_view line = unparsed.substr(0, end);
        unparsed.remove_prefix(end + 2);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = ascii::trim_blanks(line.substr(colon + 1));
        auto& phone = keys.phone;
        // The first field of each name wins, as in `first_value`, compared case-insensitively.
        if (!phone.authorization && ascii::iequals(name, "authorization")) phone.authorization = value;
        if (!phone.x_corvane_key && ascii::iequals(name, endpoints::kPhoneKeyHeader)) phone.x_corvane_key = value;
        if (!keys.control && ascii::iequals(name, endpoints::kControlKeyHeader)) keys.control = value;
    }
}

namespace {

// The spare read blocks of one thread, freed with the thread.
struct SpareReadBlocks {
    static constexpr std::size_t kKept = 16;
    std::array<void*, kKept> blocks{};
    std::size_t count = 0;

    SpareReadBlocks() = default;
    SpareReadBlocks(const SpareReadBlocks&) = delete;
    SpareReadBlocks& operator=(const SpareReadBlocks&) = delete;
    ~SpareReadBlocks() {
        for (std::size_t i = 0; i < count; ++i) ::operator delete(blocks[i]);
    }
};

// One cache for each thread, so taking and giving back need no lock.
thread_local SpareReadBlocks spare_read_blocks;

}  // namespace

void* take_read_block(std::size_t size) {
    auto& spares = spare_read_blocks;
    // Only blocks of exactly the starting size are reused; any other size goes to the heap.
    if (size == wire::kHeadBufferStart && spares.count > 0) return spares.blocks[--spares.count];
    return ::operator new(size);
}

void give_back_read_block(void* block, std::size_t size) noexcept {
    auto& spares = spare_read_blocks;
    // Once 16 blocks are kept, further ones are freed.
    if (size == wire::kHeadBufferStart && spares.count < SpareReadBlocks::kKept) {
        spares.blocks[spares.count++] = block;
        return;
    }
    ::operator delete(block);
}

void settle_idle_buffer(ReadBuffer& buffer) {
    // Leaves alone a buffer already within the starting room, or one holding more bytes than that
    // room could take.
    if (buffer.capacity() <= wire::kHeadBufferStart || buffer.size() > wire::kHeadBufferStart) return;
    // The new buffer keeps the old maximum size and receives a copy of the buffered bytes before
    // replacing it.
    ReadBuffer settled(buffer.max_size());
    settled.reserve(wire::kHeadBufferStart);
    settled.commit(asio::buffer_copy(settled.prepare(buffer.size()), buffer.data()));
    buffer = std::move(settled);
}

}  // namespace corvane::gate::server
