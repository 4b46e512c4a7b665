// What the desktop's commands, tray and background tasks need of the window system. The GTK
// shell implements it; tests use a recording stand-in. Every call may come from any thread:
// the shell carries the work to the main thread through its one FIFO queue, so events posted
// by a command reach the page before that command's answer.
#pragma once

#include "error.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>

namespace corvane::desktop {

enum class DialogKind { info, warning, error };

class Shell {
public:
    virtual ~Shell() = default;

    // Runs `work` on the main thread, after everything posted before it.
    virtual void post(std::function<void()> work) = 0;

    // Sends an event to every listener of the page; lost when nobody listens. The payload
    // keeps its members in the order they were added ("part" before "message").
    virtual void emit(std::string event, nlohmann::ordered_json payload) = 0;

    virtual void show_main_window() = 0;
    virtual void hide_main_window() = 0;

    // Shows a message box with one button and returns at once; `closed` runs on the main
    // thread once the box is dismissed, however it was. False when it could not be shown.
    virtual bool message(std::string title, std::string text, DialogKind kind, std::function<void()> closed = {}) = 0;

    // Asks a question with two buttons and waits for the answer: true only for `yes_label`.
    // Nothing when the box could not be shown. Never call it on the main thread.
    virtual std::optional<bool> ask(std::string title, std::string text, DialogKind kind, std::string yes_label,
                                    std::string no_label) = 0;

    // Opens a web address with the desktop's handler; only mailto:, tel:, http: and https:.
    virtual Status open_address(const std::string& address) = 0;

    // Ends the event loop; the process exits with `status`.
    virtual void exit(int status) = 0;
};

}  // namespace corvane::desktop
