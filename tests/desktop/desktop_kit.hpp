// The desktop suites' kit: a recording stand-in for the window system and an application
// handle over a private data folder, so commands run through the real command table
// without a display.
#pragma once

#include "app_state.hpp"
#include "commands/table.hpp"
#include "handle.hpp"
#include "platform.hpp"
#include "secrets.hpp"
#include "services.hpp"
#include "testkit.hpp"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace corvane::desktop::testing {

// Records what the commands ask of the window system. Work posted to the "main thread"
// runs at once on the caller's thread; dialogs answer as scripted.
class RecordingShell final : public Shell {
public:
    struct Event {
        std::string name;
        nlohmann::ordered_json payload;
    };
    struct Dialog {
        std::string title;
        std::string text;
        DialogKind kind;
        std::string yes_label;  // questions only
        std::string no_label;
    };

    void post(std::function<void()> work) override { work(); }

    void emit(std::string event, nlohmann::ordered_json payload) override {
        std::lock_guard lock(mutex_);
        events_.push_back({std::move(event), std::move(payload)});
    }
    void show_main_window() override { shows += 1; }
    void hide_main_window() override { hides += 1; }

    bool message(std::string title, std::string text, DialogKind kind, std::function<void()> closed) override {
        {
            std::lock_guard lock(mutex_);
            dialogs_.push_back({std::move(title), std::move(text), kind, {}, {}});
        }
        if (closed && close_messages) closed();
        return true;
    }
    std::optional<bool> ask(std::string title, std::string text, DialogKind kind, std::string yes_label,
                            std::string no_label) override {
        std::lock_guard lock(mutex_);
        dialogs_.push_back({std::move(title), std::move(text), kind, std::move(yes_label), std::move(no_label)});
        return answer;
    }
    Status open_address(const std::string& address) override {
        std::lock_guard lock(mutex_);
        opened_.push_back(address);
        if (refuse_open) return fail(*refuse_open);
        return {};
    }
    void exit(int status) override { exit_status = status; }

    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<Dialog> dialogs() const {
        std::lock_guard lock(mutex_);
        return dialogs_;
    }
    std::vector<std::string> opened() const {
        std::lock_guard lock(mutex_);
        return opened_;
    }

    // Scripted behaviour.
    std::optional<bool> answer = true;
    std::optional<std::string> refuse_open;
    bool close_messages = true;

    std::atomic<int> shows{0};
    std::atomic<int> hides{0};
    std::atomic<int> exit_status{-1};

private:
    mutable std::mutex mutex_;
    std::vector<Event> events_;
    std::vector<Dialog> dialogs_;
    std::vector<std::string> opened_;
};

// Runs a command by name through the real table, as the page would call it.
inline commands::Answer run_command(Handle& handle, std::string_view name,
                                    const nlohmann::json& arguments = nlohmann::json::object()) {
    const commands::Command* command = commands::find(name);
    if (command == nullptr) return fail("unknown command " + std::string(name));
    return commands::run(handle, *command, arguments);
}

// An application handle over a fresh data folder: the real secrets file, the real systemd
// service manager (pointed at private folders) and the real account client at `api`.
class TestDesktop {
public:
    explicit TestDesktop(std::string api = "http://127.0.0.1:9/api")
        : secrets(dir / "data" / "secrets.json"),
          account(api),
          services(dir / "config" / "systemd" / "user", dir / "config" / "autostart"),
          app{dir / "data", account, services, secrets},
          handle{app, shell} {
        // A computer whose setup made the data folder: the program reads its record at start.
        std::filesystem::create_directories(dir / "data");
        load_state(app);
    }

    // Runs a command by name through the real table, as the page would call it.
    commands::Answer call(std::string_view name, const nlohmann::json& arguments = nlohmann::json::object()) {
        return run_command(handle, name, arguments);
    }

    testkit::TempDir dir;
    SecretsFile secrets;
    platform::HttpAccountClient account;
    services::SystemdServices services;
    App app;
    RecordingShell shell;
    Handle handle;
};

}  // namespace corvane::desktop::testing
