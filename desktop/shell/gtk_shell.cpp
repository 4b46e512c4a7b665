/*
 * Runs the window system on GTK and WebKit: a call from any thread is queued by post and run in
 * order on the main loop, where all widget and web-view work happens. attach routes the web view's
 * process-ended signal into the Revival, and the address kept by load_page is reused for reloads
 * and for retries from show_main_window. Dialogs hand back their answer through on_response. ask
 * and open_address block a worker thread on a promise that the main thread fulfils; on the main
 * thread itself, ask refuses and open_address runs at once.
 */
#include "shell/gtk_shell.hpp"

#include "dispatch.hpp"

#include <future>
#include <iostream>
#include <memory>
#include <utility>

namespace corvane::desktop::shell {
namespace {

// The main thread is the one that owns GLib's default context, where GTK runs.
bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()) != FALSE; }

GtkMessageType message_type(DialogKind kind) {
    switch (kind) {
        case DialogKind::warning: return GTK_MESSAGE_WARNING;
        case DialogKind::error: return GTK_MESSAGE_ERROR;
        case DialogKind::info: break;
    }
    return GTK_MESSAGE_INFO;
}

// A box over the window while it is on screen; on its own when the window is hidden, so a
// message from the tray is not tied to an invisible parent.
GtkWidget* new_dialog(GtkWindow* window, const std::string& title, const std::string& text, DialogKind kind) {
    GtkWindow* parent = window != nullptr && gtk_widget_get_visible(GTK_WIDGET(window)) ? window : nullptr;
    // Destroy-with-parent applies only when there is a parent; a box without one lasts until its
    // response handler destroys it.
    const auto flags = parent != nullptr ? GTK_DIALOG_DESTROY_WITH_PARENT : GtkDialogFlags{};
    // The text goes through "%s", so a % in it is shown as written and not read as a format.
    GtkWidget* dialog = gtk_message_dialog_new(parent, flags, message_type(kind), GTK_BUTTONS_NONE, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    return dialog;
}

// Runs `respond` with a dialog's answer (GtkDialog and GtkNativeDialog alike); the
// connection owns it and frees it with itself.
void on_response(gpointer dialog, std::function<void(gint)> respond) {
    using Respond = std::function<void(gint)>;
    // The unary + turns the closure into the plain function pointer GCallback needs; the destroy
    // notify deletes the heap copy of respond when the handler is disconnected.
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](gpointer, gint response, gpointer data) { (*static_cast<Respond*>(data))(response); }),
        new Respond(std::move(respond)), [](gpointer data, GClosure*) { delete static_cast<Respond*>(data); },
        GConnectFlags{});
}

}  // namespace

void GtkShell::post(std::function<void()> work) {
    std::lock_guard lock(queue_mutex_);
    queue_.push_back(std::move(work));
    // An idle source is added only when none is pending, so a burst of posts from any thread is
    // run by one drain, in posting order.
    if (!scheduled_) {
        scheduled_ = true;
        g_idle_add_full(G_PRIORITY_DEFAULT, &GtkShell::drain, this, nullptr);
    }
}

gboolean GtkShell::drain(gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard lock(shell->queue_mutex_);
            if (shell->queue_.empty()) {
                // scheduled_ is cleared under the same lock as the empty check, so a post arriving
                // just after it sees false and schedules a new drain; no work is stranded.
                shell->scheduled_ = false;
                return G_SOURCE_REMOVE;
            }
            work = std::move(shell->queue_.front());
            shell->queue_.pop_front();
        }
        // Runs outside the lock, so work may post more, which this same pass runs.
        work();
    }
}

void GtkShell::attach(GtkWindow* window, WebKitWebView* view) {
    window_ = window;
    view_ = view;
    // The raw this reaches on_page_ended, so the shell must outlive the view's signals; reloads
    // happen only after attach.
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(&GtkShell::on_page_ended), this);
}

void GtkShell::load_page(std::string address) {
    page_address_ = std::move(address);
    load_page_now();
}

void GtkShell::load_page_now() {
    // Nothing loads, and the Revival is not told, before attach or without an address.
    if (view_ == nullptr || page_address_.empty()) return;
    // Each load restarts the clock by which the next end is judged soon.
    revival_.loaded(page_revival::Clock::now());
    // The page reads its state from the native side when it starts, as at the first load.
    webkit_web_view_load_uri(view_, page_address_.c_str());
}

void GtkShell::on_page_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    // Every termination reason but the memory limit is reported as a plain end.
    const auto why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? page_revival::Why::out_of_memory
                                                                        : page_revival::Why::ended;
    const page_revival::Next next = shell->revival_.ended(page_revival::Clock::now());
    std::cerr << page_revival::ended_line(why, next) << std::endl;
    if (next == page_revival::Next::load_again) {
        shell->load_page_now();
        return;
    }
    shell->message(std::string(page_revival::kStoppedTitle), page_revival::stopped_message(why), DialogKind::error);
}

void GtkShell::emit(std::string event, nlohmann::ordered_json payload) {
    // GVariant strings must be UTF-8: a payload's bad bytes become U+FFFD rather than abort.
    std::string text = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    post([this, event = std::move(event), text = std::move(text)] {
        // An event before attach, or one whose name is not UTF-8, is dropped without a word.
        if (view_ == nullptr || !g_utf8_validate(event.c_str(), -1, nullptr)) return;
        GVariantBuilder arguments;
        g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&arguments, "{sv}", "name", g_variant_new_string(event.c_str()));
        g_variant_builder_add(&arguments, "{sv}", "payload", g_variant_new_string(text.c_str()));
        // The payload travels as an argument: no script is ever built from its text.
        static constexpr char kDeliver[] =
            "const bridge = window.__corvane;\n"
            "if (bridge && bridge.__deliver) bridge.__deliver(name, JSON.parse(payload));";
        // No completion callback: a page without the bridge simply ignores the event.
        webkit_web_view_call_async_javascript_function(view_, kDeliver, -1, g_variant_builder_end(&arguments), nullptr,
                                                       nullptr, nullptr, nullptr, nullptr);
    });
}

void GtkShell::show_main_window() {
    post([this] {
        if (window_ == nullptr) return;
        // A page given up after ending again and again is tried once more when the person
        // (or a phone's pairing request) brings the window back.
        if (revival_.retry()) load_page_now();
        gtk_widget_show(GTK_WIDGET(window_));
        // present also raises and focuses a window that is already shown behind others.
        gtk_window_present(window_);
    });
}

void GtkShell::hide_main_window() {
    post([this] {
        if (window_ != nullptr) gtk_widget_hide(GTK_WIDGET(window_));
    });
}

bool GtkShell::message(std::string title, std::string text, DialogKind kind, std::function<void()> closed) {
    post([this, title = std::move(title), text = std::move(text), kind, closed = std::move(closed)]() mutable {
        GtkWidget* dialog = new_dialog(window_, title, text, kind);
        gtk_dialog_add_button(GTK_DIALOG(dialog), "OK", GTK_RESPONSE_OK);
        on_response(dialog, [dialog, closed = std::move(closed)](gint) {
            // closed runs before the box is destroyed, however the box was closed.
            if (closed) closed();
            gtk_widget_destroy(dialog);
        });
        gtk_widget_show(dialog);
    });
    // The box appears only later, when the main loop drains the queue.
    return true;
}

void GtkShell::ask_async(const std::string& title, const std::string& text, DialogKind kind,
                         const std::string& yes_label, const std::string& no_label, Focus focus,
                         std::function<void(bool)> answered) {
    // Calls GTK directly, so it must run on the main thread; ask gets there by posting it.
    GtkWidget* dialog = new_dialog(window_, title, text, kind);
    GtkWidget* no = gtk_dialog_add_button(GTK_DIALOG(dialog), no_label.c_str(), GTK_RESPONSE_CANCEL);
    GtkWidget* yes = gtk_dialog_add_button(GTK_DIALOG(dialog), yes_label.c_str(), GTK_RESPONSE_OK);
    // GtkDialog moves the first focus to its default button, so both must name the same one.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), focus == Focus::yes ? GTK_RESPONSE_OK : GTK_RESPONSE_CANCEL);
    gtk_widget_grab_focus(focus == Focus::yes ? yes : no);
    on_response(dialog, [dialog, answered = std::move(answered)](gint response) {
        // Any response other than OK, closing the box included, counts as no.
        answered(response == GTK_RESPONSE_OK);
        gtk_widget_destroy(dialog);
    });
    gtk_widget_show(dialog);
}

std::optional<bool> GtkShell::ask(std::string title, std::string text, DialogKind kind, std::string yes_label,
                                  std::string no_label) {
    // Waiting here on the main thread would wait for ever.
    if (on_main_thread()) return std::nullopt;
    // Shared so that the posted task and the response callback keep the promise alive; get then
    // blocks this thread until the box is answered.
    auto answer = std::make_shared<std::promise<bool>>();
    std::future<bool> answered = answer->get_future();
    post([this, answer, title = std::move(title), text = std::move(text), kind, yes_label = std::move(yes_label),
          no_label = std::move(no_label)] {
        // The question opens with focus on the yes button.
        ask_async(title, text, kind, yes_label, no_label, Focus::yes, [answer](bool yes) { answer->set_value(yes); });
    });
    return answered.get();
}

void GtkShell::pick_folder_async(const std::string& title, std::function<void(std::optional<std::string>)> chosen) {
    // As in new_dialog, the picker is tied to the window only while the window is shown.
    GtkWindow* parent = window_ != nullptr && gtk_widget_get_visible(GTK_WIDGET(window_)) ? window_ : nullptr;
    GtkFileChooserNative* picker =
        gtk_file_chooser_native_new(title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "Choose", "Cancel");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(picker), TRUE);
    on_response(picker, [picker, chosen = std::move(chosen)](gint response) {
        std::optional<std::string> folder;
        // Cancel, closing, or a choice without a local file name all leave the optional empty.
        if (response == GTK_RESPONSE_ACCEPT) {
            if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(picker))) {
                folder = name;
                g_free(name);
            }
        }
        chosen(std::move(folder));
        // The picker drops its reference in its own response, after chosen has run.
        g_object_unref(picker);
    });
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(picker));
}

Status GtkShell::open_address(const std::string& address) {
    // Checked before any hop to the main thread, so a refused address fails at once.
    if (!dispatch::openable_address(address)) {
        return fail("Corvane opens only web, mail and telephone addresses.");
    }
    auto open = [address]() -> Status {
        GError* error = nullptr;
        if (g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error) == FALSE) {
            // GLib's message is preferred; the fallback sentence names the address.
            std::string text = error != nullptr ? error->message : "No program could open " + address + ".";
            if (error != nullptr) g_error_free(error);
            return fail(text);
        }
        return {};
    };
    // On the main thread the address opens here directly, since posting and waiting would never
    // return.
    if (on_main_thread()) return open();
    auto result = std::make_shared<std::promise<Status>>();
    std::future<Status> opened = result->get_future();
    // From other threads the launch runs on the main loop while this thread waits for its Status.
    post([result, open] { result->set_value(open()); });
    return opened.get();
}

void GtkShell::exit(int status) {
    post([this, status] {
        // status_ is set before the quit, so it is in place when the loop returns.
        status_ = status;
        g_application_quit(application_);
    });
}

}  // namespace corvane::desktop::shell
