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

#include <memory>
#include <optional>
#include <utility>

namespace corvane::gate::server {

// Everything a connection holds while it is served. Nothing sized by a request outlives
// that request: the parser holds its head, the read buffer what has arrived of it.
struct Connection final : Endable {
    Connection(tcp::socket accepted, SiteRef served, ConnectionPlace held)
        : site(std::move(served)),
          memory(*site, place, held.outsiders()),
          socket(std::move(accepted)),
          place(std::move(held)) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() = default;

    // It takes up its place: from now on its limit may end it (see ConnectionLimit). False
    // when it was ended before.
    bool take_up() { return place.attach(this, &memory.share()); }
    void end_now() noexcept override { lookout.close_now(); }

    SiteRef site;
    ConnectionMemory memory;
    tcp::socket socket;
    ReadBuffer buffer{wire::kHeadLimit};
    std::optional<RequestParser> parser;
    Lookout lookout{socket};
    AnswerBuffers answer_buffers;
    // Whether it has answered a request: waiting for the next one then loses nothing.
    bool answered = false;
    // How many requests in a row it has served that were sent before the answer ahead of
    // them was out (see wire::kPipelinedAhead).
    std::size_t pipelined = 0;
    // (Declared last, so that it is given back first, while what it counts still stands.)
    ConnectionPlace place;
};

// Makes a connection of an accepted socket, on the thread that will serve it, and takes up
// its place there, so that its limit can end it at once from then on. None when it was
// ended first, or could not be made (told on standard error, as serve_connection tells).
std::unique_ptr<Connection> take_up_connection(tcp::socket socket, SiteRef site, ConnectionPlace place);

// Serves a connection that has taken up its place (see serve_connection).
asio::awaitable<void> serve_taken_up(std::unique_ptr<Connection> connection);

}  // namespace corvane::gate::server
