// The parsing of the requests that arrive on a phone's or a desktop's connection, apart
// from any socket: it is fed bytes, so that the same code serves connections and can be
// driven byte by byte.
#pragma once

#include "gate/server/http.hpp"
#include "gate/server/offered_keys.hpp"
#include "gate/server/wire.hpp"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/status.hpp>

#include <cstddef>
#include <optional>
#include <string_view>

namespace corvane::gate::server {

// Each field of a head costs memory beyond its bytes; real clients send a few dozen.
inline constexpr int kFieldLimit = 256;
// What a parsed field holds beyond its bytes: the library's record of it (some 60 bytes)
// and the heap's share. A head of many short fields costs several times its size.
inline constexpr std::size_t kFieldCost = 80;

// One request's parser: the head as received, and a body that goes straight into whatever
// memory the reader offers. A field that the head cannot hold, or one field too many, is a
// parse error here, where the library's own parser would throw from deep inside an
// asynchronous read. Fields of a chunked body's trailer are counted but never join the
// head: what follows the body must not change what was asked.
class RequestParser final : public bhttp::basic_parser<true> {
public:
    RequestParser();

    bhttp::request_header<>& head() noexcept { return head_; }

    // Where the next body bytes go; null takes nothing and stops the read.
    void sink(char* data, std::size_t size) noexcept {
        sink_ = data;
        room_ = size;
    }
    std::size_t room() const noexcept { return room_; }

    // The memory the parsed head holds, its `head_bytes` and its fields' records.
    std::size_t head_cost(std::size_t head_bytes) const noexcept {
        return head_bytes + static_cast<std::size_t>(fields_) * kFieldCost;
    }

    // Once the head is parsed (`head_bytes` long): the answer that refuses it before any
    // route sees it, or none when it may be served. A refused request ends its connection.
    std::optional<bhttp::status> refusal(std::size_t head_bytes) const;

    // While the head is still arriving: what it offers as keys so far, from what the parser
    // took (the request line and the first fields) and from what it left in the read
    // buffer (`unparsed`): the lines there that have arrived whole, and the pieces of a
    // request line's target that have ended while the rest of the line is still arriving.
    // The views point into the head and into `unparsed`.
    OfferedKeys keys_so_far(std::string_view unparsed) const;

private:
    using string_view = beast::string_view;
    using error_code = boost::system::error_code;

    void on_request_impl(bhttp::verb method, string_view method_text, string_view target, int version,
                         error_code&) override;
    void on_response_impl(int, string_view, int, error_code& ec) override;
    void on_field_impl(bhttp::field name, string_view name_text, string_view value, error_code& ec) override;
    void on_header_impl(error_code&) override;
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(string_view body, error_code& ec) override;
    void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override;
    void on_finish_impl(error_code&) override {}

    std::size_t take(string_view body, error_code& ec);

    bhttp::request_header<> head_;
    char* sink_ = nullptr;
    std::size_t room_ = 0;
    int fields_ = 0;
    int hosts_ = 0;
    bool transfer_encoding_ = false;
    bool request_line_done_ = false;
    bool head_done_ = false;
};

// What a request offers as a phone's key (views into `head`).
KeySources key_sources_of(const bhttp::request_header<>& head);
// What a request offers as a phone's key and as the control key (views into `head`).
OfferedKeys offered_keys(const bhttp::request_header<>& head);

// The answer to a head the parser gave up on, when it deserves one: 431 for a head that
// is too large or has too many fields. Other malformed requests just end their connection.
std::optional<bhttp::status> parse_failure_answer(const boost::system::error_code& error);

// Blocks for connections' read buffers. An idle connection holds no buffer, so each
// request would take one from the heap and give it back; blocks of the starting room are
// kept instead, a few on each thread.
void* take_read_block(std::size_t size);
void give_back_read_block(void* block, std::size_t size) noexcept;

template <class T>
struct ReadBufferAllocator {
    using value_type = T;
    ReadBufferAllocator() = default;
    template <class U>
    ReadBufferAllocator(const ReadBufferAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(take_read_block(n * sizeof(T))); }
    void deallocate(T* block, std::size_t n) noexcept { give_back_read_block(block, n * sizeof(T)); }
    friend bool operator==(const ReadBufferAllocator&, const ReadBufferAllocator&) noexcept { return true; }
};

// A connection's read buffer.
using ReadBuffer = beast::basic_flat_buffer<ReadBufferAllocator<char>>;

// A connection waiting for its next request keeps no more than the starting room for it:
// one large head must not cost memory for the connection's whole life. Bytes already read
// (the start of the next request) are kept.
void settle_idle_buffer(ReadBuffer& buffer);

}  // namespace corvane::gate::server
