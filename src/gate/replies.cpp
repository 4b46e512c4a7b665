/*
 * Builds the gate's common HTTP answers. Every JSON answer goes through json_text_reply, which
 * sets the status, the JSON content type and the body. The error answers build ordered JSON so
 * that "error" always comes before "message", and refusal_reply adds a header on top of
 * error_reply.
 */
#include "gate/replies.hpp"

#include "endpoints.hpp"
#include "unix_time.hpp"

namespace corvane::gate::replies {

// The body is moved in unchanged and never checked as JSON, so callers must pass text that is
// already valid.
server::Response json_text_reply(bhttp::status status, std::string body) {
    server::Response response;
    response.head.result(status);
    response.head.set(bhttp::field::content_type, "application/json");
    response.body = std::move(body);
    return response;
}

server::Response json_reply(bhttp::status status, const json_util::json& value) {
    return json_text_reply(status, json_util::dump_compact(value));
}

server::Response json_reply(bhttp::status status, const json_util::ordered_json& value) {
    return json_text_reply(status, json_util::dump_compact(value));
}

// Example: code "blocked" gives the body {"error":"blocked"}.
server::Response error_reply(bhttp::status status, std::string_view code) {
    return json_reply(status, json_util::ordered_json{{"error", code}});
}

server::Response error_reply(bhttp::status status, std::string_view code, std::string_view message) {
    return json_reply(status, json_util::ordered_json{{"error", code}, {"message", message}});
}

server::Response save_failure(std::string_view text) {
    return error_reply(bhttp::status::internal_server_error, "save", text);
}

server::Response refusal_reply(bhttp::status status, std::string_view code) {
    server::Response response = error_reply(status, code);
    // The header repeats the body's code, so a client can read the reason without parsing JSON.
    response.head.set(endpoints::kComputerHeader, code);
    return response;
}

// Only the status is set; the body stays as the Response default leaves it.
server::Response no_content() {
    server::Response response;
    response.head.result(bhttp::status::no_content);
    return response;
}

std::uint64_t unix_now() noexcept { return unix_seconds(); }

}  // namespace corvane::gate::replies
