// What a request offers as keys, as views into its head: where a paired phone's key may
// be, and the control key. Whether the gate knows them is the gate's to say.
#pragma once

#include <optional>
#include <string_view>

namespace corvane::gate::server {

// What a request offers as its phone key. The values are the first header of each
// name, as received; the target is the request's URI as received.
struct KeySources {
    std::optional<std::string_view> authorization;
    std::string_view target;
    std::optional<std::string_view> x_corvane_key;
};

// What a request offers as a key: a paired phone's (where `phones::find_key` looks for it)
// and the control key.
struct OfferedKeys {
    KeySources phone;
    std::optional<std::string_view> control;
};

}  // namespace corvane::gate::server
