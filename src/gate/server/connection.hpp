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

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace corvane::gate::server {

// Everything a connection holds while it is served. Nothing sized by a request outlives
// that request: the parser holds its head, the read buffer what has arrived of it.
struct Connection {
    Connection(tcp::socket accepted, SiteRef served, ConnectionPlace held)
        : site(std::move(served)), place(std::move(held)), socket(std::move(accepted)) {
        if (!place.ticket()) return;
        ticket = place.ticket();
        site->connections->attach(*ticket, &socket, &memory.share());
        waiting = place.entered();
    }
    ~Connection() {
        stop_waiting();
        if (ticket) ticket->socket = nullptr;
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Before a wait for (the rest of) a request: a connection that never carried a key is
    // entered among those the gate may end to make room, `sent` telling whether it has
    // sent part of its request. Its place in the order is when it began to wait for it.
    void start_waiting(bool sent) {
        if (memory.carried_key()) return;
        if (!ticket) {
            ticket = std::make_shared<WaitTicket>(socket.get_executor());
            site->connections->attach(*ticket, &socket, &memory.share());
        }
        waiting = WaitingPlace{sent ? Stage::sent_part : Stage::sent_nothing, since};
        site->connections->enter(*waiting, memory.share().held(), ticket);
    }
    // After the wait: false when the connection was chosen to end while it waited.
    bool stop_waiting() {
        if (!waiting) return true;
        const bool kept = site->connections->leave(*waiting);
        waiting.reset();
        return kept;
    }

    SiteRef site;
    ConnectionPlace place;
    // (Declared before what it counts, so that it settles after everything else has gone.)
    ConnectionMemory memory{*site};
    tcp::socket socket;
    ReadBuffer buffer{wire::kHeadLimit};
    std::optional<RequestParser> parser;
    Lookout lookout{socket};
    AnswerBuffers answer_buffers;
    // How the gate ends it to make room, and where it stands among those waiting.
    std::shared_ptr<WaitTicket> ticket;
    std::optional<WaitingPlace> waiting;
    std::uint64_t since = 0;
};

}  // namespace corvane::gate::server
