// The projects, screen and keep-awake steps: the folder the phone sees, whether a screen
// server answers, and whether everything that keeps the computer reachable is up.
#include "app_state.hpp"
#include "commands/bodies.hpp"
#include "endpoints.hpp"
#include "ids.hpp"
#include "paths.hpp"
#include "projects.hpp"
#include "screen_probe.hpp"
#include "services.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/stat.h>

namespace corvane::desktop::commands {
namespace {

namespace fs = std::filesystem;

bool is_folder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The probe on a runtime of its own: the body runs on a worker of its own already.
bool screen_answers() {
    boost::asio::io_context runtime(1);
    auto answered =
        boost::asio::co_spawn(runtime, screen_probe::probe(endpoints::kScreenPort), boost::asio::use_future);
    runtime.run();
    return answered.get();
}

// The gate's keep-awake flag; on when the gate cannot be asked, as the gate starts with it.
bool keep_awake_flag(Handle& handle) {
    auto client = gate_client(handle);
    if (!client) return true;
    auto status = gate_client::status(*client);
    return status ? status->keep_awake : true;
}

}  // namespace

Answer projects_candidates(Handle&, const Args&) {
    projects::Scan scan{paths::home_dir().value_or(fs::path{})};
    std::vector<Folder> folders;
    while (auto folder = projects::next_candidate(scan)) folders.push_back(std::move(*folder));
    projects::sort_by_repos(folders);
    auto list = ordered_json::array();
    for (const Folder& folder : folders) list.push_back(to_json(folder));
    return list;
}

Answer projects_choose(Handle& handle, const Args& args) {
    const std::string& path = args.string("path");
    const Folder chosen{path, projects::count_repos(path), false};
    if (!is_folder(path)) return fail("That folder doesn't exist.");
    const State saved = TRY(update_state(handle, [&](State& state) {
        state.projects_dir = path;
        state.add_step(std::string(ids::step::kProjects));
    }));
    // The engine reads its folder when it starts; before the address step it is not there yet.
    if (saved.has_step(ids::step::kAddress)) {
        TRY(handle.app.services.restart(services::unit_labels().engine));
    }
    return to_json(chosen);
}

Answer screen_check(Handle& handle, const Args&) {
    if (!screen_answers()) return false;
    TRY(record_step(handle, ids::step::kScreen));
    return true;
}

Answer screen_skip(Handle& handle, const Args&) {
    TRY(record_step(handle, ids::step::kScreenSkipped));
    return nullptr;
}

Answer awake_status(Handle& handle, const Args&) {
    const services::UnitLabels labels = services::unit_labels();
    const bool keep_awake = keep_awake_flag(handle);
    auto& units = handle.app.services;
    const bool engine = units.is_active(labels.engine);
    const bool connector = units.is_active(labels.connector);
    const bool gate = units.is_active(labels.gate);
    const bool login_item = units.autostart_exists(services::app_label());
    // Keep-awake is a preference, not something that must be up: it has no say in the step.
    if (engine && connector && gate && login_item) {
        TRY(record_step(handle, ids::step::kAwake));
    }
    ordered_json status;
    status["engine"] = engine;
    status["connector"] = connector;
    status["gate"] = gate;
    status["login_item"] = login_item;
    status["keep_awake"] = keep_awake;
    return status;
}

Answer awake_set(Handle& handle, const Args& args) {
    auto client = TRY(gate_client(handle));
    TRY(gate_client::settings(client, args.boolean("on")));
    return nullptr;
}

}  // namespace corvane::desktop::commands
