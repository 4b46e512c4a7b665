// The tray's context menu as plain data: built on any thread from a snapshot, realised by
// the tray backend on the main thread. Texts are shown as they are: no mnemonics, no
// markup.
#pragma once

#include "tray/status.hpp"

#include <string>
#include <vector>

namespace corvane::desktop::tray {

enum class ItemKind { item, check, submenu, separator };

struct MenuItem {
    ItemKind kind = ItemKind::item;
    std::string id;  // what a click reports; empty for separators and submenus
    std::string text;
    bool enabled = true;
    bool checked = false;           // check items only
    std::vector<MenuItem> children;  // submenus only

    friend bool operator==(const MenuItem&, const MenuItem&) = default;
};

using Menu = std::vector<MenuItem>;

// The short menu of a computer that is not set up, else the full one.
Menu build_menu(const StatusLines& lines);

}  // namespace corvane::desktop::tray
