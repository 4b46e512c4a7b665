#include "shell/tray_indicator.hpp"

#include "bytes.hpp"
#include "tray/icons.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace corvane::desktop::shell {

namespace {

namespace fs = std::filesystem;

// The few calls of the indicator library, declared here: the program needs no build-time
// headers of a library it loads at run time.
using Indicator = void;
constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

struct IndicatorLibrary {
    Indicator* (*make)(const char* id, const char* icon, int category) = nullptr;
    void (*set_status)(Indicator*, int) = nullptr;
    void (*set_menu)(Indicator*, GtkMenu*) = nullptr;
    void (*set_icon_full)(Indicator*, const char* icon_name, const char* description) = nullptr;
    void (*set_title)(Indicator*, const char* title) = nullptr;
};

template <class Function>
bool resolve(void* library, const char* name, Function& into) {
    into = reinterpret_cast<Function>(::dlsym(library, name));
    return into != nullptr;
}

Result<IndicatorLibrary> load_library() {
    void* library = nullptr;
    for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"}) {
        library = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
        if (library != nullptr) break;
    }
    if (library == nullptr) {
        return fail("The tray needs libayatana-appindicator3 or libappindicator3, and neither is installed.");
    }
    // Never closed: the icon lives as long as the program.
    IndicatorLibrary calls;
    if (!resolve(library, "app_indicator_new", calls.make) ||
        !resolve(library, "app_indicator_set_status", calls.set_status) ||
        !resolve(library, "app_indicator_set_menu", calls.set_menu) ||
        !resolve(library, "app_indicator_set_icon_full", calls.set_icon_full) ||
        !resolve(library, "app_indicator_set_title", calls.set_title)) {
        return fail("The tray's indicator library lacks a function Corvane needs.");
    }
    return calls;
}

std::string picture_name(tray::TrayLevel level) {
    return "corvane-tray-" + std::to_string(static_cast<int>(level)) + ".png";
}

// The indicator is given each picture as a whole path, never a theme folder: the library's
// fallback icon walks past the end of the theme's folder list when it has one to add.
std::string picture_path(const fs::path& folder, tray::TrayLevel level) {
    return (folder / picture_name(level)).string();
}

Status write_file(const fs::path& path, const std::string& content) {
    const bytes::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) return fail(os_error_text(errno));
    return bytes::write_all(fd.get(), content);
}

// The pictures' folders this process made, for remove_indicator_pictures. Main thread only.
std::vector<fs::path>& made_folders() {
    static std::vector<fs::path> folders;
    return folders;
}

// The four pictures in a folder only this user can open (0700): the session's runtime
// folder when there is one.
Result<fs::path> write_pictures() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const fs::path base = runtime != nullptr && *runtime == '/' ? fs::path(runtime) : fs::temp_directory_path();
    std::string pattern = (base / "corvane-tray-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        return fail("Couldn't write the tray's pictures: " + os_error_text(errno));
    const fs::path folder = pattern;
    made_folders().push_back(folder);
    for (const auto level : {tray::TrayLevel::reachable, tray::TrayLevel::attention, tray::TrayLevel::unreachable,
                             tray::TrayLevel::not_set_up}) {
        if (auto written = write_file(folder / picture_name(level), tray::icon_png(level)); !written) {
            return fail("Couldn't write the tray's pictures: " + written.error().text());
        }
    }
    return folder;
}

// What a menu item's "activate" handler needs; freed with the item.
struct ItemData {
    std::string id;
    bool checked = false;
    std::shared_ptr<tray::OnClick> on_click;
};

void on_item_activate(GtkMenuItem* widget, gpointer data) {
    const auto* item = static_cast<const ItemData*>(data);
    if (GTK_IS_CHECK_MENU_ITEM(widget)) {
        // GTK ticks a check item as it is clicked. The tick must show the gate's state,
        // not the click: put it back, and the refresh after the action sets the truth.
        g_signal_handlers_block_by_func(widget, reinterpret_cast<gpointer>(on_item_activate), data);
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item->checked ? TRUE : FALSE);
        g_signal_handlers_unblock_by_func(widget, reinterpret_cast<gpointer>(on_item_activate), data);
    }
    (*item->on_click)(item->id);
}

void free_item_data(gpointer data, GClosure*) { delete static_cast<ItemData*>(data); }

GtkWidget* realise(const tray::Menu& menu, const std::shared_ptr<tray::OnClick>& on_click);

GtkWidget* realise_item(const tray::MenuItem& item, const std::shared_ptr<tray::OnClick>& on_click) {
    // Labels are plain text: "_" marks no mnemonic, so a phone called "A_B" reads "A_B".
    GtkWidget* widget = nullptr;
    switch (item.kind) {
        case tray::ItemKind::separator: return gtk_separator_menu_item_new();
        case tray::ItemKind::submenu:
            widget = gtk_menu_item_new_with_label(item.text.c_str());
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), realise(item.children, on_click));
            gtk_widget_set_sensitive(widget, item.enabled ? TRUE : FALSE);
            return widget;
        case tray::ItemKind::check:
            widget = gtk_check_menu_item_new_with_label(item.text.c_str());
            // Before the handler is connected: setting it afterwards would fire a click.
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked ? TRUE : FALSE);
            break;
        case tray::ItemKind::item: widget = gtk_menu_item_new_with_label(item.text.c_str()); break;
    }
    gtk_widget_set_sensitive(widget, item.enabled ? TRUE : FALSE);
    g_signal_connect_data(widget, "activate", G_CALLBACK(on_item_activate),
                          new ItemData{item.id, item.checked, on_click}, free_item_data, GConnectFlags{});
    return widget;
}

GtkWidget* realise(const tray::Menu& menu, const std::shared_ptr<tray::OnClick>& on_click) {
    GtkWidget* widget = gtk_menu_new();
    for (const auto& item : menu) gtk_menu_shell_append(GTK_MENU_SHELL(widget), realise_item(item, on_click));
    gtk_widget_show_all(widget);
    return widget;
}

// The icon's main-thread side: touched only by work posted to the main thread.
struct Place {
    IndicatorLibrary calls;
    Indicator* indicator = nullptr;
    std::shared_ptr<tray::OnClick> on_click;
    fs::path pictures;
};

class IndicatorIcon final : public tray::Icon {
public:
    IndicatorIcon(Shell& shell, std::shared_ptr<Place> place) : shell_(shell), place_(std::move(place)) {}

    ~IndicatorIcon() override {
        std::error_code ignored;
        fs::remove_all(place_->pictures, ignored);
    }

    Status set_menu(const tray::Menu& menu) override {
        shell_.post([place = place_, menu] {
            place->calls.set_menu(place->indicator, GTK_MENU(realise(menu, place->on_click)));
        });
        return {};
    }
    Status set_picture(tray::TrayLevel level) override {
        shell_.post([place = place_, path = picture_path(place_->pictures, level)] {
            place->calls.set_icon_full(place->indicator, path.c_str(), "Corvane");
        });
        return {};
    }
    Status set_tooltip(const std::string& text) override {
        // The indicator has no tooltip: hosts show its title on hovering.
        shell_.post([place = place_, text] { place->calls.set_title(place->indicator, text.c_str()); });
        return {};
    }

private:
    Shell& shell_;
    std::shared_ptr<Place> place_;
};

}  // namespace

Result<std::unique_ptr<tray::Icon>> make_indicator_icon(Shell& shell, tray::IconSetup setup) {
    auto calls = TRY(load_library());
    auto pictures = TRY(write_pictures());

    auto place = std::make_shared<Place>();
    place->calls = calls;
    place->pictures = pictures;
    place->on_click = std::make_shared<tray::OnClick>(std::move(setup.on_click));
    place->indicator = calls.make("corvane", picture_path(pictures, setup.level).c_str(), kCategoryApplicationStatus);
    if (place->indicator == nullptr) return fail("The indicator library couldn't make the tray icon.");
    calls.set_title(place->indicator, setup.tooltip.c_str());
    calls.set_menu(place->indicator, GTK_MENU(realise(setup.menu, place->on_click)));
    calls.set_status(place->indicator, kStatusActive);
    return std::make_unique<IndicatorIcon>(shell, std::move(place));
}

void remove_indicator_pictures() {
    for (const auto& folder : made_folders()) {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    made_folders().clear();
}

}  // namespace corvane::desktop::shell
