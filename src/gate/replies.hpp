// The answers that every part of the gate builds the same way, and the clock they stamp.
#pragma once

#include "gate/server/http.hpp"
#include "json_util.hpp"

#include <boost/beast/http/status.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::gate::replies {

// Compact JSON with content-type application/json.
server::Response json_reply(bhttp::status status, const json_util::json& value);
server::Response json_reply(bhttp::status status, const json_util::ordered_json& value);
// JSON text written as it stands, for answers whose bytes never change.
server::Response json_text_reply(bhttp::status status, std::string body);
// {"error":<code>}: every refusal of the gate names its reason this way.
server::Response error_reply(bhttp::status status, std::string_view code);
// {"error":<code>,"message":<sentence>}: a failure whose own words the caller may show.
server::Response error_reply(bhttp::status status, std::string_view code, std::string_view message);
// {"error":"save","message":<the write's error>}: a record that could not be written.
server::Response save_failure(std::string_view text);
// {"error":<code>} with the code in the x-corvane-computer header as well.
server::Response refusal_reply(bhttp::status status, std::string_view code);
server::Response no_content();
// Seconds since 1970 (0 for a clock set before).
std::uint64_t unix_now() noexcept;

}  // namespace corvane::gate::replies
