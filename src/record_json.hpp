// Strict reading of the gate's small JSON texts (gate.json, phones.json, the phone's
// pairing request): one value, nothing but white space around it, and no member that
// the reader looks at given twice.
#pragma once

#include "json_util.hpp"

#include <optional>
#include <span>
#include <string_view>

namespace corvane::record_json {

// Parses `text` as one JSON value. A member named in `watched` that occurs twice in one
// object whose members sit at nesting `depth` (1 for the members of a top-level object,
// 2 for those of objects inside a top-level array) makes the text unreadable; other
// repeated members keep their last value, as they are skipped by the readers anyway.
std::optional<json_util::ordered_json> parse(std::string_view text, std::span<const std::string_view> watched,
                                             int depth);

}  // namespace corvane::record_json
