// The peer of bench/desktop-memory.sh: a bare WebKitGTK 4.1 window with the engine's
// default settings, showing the built setup page from a folder under the same scheme and
// address as the desktop program, at the same size. No bridge: the page shows what it
// shows without one, which is what a plain web view of it costs.
//
// Usage: bare-view <page folder>
#include <gtk/gtk.h>
#include <string.h>
#include <webkit2/webkit2.h>

// Set once in main from the first argument before the loop starts; on_request joins every
// requested path under it.
static const char* page_folder;

// Picks the MIME type by the path's ending, the first match in table order: "/main.js" gives
// "text/javascript", and an unlisted ending such as ".webp" gives application/octet-stream.
static const char* content_type(const char* path) {
    static const struct {
        const char* ending;
        const char* type;
    } types[] = {
        {".html", "text/html"},    {".js", "text/javascript"}, {".css", "text/css"},          {".woff2", "font/woff2"},
        {".svg", "image/svg+xml"}, {".png", "image/png"},      {".json", "application/json"},
    };
    for (size_t i = 0; i < G_N_ELEMENTS(types); ++i) {
        if (g_str_has_suffix(path, types[i].ending)) return types[i].type;
    }
    return "application/octet-stream";
}

static void on_request(WebKitURISchemeRequest* request, gpointer unused) {
    (void)unused;
    const char* path = webkit_uri_scheme_request_get_path(request);
    // A request with no path, or just "/", serves the folder's index.html, the same page main
    // loads at start.
    if (path == NULL || strcmp(path, "") == 0 || strcmp(path, "/") == 0) path = "/index.html";
    char* file = g_build_filename(page_folder, path, NULL);
    char* bytes = NULL;
    gsize size = 0;
    GError* error = NULL;
    // Any path containing ".." is refused before reading; otherwise the whole file is read into
    // memory.
    if (strstr(path, "..") != NULL || !g_file_get_contents(file, &bytes, &size, &error)) {
        // The ".." case leaves error unset, so a not-found error is built here to finish the
        // request with.
        if (error == NULL) error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s is not in the page", path);
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        g_free(file);
        return;
    }
    // The stream takes the bytes and frees them with g_free when it is destroyed, so they are not
    // freed here.
    GInputStream* stream = g_memory_input_stream_new_from_data(bytes, (gssize)size, g_free);
    webkit_uri_scheme_request_finish(request, stream, (gint64)size, content_type(path));
    g_object_unref(stream);
    g_free(file);
}

int main(int argc, char** argv) {
    char* bridge = NULL;
    // Needs exactly a page folder and a readable script file; otherwise it prints usage and exits
    // with 2 before GTK starts.
    if (argc != 3 || !g_file_get_contents(argv[2], &bridge, NULL, NULL)) {
        g_printerr("usage: %s <page folder> <stand-in bridge script>\n", argv[0]);
        return 2;
    }
    page_folder = argv[1];
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, "corvane", on_request, NULL, NULL);
    // Marking the scheme secure lets its pages use what WebKit keeps for secure origins, as under
    // https.
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "corvane");
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Bare view");
    gtk_window_set_default_size(GTK_WINDOW(window), 920, 620);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Injected at document start into the top frame only, so it runs before any of the page's own
    // scripts.
    WebKitUserScript* script = webkit_user_script_new(bridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    g_free(bridge);
    GtkWidget* view =
        GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, NULL));
    g_object_unref(content);
    g_object_unref(context);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "corvane://app/index.html");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
