// The diagnostics archive: what a person sends the maker when something is wrong, with
// every key and token masked.
#pragma once

#include "error.hpp"
#include "handle.hpp"

#include <filesystem>

namespace corvane::desktop::diagnostics {

// Writes the archive into the desktop folder, opens that folder and tells the person;
// answers the archive's path or the sentence.
Result<std::filesystem::path> save(Handle& handle);

}  // namespace corvane::desktop::diagnostics
