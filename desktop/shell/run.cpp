#include "shell/run.hpp"

#include "app_state.hpp"
#include "config.hpp"
#include "handle.hpp"
#include "paths.hpp"
#include "picture/app_icon.hpp"
#include "platform.hpp"
#include "secrets.hpp"
#include "services.hpp"
#include "setup_record.hpp"
#include "shell/display_lost.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/tray_indicator.hpp"
#include "startup.hpp"

#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace corvane::embedded {
std::string_view bridge_js() noexcept;
}

namespace corvane::desktop::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// What the program's tasks share, built once by the first instance. Never destroyed:
// command threads are detached and may still wait on systemctl or a request when the
// event loop ends, and the process ends right after it anyway.
struct Program {
    Program(const Options& given, fs::path data_dir, GtkApplication* gtk_application)
        : options(given),
          data(std::move(data_dir)),
          secrets(data / paths::kSecretsFile),
          account(platform::client_from_env()),
          services([] {
              auto [units, autostart] = paths::config_dirs();
              return services::SystemdServices(std::move(units), std::move(autostart));
          }()),
          app{data, account, services, secrets},
          application(gtk_application),
          shell(G_APPLICATION(gtk_application)),
          handle{app, shell} {
        load_state(app);
    }

    Options options;
    fs::path data;
    SecretsFile secrets;
    platform::HttpAccountClient account;
    services::SystemdServices services;
    App app;
    GtkApplication* application;
    GtkShell shell;
    Handle handle;
};

// Reachable for the whole run, so the leak checker does not count it.
Program* program = nullptr;

// One reply channel of the page, answered once on the main thread with an envelope.
class PageReply {
public:
    PageReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
    ~PageReply() {
        webkit_script_message_reply_unref(reply_);
        g_object_unref(context_);
    }
    PageReply(const PageReply&) = delete;
    PageReply& operator=(const PageReply&) = delete;

    void send(const std::string& envelope) {
        JSCValue* value = jsc_value_new_string(context_, envelope.c_str());
        webkit_script_message_reply_return_value(reply_, value);
        g_object_unref(value);
    }

private:
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
};

// A message of the page's bridge that was refused before it reached a command.
std::string failure_envelope(std::string sentence) {
    return dispatch::envelope(commands::Answer(fail(std::move(sentence))), program->handle.outages,
                              "The page's message");
}

void handle_call(dispatch::Call call, std::function<void(std::string)> answer) {
    switch (call.kind) {
        case dispatch::Call::Kind::invoke:
            dispatch::invoke(program->handle, program->options.lookup, call.command, std::move(call.args),
                             std::move(answer));
            return;
        case dispatch::Call::Kind::ask:
        // The page asks before it removes something (start over, uninstall): Enter says no.
            program->shell.ask_async(
                call.title, call.message, call.dialog, call.ok_label, call.cancel_label, GtkShell::Focus::no,
                [answer](bool yes) {
                    answer(dispatch::envelope(ordered_json(yes), program->handle.outages, "The page's question"));
                });
            return;
        case dispatch::Call::Kind::pick_folder:
            program->shell.pick_folder_async(call.title, [answer](std::optional<std::string> folder) {
                answer(dispatch::envelope(folder ? ordered_json(*folder) : ordered_json(nullptr),
                                          program->handle.outages, "The page's folder choice"));
            });
            return;
    }
}

// A message of the page's bridge, on the main thread.
gboolean on_page_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* raw_reply, gpointer) {
    auto reply = std::make_shared<PageReply>(raw_reply, jsc_value_get_context(value));
    auto answer = [reply](const std::string& envelope) { reply->send(envelope); };
    // The bridge reaches uninstall and the secrets: only our own page may use it.
    const gchar* document = program->shell.view() != nullptr ? webkit_web_view_get_uri(program->shell.view()) : nullptr;
    if (document == nullptr || !dispatch::own_document(document)) {
        answer(failure_envelope("Only Corvane's own page may send commands."));
        return TRUE;
    }
    if (!jsc_value_is_string(value)) {
        answer(failure_envelope("The window sent a message Corvane does not understand."));
        return TRUE;
    }
    gchar* text = jsc_value_to_string(value);
    auto call = dispatch::parse(text != nullptr ? text : "");
    g_free(text);
    if (!call) {
        answer(failure_envelope(call.error().text()));
        return TRUE;
    }
    handle_call(std::move(*call), std::move(answer));
    return TRUE;
}

// The page's files, from the embedded store; the root address is the page itself.
void on_page_request(WebKitURISchemeRequest* request, gpointer) {
    const gchar* uri = webkit_uri_scheme_request_get_uri(request);
    const gchar* raw_path = webkit_uri_scheme_request_get_path(request);
    std::string path = raw_path != nullptr ? raw_path : "";
    if (path.empty() || path == "/") path = "/index.html";
    std::optional<std::string> bytes;
    if (uri != nullptr && dispatch::own_document(uri)) bytes = page_store::get(program->options.page, path);
    if (!bytes) {
        GError* error =
            g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s is not part of Corvane's page.", path.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const gsize size = bytes->size();
    auto* owned = new std::string(std::move(*bytes));
    GBytes* data = g_bytes_new_with_free_func(
        owned->data(), size, [](gpointer text) { delete static_cast<std::string*>(text); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
    const std::string type(page_store::content_type(path));
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), type.c_str());
    g_object_unref(stream);
    g_bytes_unref(data);
}

// Nothing but our own page is ever loaded, in the window or in a frame, and no page opens
// a window: outside addresses go through the opener only.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const gchar* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (target == nullptr || !dispatch::own_document(target)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

WebKitWebView* new_page_view() {
    WebKitWebContext* context = webkit_web_context_new();
    const std::string scheme(config::kPageScheme);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_page_request, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                          scheme.c_str());

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string bridge = dispatch::bridge_script(embedded::bridge_js());
    const std::string own_pages = std::string(config::kPageOrigin) + "/*";
    const gchar* allowed[] = {own_pages.c_str(), nullptr};
    WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "corvane", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::corvane", G_CALLBACK(on_page_message), nullptr);

    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    g_object_unref(content);
    g_object_unref(context);
    // The page is text, forms and a spinner, which the CPU draws alike (compared on screen,
    // light and dark). Drawn so, the web process loads no GL driver and keeps no GPU
    // buffers: about 100 MiB less for as long as the program sits in the tray, where it
    // keeps its page (bench/desktop-memory.sh). The engine's cache model and memory
    // pressure settings, and clearing its cache on hiding, moved nothing measurable.
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    return view;
}

// The icon of every window of ours (the window "main" and the message boxes): the
// application's icon at 32 × 32, drawn here from the same drawing as the installed icons.
void set_default_window_icon() {
    const picture::Image icon = picture::app_icon(picture::kWindowIconSize);
    GBytes* pixels = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
    g_bytes_unref(pixels);
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
}

// The window "main": closing it only hides it, so the page and the program live on.
void create_main_window() {
    set_default_window_icon();
    GtkWidget* window = gtk_application_window_new(program->application);
    const std::string title(config::kWindowTitle);
    gtk_window_set_title(GTK_WINDOW(window), title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), config::kWindowWidth, config::kWindowHeight);
    GdkGeometry smallest{};
    smallest.min_width = config::kWindowMinWidth;
    smallest.min_height = config::kWindowMinHeight;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &smallest, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
                         gtk_widget_hide(widget);
                         return TRUE;
                     }),
                     nullptr);

    WebKitWebView* view = new_page_view();
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    program->shell.attach(GTK_WINDOW(window), view);
    program->shell.load_page(std::string(config::kPageAddress));
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
}

// The first start creates the window and runs the start-up hook; every later activation
// is a second start of the program, which only brings the window back.
void on_activate(GApplication*, gpointer) {
    if (program->shell.window() != nullptr) {
        program->shell.show_main_window();
        return;
    }
    create_main_window();
    tray::set_icon_maker(make_indicator_icon);
    setup_hook(program->handle, program->options.background);
}

// Ends the process once the event loop is over. The background tasks and the commands
// still running are detached threads, which may be in the middle of systemctl, a request
// or a download: exit() would destroy the objects with static storage and run the
// libraries' clean-up (OpenSSL's among them) while they go on using them, and a crash
// there would turn a quit into a failure. Nothing is saved at the end (every change was
// saved when it was made), so the process ends without that clean-up once what it wrote
// is out.
[[noreturn]] void end_process(int status) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer build still looks for leaks, as it does at exit.
    __lsan_do_leak_check();
#endif
    std::quick_exit(status);
}

// The session ends the program at logout (SIGTERM), a terminal with Ctrl-C (SIGINT) or when
// it closes (SIGHUP): each is a Quit, so the program ends through the same clean-up, once a
// removal under way is done. GLib turns the signal into a call on the main thread, where
// GTK may be used; one that came before the event loop ran is called when it does.
gboolean on_end_signal(gpointer) {
    if (program == nullptr || program->handle.removal.hold_end()) return G_SOURCE_CONTINUE;
    program->shell.exit(0);
    return G_SOURCE_CONTINUE;
}

// The end signals the program was started with ignored. nohup ignores SIGHUP so that the
// program outlives its terminal, and a script's background job is started with SIGINT
// ignored so that Ctrl-C meant for the script leaves it running.
constexpr int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP};

sigset_t inherited_ignores() {
    sigset_t ignored;
    ::sigemptyset(&ignored);
    for (const int signal : kEndSignals) {
        struct sigaction inherited {};
        if (::sigaction(signal, nullptr, &inherited) == 0 && (inherited.sa_flags & SA_SIGINFO) == 0 &&
            inherited.sa_handler == SIG_IGN) {
            ::sigaddset(&ignored, signal);
        }
    }
    return ignored;
}

// The page's processes must outlive what the program outlives: WebKit starts them through
// GLib's spawn, which sets SIGHUP, SIGINT and SIGTERM back to their default action in the
// child, and they share the program's process group, which the shell and the terminal
// signal at a hang-up or a Ctrl-C. Not ignored there, they would end with it and leave the
// window an empty frame. The spawn keeps the signal mask, and a blocked signal never acts:
// blocked on the main thread before the window system starts, an inherited ignore is
// blocked in the threads started after it and in every process WebKit starts.
void pass_on_ignores(const sigset_t& ignored) { ::pthread_sigmask(SIG_BLOCK, &ignored, nullptr); }

// A signal the program was started with ignored stays ignored, as it was (a handler would
// undo that).
void quit_on_end_signals(const sigset_t& ignored) {
    for (const int signal : kEndSignals) {
        if (::sigismember(&ignored, signal) == 0) g_unix_signal_add(signal, on_end_signal, nullptr);
    }
}

// The X display went away: no GTK call can be made any more and the event loop will not
// come back, so what Quit cleans up after it is done here, without the display.
[[noreturn]] void end_without_display() {
    // A removal under way needs no display: it finishes first.
    program->handle.removal.wait();
    remove_indicator_pictures();
    std::cerr << "error while running Corvane: the connection to the display was lost\n";
    end_process(1);
}

}  // namespace

void catch_end_signals() {
    static bool caught = false;
    if (std::exchange(caught, true)) return;
    const sigset_t ignored = inherited_ignores();
    pass_on_ignores(ignored);
    quit_on_end_signals(ignored);
}

int run(const Options& options) {
    auto data = paths::checked_data_dir();
    if (!data) {
        std::cerr << data.error().text() << '\n';
        return 1;
    }
    g_set_prgname(std::string(config::kProgramName).c_str());
    g_set_application_name(std::string(config::kProductName).c_str());
    if (gtk_init_check(nullptr, nullptr) == FALSE) {
        std::cerr << "error while running Corvane: the display cannot be opened\n";
        return 1;
    }
    GtkApplication* application =
        gtk_application_new(std::string(config::kIdentifier).c_str(), G_APPLICATION_DEFAULT_FLAGS);
    program = new Program(options, std::move(*data), application);
    g_signal_connect(application, "activate", G_CALLBACK(on_activate), nullptr);
    catch_end_signals();
    on_display_lost(end_without_display);

    // Only the program's name: the application would refuse options of ours, such as
    // --background, which were read before.
    std::string name(config::kProgramName);
    char* arguments[] = {name.data(), nullptr};
    const int loop = g_application_run(G_APPLICATION(application), 1, arguments);
    // Nothing draws the icon once the loop is over, and the process ends without the
    // exit-time clean-up: the pictures' folder would stay behind in the temporary folder.
    remove_indicator_pictures();
    if (loop != 0) {
        std::cerr << "error while running Corvane: the application could not start (status " << loop << ")\n";
        return loop;
    }
    end_process(program->shell.status());
}

}  // namespace corvane::desktop::shell
