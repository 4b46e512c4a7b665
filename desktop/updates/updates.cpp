#include "updates/updates.hpp"

#include "app_state.hpp"
#include "ids.hpp"
#include "platform.hpp"
#include "services.hpp"
#include "updates/feed.hpp"
#include "updates/install.hpp"
#include "updates/minisign.hpp"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <thread>

namespace corvane::desktop::updates {
namespace {

void show_message(Handle& handle, std::string_view title, std::string text) {
    (void)handle.shell.message(std::string(title), std::move(text), DialogKind::info);
}

// True only when the person pressed the first button.
bool ask_update(Handle& handle, std::string text, std::string_view first_button) {
    return handle.shell
        .ask(std::string(kUpdateTitle), std::move(text), DialogKind::info, std::string(first_button), "Later")
        .value_or(false);
}

std::string download_page() {
    // The account client's own base, so CORVANE_API moves the page as it moves the client.
    return platform::site_url(platform::client_from_env().base()) + "/#download";
}

// Checked, installed and started; answers only when one of those failed.
Error install_and_restart(const Offer& offer, const PublicKey& key, std::string_view running_version,
                          const Restart& restart) {
    const auto target = appimage_target();
    if (!target) return target.error();
    if (auto installed = install(offer, key, *target, running_version); !installed) return installed.error();
    return restart(*target);
}

}  // namespace

void check_for_updates(Handle& handle, bool manual, const Settings& settings, const Restart& restart) {
    // An updater without a usable key could never install anything: it offers nothing.
    const auto key = parse_public_key(settings.pubkey);
    const auto answer = key ? ask_feed(settings) : std::unexpected(key.error());
    // A check ends in a dialog or in silence: an automatic one that can't reach the feed
    // says nothing, not even to the log, and tries again tomorrow.
    if (!answer) {
        if (manual) show_message(handle, kCheckTitle, "Couldn't check for updates: " + answer.error().text());
        return;
    }
    if (!answer->has_value()) {
        if (manual) show_message(handle, kCheckTitle, std::string(kUpToDate));
        return;
    }
    const Offer& offer = **answer;
    if (std::getenv("APPIMAGE") != nullptr) {
        const std::string text =
            "Version " + offer.version + " is ready. Corvane restarts to finish; your services keep running.";
        if (!ask_update(handle, text, "Restart")) return;
        const Error failed = install_and_restart(offer, *key, settings.version, restart);
        show_message(handle, kFailedTitle, "Couldn't install the update: " + failed.text());
        return;
    }
    const std::string text = "Version " + offer.version +
                             " is ready. Download it from the Corvane website and install it over this one; your "
                             "services keep running.";
    // A page that cannot be opened is not reported: the person was told where to look.
    if (ask_update(handle, text, "Download")) (void)handle.shell.open_address(download_page());
}

void check_for_updates(Handle& handle, bool manual) { check_for_updates(handle, manual, configured(), restart); }

void update_loop(const Sleep& sleep, const Check& check) {
    sleep(kFirstCheck);
    for (;;) {
        try {
            check();
        } catch (...) {
            // A check that broke off is tried again tomorrow: the loop is the only thing
            // that would ever notice a newer version on its own. The desktop's output
            // tells a developer why it broke off.
            report_swallowed("The update check stopped", std::current_exception());
        }
        // Counted from the end of the check: a dialog left open delays the next one.
        sleep(kBetweenChecks);
    }
}

void update_loop(Handle& handle) {
    update_loop([](std::chrono::seconds wait) { std::this_thread::sleep_for(wait); },
                [&handle] { check_for_updates(handle, false); });
}

void update_parts(Handle& handle, const parts::Parts& entry) {
    const State state = state_copy(handle);
    // Before setup has installed the parts, nothing is refreshed.
    if (!state.has_step(ids::step::kInstall)) return;
    if (parts::outdated(parts::installed_versions(handle.app.data), entry).empty()) return;
    // The refresh reports nothing: its progress goes nowhere and its failure only marks the
    // parts as needing attention, which the tray shows.
    if (!parts::install(handle.app.data, entry, [](const parts::InstallProgress&) {})) {
        handle.parts_ready.store(false);
        return;
    }
    if (!state.computer_id) return;
    const services::UnitLabels labels = services::unit_labels();
    // Each restart is tried whatever became of the one before it.
    for (const std::string* label : {&labels.engine, &labels.gate, &labels.connector}) {
        (void)handle.app.services.restart(*label);
    }
}

void update_parts(Handle& handle) { update_parts(handle, parts::manifest()); }

}  // namespace corvane::desktop::updates
