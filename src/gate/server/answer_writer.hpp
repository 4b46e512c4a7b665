// Writing a connection's answers: the head's bytes as they go on the wire, and the body
// after it, whole or streamed as the engine sends it.
#pragma once

#include "gate/server/http.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace corvane::gate::server {

// The head's bytes as written on the wire: status line, header names in lower case, a
// date when there is none, the framing given, and the blank line.
struct Framing {
    enum class Kind { none, length, chunked, until_close } kind = Kind::none;
    std::uint64_t length = 0;
    // Adds "connection: close", or "connection: keep-alive" for an HTTP/1.0 peer.
    bool close = false;
    bool keep_alive_header = false;
};
// Writes the head into `out`, which is cleared first: a connection keeps one string for
// the heads of all its answers.
void serialize_head(const bhttp::response_header<>& head, const Framing& framing, std::string& out);
std::string serialize_head(const bhttp::response_header<>& head, const Framing& framing);

// What a connection writes its answers from, kept between them: the head's bytes, and a
// streamed body's piece (lent to the connection per answer).
struct AnswerBuffers {
    std::string head;
    std::unique_ptr<char[]> chunk;

    // An idle connection gives back what an answer took beyond the usual.
    void settle();
};

struct WriteContext {
    bool head_request = false;
    bool http10 = false;
    bool keep_alive = true;  // the peer wants it and the request was consumed whole
};

// Writes the answer; false when the connection must end after it (a failure, a body
// delimited by closing, or a stream that broke off).
asio::awaitable<bool> write_response(tcp::socket& socket, Response& response, const WriteContext& context,
                                     AnswerBuffers& room);

}  // namespace corvane::gate::server
