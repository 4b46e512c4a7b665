// The desktop's progress callbacks: each report of a long routine of the core becomes a
// window event, so the page can show the step while the command is still running.
#pragma once

#include "address_setup.hpp"
#include "handle.hpp"
#include "parts.hpp"

#include <nlohmann/json.hpp>

namespace corvane::desktop::commands {

// {"part", "message"}, in that order: the payload of "install-progress".
nlohmann::ordered_json install_progress_payload(const parts::InstallProgress& step);

// Emits "install-progress" for every report of a parts installation. Keeps the handle for
// as long as the callback lives; never fails.
parts::Progress install_progress(Handle& handle);

// Emits "address-progress" with the stage's text, a JSON string, as each stage of address
// creation begins. Keeps the handle for as long as the callback lives; never fails.
address_setup::Progress address_progress(Handle& handle);

}  // namespace corvane::desktop::commands
