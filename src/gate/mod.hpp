// The gate service: the loopback HTTP/WebSocket server that admits only paired phones.
#pragma once

#include "error.hpp"

#include <filesystem>

namespace corvane::gate {

// Runs the gate for the data folder until it stops; answers the error that ended it.
Status run(const std::filesystem::path& data_dir);

}  // namespace corvane::gate
