// One connection as its serving holds it, whole: what the reading of its heads, the
// reading of a request's body and its end all take.
#pragma once

#include "gate/server/answer_writer.hpp"
#include "gate/server/charge.hpp"
#include "gate/server/connection_place.hpp"
#include "gate/server/http.hpp"
#include "gate/server/lookout.hpp"
#include "gate/server/request_parser.hpp"
#include "gate/server/site.hpp"
#include "gate/server/wire.hpp"

#include <optional>
#include <utility>

namespace corvane::gate::server {

// Everything a connection holds while it is served. Nothing sized by a request outlives
// that request: the parser holds its head, the read buffer what has arrived of it.
struct Connection {
    Connection(tcp::socket accepted, SiteRef served, ConnectionPlace held)
        : site(std::move(served)), socket(std::move(accepted)), place(std::move(held)) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Its thread takes it up: from now on the limit may end it by shutting its socket.
    // False when it was ended before.
    bool take_up() { return place.attach(&socket, &memory.share()); }

    SiteRef site;
    ConnectionMemory memory{*site, place};
    tcp::socket socket;
    ReadBuffer buffer{wire::kHeadLimit};
    std::optional<RequestParser> parser;
    Lookout lookout{socket};
    AnswerBuffers answer_buffers;
    // Whether it has answered a request: waiting for the next one then loses nothing.
    bool answered = false;
    // (Declared last, so that it is given back first, while what it counts still stands.)
    ConnectionPlace place;
};

}  // namespace corvane::gate::server
