// The control client: how the desktop program and the command-line program drive a
// running gate through its control API on the loopback interface.
#pragma once

#include "control_api.hpp"
#include "error.hpp"
#include "secrets.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

struct GateClient {
    std::string base;  // "http://127.0.0.1:<port>/__corvane/control"
    std::string key;   // the control-key secret
    // Each request, from connecting to the end of the answer's body.
    std::chrono::milliseconds limit{5000};
};

namespace gate_client {

// No client without a gate port or without a control key.
std::optional<GateClient> new_client(std::optional<std::uint16_t> gate_port, const SecretStore& secrets);

// Sends `method` to the base, "/" and `path`, with the control key and, when given, the
// body as JSON. Answers the 2xx answer's body as JSON (null when empty or unparsable), or
// the sentence for the user.
Result<nlohmann::json> request(const GateClient& client, std::string_view method, std::string_view path,
                               const std::optional<nlohmann::json>& body = std::nullopt);

Result<GateStatus> status(const GateClient& client);
// What became of the pairing code: the one that works now, and whether wrong codes used the
// last one up.
Result<CodeStanding> code_standing(const GateClient& client);
// Sets one of the gate's flags (control_api::kPausedFlag, kSignedOutFlag, kKeepAwakeFlag).
Status set_flag(const GateClient& client, const char* flag, bool value);
// Switches keep-awake on or off.
Status settings(const GateClient& client, bool on);
// The ids of these two go into the path percent-encoded as one segment, so an id from the
// page can neither reach another route nor break the request line; a real id passes as it is.
Status remove_phone(const GateClient& client, std::string_view id);
// Allows or refuses a phone's waiting pairing request.
Status decide_pairing(const GateClient& client, std::string_view id, bool allow);

// The `pending` member for the desktop's page: its name, a colon, then the array.
std::string serialize_pending_field(const std::vector<Pending>& pending);
// The whole status for the desktop's page, members in the order paused, signed_out,
// keep_awake, phones, pending.
std::string serialize_status(const GateStatus& status);

// The owner (user id) of the side that accepted a connection to 127.0.0.1:`gate_port`
// made from the loopback port `client_port`, as one /proc/net/tcp or /proc/net/tcp6 table
// shows it: the row whose local end is the gate's port and whose remote end is the
// client's, both on 127.0.0.1 (or its IPv4-mapped form). None when there is no such row.
std::optional<unsigned> accepting_side_owner(std::string_view table, std::uint16_t gate_port,
                                             std::uint16_t client_port);

// Whether the side that accepted our connection from `client_port` to the gate's port on
// 127.0.0.1 belongs to this user. The control key goes only to a gate of our own: while
// the gate is down another user of this computer could listen on its port to collect the
// key. Looking at the connection made, rather than at who listens, ignores listeners that
// took no part in it and leaves no moment between the look and the connection.
bool connection_is_ours(std::uint16_t gate_port, std::uint16_t client_port);

}  // namespace gate_client
}  // namespace corvane
