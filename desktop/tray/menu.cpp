#include "tray/menu.hpp"

#include "text.hpp"

namespace corvane::desktop::tray {

namespace {

MenuItem item(std::string id, std::string text, bool enabled = true) {
    return MenuItem{ItemKind::item, std::move(id), std::move(text), enabled, false, {}};
}

MenuItem check(std::string id, std::string text, bool checked) {
    return MenuItem{ItemKind::check, std::move(id), std::move(text), true, checked, {}};
}

MenuItem separator() { return MenuItem{ItemKind::separator, {}, {}, true, false, {}}; }

MenuItem phone_submenu(const PhoneLine& phone) {
    return MenuItem{ItemKind::submenu, {}, phone.label, true, false, {item("phone:" + phone.id, "Remove this phone")}};
}

std::string service_text(const ServiceLine& line) {
    return line.name + " · " + (line.up ? "running" : "stopped") + " — Restart";
}

// The first two rows of both menus: what the tray knows at a glance.
void add_head(Menu& menu, const StatusLines& lines) {
    menu.push_back(item("headline", lines.headline, false));
    // The address comes from the account service: shown as text, like a phone's name.
    menu.push_back(item("host", lines.host ? text::printable(*lines.host) : "No address yet", false));
}

void add_tail(Menu& menu) {
    menu.push_back(item("diagnostics", "Send diagnostics…"));
    menu.push_back(item("updates", "Check for updates"));
    menu.push_back(separator());
    menu.push_back(item("quit", "Quit Corvane"));
}

}  // namespace

Menu build_menu(const StatusLines& lines) {
    Menu menu;
    add_head(menu, lines);
    if (lines.level == TrayLevel::not_set_up) {
        menu.push_back(item("open", "Open setup"));
        add_tail(menu);
        return menu;
    }
    menu.push_back(separator());
    for (const auto& service : lines.services) menu.push_back(item("restart:" + service.id, service_text(service)));
    menu.push_back(separator());
    for (const auto& phone : lines.phones) menu.push_back(phone_submenu(phone));
    if (lines.phones.empty()) menu.push_back(item("no-phones", "No phone connected", false));
    menu.push_back(separator());
    menu.push_back(check("pause", "Pause remote access", lines.paused));
    menu.push_back(check("awake", "Keep awake on power", lines.keep_awake));
    menu.push_back(separator());
    menu.push_back(item("checks", "Run all checks"));
    menu.push_back(item("open", "Open setup"));
    add_tail(menu);
    return menu;
}

}  // namespace corvane::desktop::tray
