// One connection as its serving holds it, whole: what the reading of its heads, the
// reading of a request's body and its end all take.
#pragma once

#include "gate/answer_writer.hpp"
#include "gate/http.hpp"
#include "gate/incoming.hpp"
#include "gate/lookout.hpp"
#include "gate/request_parser.hpp"
#include "gate/server_memory.hpp"
#include "gate/wire.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace corvane::gate::server {

// Everything a connection holds while it is served. Nothing sized by a request outlives
// that request: the parser holds its head, the read buffer what has arrived of it.
struct Connection {
    Connection(tcp::socket accepted, GateRef gate, ConnectionPlace held)
        : state(std::move(gate)), place(std::move(held)), socket(std::move(accepted)) {
        if (!place.ticket()) return;
        ticket = place.ticket();
        state->room->attach(*ticket, &socket, &memory.share());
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
            state->room->attach(*ticket, &socket, &memory.share());
        }
        waiting = WaitingPlace{sent ? Stage::sent_part : Stage::sent_nothing, since};
        state->room->enter(*waiting, memory.share().held(), ticket);
    }
    // After the wait: false when the connection was chosen to end while it waited.
    bool stop_waiting() {
        if (!waiting) return true;
        const bool kept = state->room->leave(*waiting);
        waiting.reset();
        return kept;
    }

    GateRef state;
    ConnectionPlace place;
    // (Declared before what it counts, so that it settles after everything else has gone.)
    ConnectionMemory memory{state};
    tcp::socket socket;
    ReadBuffer buffer{wire::kHeadLimit};
    std::optional<RequestParser> parser;
    Lookout lookout{socket};
    AnswerRoom room;
    // How the gate ends it to make room, and where it stands among those waiting.
    std::shared_ptr<WaitTicket> ticket;
    std::optional<WaitingPlace> waiting;
    std::uint64_t since = 0;
};

}  // namespace corvane::gate::server
