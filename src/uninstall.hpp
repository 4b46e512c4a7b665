// Takes Corvane off this computer: the service units and the autostart entry, the
// computer's and this device's records at the account service, the secrets, and the data
// folder. Removal never stops half way: every step is tried and each outcome becomes one
// line of text for the person, in the order the steps ran.
#pragma once

#include "error.hpp"
#include "platform.hpp"
#include "secrets.hpp"
#include "services.hpp"
#include "setup_record.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane::uninstall {

// How long removal waits for the services to stop, and how often it asks.
struct StopWait {
    std::chrono::milliseconds limit{10000};
    std::chrono::milliseconds step{200};
};

// A unit or the login item that is still installed, and why.
struct Unremoved {
    std::string item;  // "connector", "helper", "engine" or "login item"
    std::string why;
    bool operator==(const Unremoved&) const = default;
};

// What a removal tried and could not do, beside its lines, so that a front end can tell the
// person what is left without reading the lines back. Each reason is the sentence its line
// ends with; the account's are its errors whole, as their sentences advise what helps while
// the sign-in lasts, and the front end says what is true once it is gone. A step that was
// skipped (no token, no id, no folder) left nothing here.
struct Leftovers {
    std::vector<Unremoved> services;
    std::optional<Error> address;  // the account service still has the computer
    std::optional<Error> sign_in;  // the account service still has this device
    struct Folder {
        std::filesystem::path where;
        std::string why;
        bool operator==(const Folder&) const = default;
    };
    std::optional<Folder> folder;

    bool nothing() const { return services.empty() && !address && !sign_in && !folder; }
    bool operator==(const Leftovers&) const = default;
};

struct Removal {
    std::vector<std::string> lines;  // one for each step, in the order the steps ran
    Leftovers left;
};

// Undoes what address creation set up; `state` is not changed. Blocking.
Removal remove_computer(platform::AccountClient& account, services::ServiceManager& services, SecretStore& secrets,
                        const State& state, const std::filesystem::path& data_dir, StopWait wait = {});

// remove_computer, then signs this device out and deletes the data folder. Blocking.
Removal uninstall_all(platform::AccountClient& account, services::ServiceManager& services, SecretStore& secrets,
                      const State& state, const std::filesystem::path& data_dir, StopWait wait = {});

// Whether `data_dir` may be deleted whole: an absolute path that is not the root, the home
// folder or a folder above it, nor a system or shared base folder, and that looks like
// Corvane's own (only entries Corvane makes, or its state.json or secrets.json). The error
// says why not.
Status deletable_data_dir(const std::filesystem::path& data_dir);

// A removal moves the data folder aside before it deletes it. One that was cut short (the
// program killed meanwhile) left what it had not deleted there: this deletes it, and
// answers the line that says so, or nothing when nothing was left.
std::optional<std::string> finish_cut_short(const std::filesystem::path& data_dir);

// Everything, for the desktop program's `uninstall` argument: the data folder, State, the
// secrets, the account client and the units from the environment; prints each line.
void main();

}  // namespace corvane::uninstall
