// The desktop program's shared record, as far as address creation touches it. The desktop
// builds it once at start and hands it to every window command.
#pragma once

#include "engine.hpp"
#include "paths.hpp"
#include "platform.hpp"
#include "secrets.hpp"
#include "services.hpp"
#include "setup_record.hpp"

#include <filesystem>
#include <mutex>
#include <optional>

namespace corvane::desktop {

struct App {
    std::filesystem::path data;
    platform::AccountClient& account;
    services::ServiceManager& services;
    SecretStore& secrets;
    EngineFactory engines = engine::connect;
    // Held only while State is copied out or put back, never across a run.
    std::mutex state_lock{};
    State state{};
    // The data folder State was read from, under the same lock; none before setup made it.
    // Another folder or none at its path means it was removed (and perhaps made again).
    std::optional<paths::FolderId> folder{};
};

}  // namespace corvane::desktop
