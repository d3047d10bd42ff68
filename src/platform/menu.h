// The application's menu bar as the core describes it: a tree of submenus, custom items with ids
// and accelerators, separators, and the desktop's standard items. How it is drawn and how keys are
// bound is the backend's matter.
#pragma once

#include <string>
#include <vector>

namespace zelk {

// Items whose behaviour is the desktop's own; a backend leaves out those its desktop has no
// counterpart for.
enum class StandardMenuItem {
    About,
    Services,
    Hide,
    HideOthers,
    ShowAll,
    Undo,
    Redo,
    Cut,
    Copy,
    Paste,
    SelectAll,
    ToggleFullScreen,
    Minimize,
    Zoom,
    BringAllToFront,
};

enum class MenuEntryKind { Item, Separator, Submenu, Standard };

struct MenuEntry {
    MenuEntryKind kind = MenuEntryKind::Item;
    std::string id;     // Item only: what the menu handler receives
    std::string title;  // Item and Submenu
    // Item only: "CmdOrCtrl", "Ctrl", "Alt" and "Shift" joined with "+" to the key ("CmdOrCtrl+Shift+D",
    // "Ctrl+Tab", "CmdOrCtrl+,"); empty for none. CmdOrCtrl is the Control key on this desktop.
    std::string accelerator;
    StandardMenuItem standard = StandardMenuItem::About;  // Standard only
    std::vector<MenuEntry> children;                      // Submenu only
};

struct MenuBar {
    std::vector<MenuEntry> submenus;  // each of kind Submenu
    // What the About item shows.
    std::string application_name;
    std::string version;
};

inline MenuEntry menu_item(std::string id, std::string title, std::string accelerator = {}) {
    MenuEntry entry;
    entry.id = std::move(id);
    entry.title = std::move(title);
    entry.accelerator = std::move(accelerator);
    return entry;
}
inline MenuEntry menu_separator() {
    MenuEntry entry;
    entry.kind = MenuEntryKind::Separator;
    return entry;
}
inline MenuEntry menu_standard(StandardMenuItem item) {
    MenuEntry entry;
    entry.kind = MenuEntryKind::Standard;
    entry.standard = item;
    return entry;
}
inline MenuEntry menu_submenu(std::string title, std::vector<MenuEntry> children) {
    MenuEntry entry;
    entry.kind = MenuEntryKind::Submenu;
    entry.title = std::move(title);
    entry.children = std::move(children);
    return entry;
}

}  // namespace zelk
