// The head of a request as it goes to the engine, apart from any socket: the target
// rewritten with the engine's token, the fields that stay behind, the engine's address.
#pragma once

#include "gate/server/http.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::gate {

// Whether a phone's request asks for an upgrade (a WebSocket): it carries an upgrade field.
bool asks_upgrade(const bhttp::request_header<>& phone_request);

// The query rewriting of forwarded targets, apart for testing: the path as it came ("/"
// when empty), every query piece whose name, form-decoded, is `token` (the rule by which
// the phone's key is found) replaced by "token=" and the form-encoded engine token, every
// other piece (empty ones too) byte for byte.
std::string engine_target(std::string_view phone_target, std::string_view engine_token);

// The engine's base address taken apart: "http://host:port" and an optional path that
// every target is put under.
struct EngineBase {
    std::string host;
    std::string port;
    std::string path;  // no trailing "/"; empty for a bare address
};
// The error is the description of what does not parse.
Result<EngineBase> parse_engine_base(std::string_view base);

// Writes into `out` (reused from request to request) the head that goes to the engine for
// a phone's request, in one pass over the phone's head: the phone's headers without its
// key (authorization, x-corvane-key), without the fields of one hop (connection and the
// fields it names, keep-alive, proxy-connection, te, trailer, upgrade) and without the
// framing and expectation that the gate settles itself for this hop (transfer-encoding,
// content-length, expect), and with the phone's key taken out of its referer (by the rule
// of engine_target); an upgrade request (`upgrade`, see asks_upgrade) keeps its
// upgrade field and gets "connection: upgrade"; a request without a host gets the engine's; then the engine's
// bearer token and the length of `body_size` bytes, when there are any. The error is the
// description of a target or token that cannot be sent.
Status engine_request(const bhttp::request_header<>& phone_request, bool upgrade, const EngineBase& base,
                      std::size_t body_size, std::string_view engine_token, std::string& out);

}  // namespace corvane::gate
