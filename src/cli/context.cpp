#include "cli/context.hpp"

#include "fsutil.hpp"
#include "paths.hpp"

#include <cstdlib>
#include <iostream>

namespace corvane::cli {

Result<CliContext> make_context() {
    auto data = paths::checked_data_dir();
    if (!data) return std::unexpected(data.error());
    CliContext context;
    context.data = std::move(*data);
    auto [unit_dir, autostart_dir] = paths::config_dirs();
    context.services = std::make_unique<services::SystemdServices>(std::move(unit_dir), std::move(autostart_dir));
    context.account = std::make_unique<platform::HttpAccountClient>(platform::client_from_env());
    context.secrets = std::make_unique<SecretsFile>(context.data / "secrets.json");
    return context;
}

parts::Parts parts_manifest() {
    const char* replacement = std::getenv("CORVANE_PARTS_MANIFEST");
    if (replacement == nullptr || *replacement == '\0') return parts::manifest();
    const auto stop = [&](const std::string& why) {
        std::cerr << "CORVANE_PARTS_MANIFEST (" << replacement << "): " << why << '\n' << std::flush;
        std::exit(1);
    };
    const auto document = fsutil::read_file(replacement);
    if (!document) stop(document.error().text());
    auto parts = parts::parse_manifest(*document, parts::platform_key());
    if (!parts) stop(parts.error().text());
    return std::move(*parts);
}

}  // namespace corvane::cli
