// The gate service: the loopback HTTP/WebSocket server that admits only paired phones.
#pragma once

#include "error.hpp"
#include "gate/server/http.hpp"

#include <filesystem>

namespace corvane::gate {

// Runs the gate for the data folder on a multi-threaded runtime until it stops; answers
// the error that ended it (the gate never ends without one).
Status run(const std::filesystem::path& data_dir);

// Reads the records and secrets, binds the listener, builds the shared state, starts
// keep-awake and serves until accepting fails; answers why it ended.
asio::awaitable<Error> serve(std::filesystem::path data_dir);

}  // namespace corvane::gate
