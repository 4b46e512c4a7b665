// What every terminal verb receives, and how a verb runs to its end.
#pragma once

#include "error.hpp"
#include "parts.hpp"
#include "platform.hpp"
#include "secrets.hpp"
#include "services.hpp"

#include <filesystem>
#include <memory>

namespace corvane::cli {

// Built afresh for every run of a verb, owned by the entry and lent to the verb for the
// whole run. Nothing here touches a file when it is built: the secrets file is read only
// when a verb asks for a secret.
struct CliContext {
    std::filesystem::path data;
    std::unique_ptr<services::ServiceManager> services;  // SystemdServices over the user's folders
    std::unique_ptr<platform::AccountClient> account;  // HttpAccountClient for CORVANE_API or the built-in address
    std::unique_ptr<SecretStore> secrets;  // secrets.json in the data folder
};

// The context for this user: the data folder (refused when the shared fallback folder is
// unsafe to use), the unit and autostart folders, the account service and the secrets file.
Result<CliContext> make_context();

// How a verb ended; the entry turns it into the exit status.
enum class Outcome { success, failure };

constexpr int exit_status(Outcome outcome) noexcept { return outcome == Outcome::success ? 0 : 1; }

}  // namespace corvane::cli
