// The Shell over GTK and WebKitGTK. Every call may come from any thread: GTK work is carried
// to the main thread through one FIFO queue, drained by one GLib source, so a command's
// events reach the page before its reply, which travels the same queue.
#pragma once

#include "page_revival.hpp"
#include "window_system.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace corvane::desktop::shell {

class GtkShell final : public Shell {
public:
    explicit GtkShell(GApplication* application) : application_(application) {}

    void post(std::function<void()> work) override;
    void emit(std::string event, nlohmann::ordered_json payload) override;
    void show_main_window() override;
    void hide_main_window() override;
    bool message(std::string title, std::string text, DialogKind kind, std::function<void()> closed = {}) override;
    std::optional<bool> ask(std::string title, std::string text, DialogKind kind, std::string yes_label,
                            std::string no_label) override;
    Status open_address(const std::string& address) override;
    void exit(int status) override;

    // Main thread only.
    void attach(GtkWindow* window, WebKitWebView* view);
    // Loads the page at `address` into the view, and again whenever its process ends, until
    // it keeps ending right after loading (then the window says so, and showing it again
    // tries once more).
    void load_page(std::string address);
    GtkWindow* window() const { return window_; }
    WebKitWebView* view() const { return view_; }
    int status() const { return status_; }

    // The button a question opens with the keyboard focus on: the one Enter presses.
    enum class Focus { yes, no };

    // A two-button question on the main thread; `answered` gets true only for `yes_label`,
    // false for the other button or a dismissed box.
    void ask_async(const std::string& title, const std::string& text, DialogKind kind, const std::string& yes_label,
                   const std::string& no_label, Focus focus, std::function<void(bool)> answered);

    // The folder picker on the main thread; `chosen` gets the folder, or nothing when cancelled.
    void pick_folder_async(const std::string& title, std::function<void(std::optional<std::string>)> chosen);

private:
    static gboolean drain(gpointer self);
    static void on_page_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self);
    void load_page_now();

    GApplication* application_;
    std::mutex queue_mutex_;
    std::deque<std::function<void()>> queue_;
    bool scheduled_ = false;

    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::string page_address_;
    page_revival::Revival revival_;
    int status_ = 0;
};

}  // namespace corvane::desktop::shell
