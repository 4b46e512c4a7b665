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

#include <optional>
#include <utility>

namespace corvane::gate::server {

// Everything a connection holds while it is served. Nothing sized by a request outlives
// that request: the parser holds its head, the read buffer what has arrived of it.
struct Connection {
    Connection(tcp::socket accepted, GateRef gate) : state(std::move(gate)), socket(std::move(accepted)) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    GateRef state;
    // (Declared before what it counts, so that it settles after everything else has gone.)
    ConnectionMemory memory{state};
    tcp::socket socket;
    ReadBuffer buffer{wire::kHeadLimit};
    std::optional<RequestParser> parser;
    Lookout lookout{socket};
    AnswerRoom room;
};

}  // namespace corvane::gate::server
