/*
 * Builds the context that a verb runs with: the checked data folder first, then the systemd
 * service manager over the user's unit and autostart folders, the account client and the secrets
 * store.
 */
#include "cli/context.hpp"

#include "paths.hpp"

namespace corvane::cli {

Result<CliContext> make_context() {
    auto data = TRY(paths::checked_data_dir());
    CliContext context;
    context.data = std::move(data);
    auto [unit_dir, autostart_dir] = paths::config_dirs();
    context.services = std::make_unique<services::SystemdServices>(std::move(unit_dir), std::move(autostart_dir));
    context.account = std::make_unique<platform::HttpAccountClient>(platform::client_from_env());
    // Reads context.data, so it has to come after the data folder is moved in above.
    context.secrets = std::make_unique<SecretsFile>(context.data / paths::kSecretsFile);
    return context;
}

}  // namespace corvane::cli
