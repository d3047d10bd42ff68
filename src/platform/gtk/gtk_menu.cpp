/*
 * Turns a MenuBar description into GTK 3 widgets and its accelerator texts into GDK keys. The
 * builder puts a heap copy of the callbacks on the menu bar, then fills the bar recursively, and
 * each item's activate handler gets a plain pointer to that copy, so the items depend on the bar
 * staying alive. What an item stands for is stored on its widget and read back on activation. The
 * checker runs the same parser over the same tree without creating widgets, so an accelerator it
 * refuses is one the builder refuses too.
 */
#include "platform/gtk/gtk_menu.h"

#include <memory>
#include <optional>
#include <vector>

namespace zelk {
namespace {

// A key of 0 means no shortcut at all, and then modifiers and bind are not looked at. Such an item
// still answers a click.
struct StandardBinding {
    const char* title;
    guint key;
    GdkModifierType modifiers;
    bool bind;  // false: only shown, the webview handles the key itself
};

// The desktop counterpart of a standard item, or none where there is none (the services menu and
// hiding applications belong to another desktop).
std::optional<StandardBinding> standard_binding(StandardMenuItem item) {
    // Keys are given in lower case and Shift is a separate modifier, so Redo is GDK_KEY_z with
    // Control and Shift, the same form parse_menu_accelerator produces.
    const auto ctrl = GDK_CONTROL_MASK;
    const auto ctrl_shift = static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_SHIFT_MASK);
    switch (item) {
        case StandardMenuItem::About: return StandardBinding{"About Zelk Vaskor", 0, GdkModifierType(0), false};
        case StandardMenuItem::Undo: return StandardBinding{"Undo", GDK_KEY_z, ctrl, false};
        case StandardMenuItem::Redo: return StandardBinding{"Redo", GDK_KEY_z, ctrl_shift, false};
        case StandardMenuItem::Cut: return StandardBinding{"Cut", GDK_KEY_x, ctrl, false};
        case StandardMenuItem::Copy: return StandardBinding{"Copy", GDK_KEY_c, ctrl, false};
        case StandardMenuItem::Paste: return StandardBinding{"Paste", GDK_KEY_v, ctrl, false};
        case StandardMenuItem::SelectAll: return StandardBinding{"Select All", GDK_KEY_a, ctrl, false};
        case StandardMenuItem::ToggleFullScreen:
            return StandardBinding{"Toggle Full Screen", GDK_KEY_F11, GdkModifierType(0), true};
        case StandardMenuItem::Minimize: return StandardBinding{"Minimize", 0, GdkModifierType(0), false};
        case StandardMenuItem::Zoom: return StandardBinding{"Zoom", 0, GdkModifierType(0), false};
        case StandardMenuItem::BringAllToFront:
            return StandardBinding{"Bring All to Front", 0, GdkModifierType(0), false};
        case StandardMenuItem::Services:
        case StandardMenuItem::Hide:
        case StandardMenuItem::HideOthers:
        case StandardMenuItem::ShowAll: return std::nullopt;
    }
    return std::nullopt;
}

// Runs for a click and for a bound accelerator alike, since both emit "activate". An empty on_item
// makes the item do nothing.
void on_item_activate(GtkMenuItem* item, gpointer data) {
    auto* actions = static_cast<GtkMenuActions*>(data);
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "zelk-menu-id"));
    if (id != nullptr && actions->on_item) actions->on_item(id);
}

// The enumerator travels inside the pointer value itself, so an enumerator equal to 0 is stored as
// null. That is why no null check is made here.
void on_standard_activate(GtkMenuItem* item, gpointer data) {
    auto* actions = static_cast<GtkMenuActions*>(data);
    const auto standard =
        static_cast<StandardMenuItem>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "zelk-menu-standard")));
    if (actions->on_standard) actions->on_standard(standard);
}

// Writes the shortcut into the item's label without touching an accelerator group, so the key
// press itself is not caught by the menu.
void show_accelerator(GtkWidget* item, guint key, GdkModifierType modifiers) {
    if (auto* label = GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(item))))
        gtk_accel_label_set_accel(label, key, modifiers);
}

// Appends the entries to the shell in order and calls itself for submenus. It stops at the first
// bad accelerator and leaves the widgets appended so far in the shell, so the caller has to drop
// the shell on failure.
Status fill_menu(GtkWidget* shell, const std::vector<MenuEntry>& entries, GtkAccelGroup* accels,
                 GtkMenuActions* actions) {
    bool last_was_separator = true;  // no separator at the top
    for (const MenuEntry& entry : entries) {
        GtkWidget* widget = nullptr;
        switch (entry.kind) {
            case MenuEntryKind::Separator:
                // Skipped entries leave last_was_separator unchanged, so separators around them
                // collapse: Undo, separator, Services, separator, Zoom becomes Undo, separator,
                // Zoom.
                if (last_was_separator) continue;
                widget = gtk_separator_menu_item_new();
                break;
            case MenuEntryKind::Item: {
                widget = gtk_menu_item_new_with_label(entry.title.c_str());
                // The item keeps its own copy of the id, freed with the widget, so the MenuBar
                // description need not outlive the build.
                g_object_set_data_full(G_OBJECT(widget), "zelk-menu-id", g_strdup(entry.id.c_str()), g_free);
                g_signal_connect(widget, "activate", G_CALLBACK(on_item_activate), actions);
                if (!entry.accelerator.empty()) {
                    auto accel = parse_menu_accelerator(entry.accelerator);
                    if (!accel) {
                        // The widget is not in the shell yet and has only its floating reference.
                        // Sinking that reference and then releasing it destroys the widget, which
                        // would otherwise leak.
                        g_object_ref_sink(widget);
                        g_object_unref(widget);
                        return fail(accel.error());
                    }
                    gtk_widget_add_accelerator(widget, "activate", accels, accel->first, accel->second,
                                               GTK_ACCEL_VISIBLE);
                }
                break;
            }
            case MenuEntryKind::Standard: {
                const auto binding = standard_binding(entry.standard);
                if (!binding) continue;
                widget = gtk_menu_item_new_with_label(binding->title);
                g_object_set_data(G_OBJECT(widget), "zelk-menu-standard",
                                  GINT_TO_POINTER(static_cast<int>(entry.standard)));
                g_signal_connect(widget, "activate", G_CALLBACK(on_standard_activate), actions);
                if (binding->key != 0) {
                    // A GtkWindow by default tries its accelerators before the focused widget.
                    // Binding Ctrl+C here would therefore take the key away from the webview, so
                    // the editing keys are only displayed.
                    if (binding->bind) {
                        gtk_widget_add_accelerator(widget, "activate", accels, binding->key, binding->modifiers,
                                                   GTK_ACCEL_VISIBLE);
                    } else {
                        show_accelerator(widget, binding->key, binding->modifiers);
                    }
                }
                break;
            }
            case MenuEntryKind::Submenu: {
                widget = gtk_menu_item_new_with_label(entry.title.c_str());
                GtkWidget* menu = gtk_menu_new();
                gtk_menu_set_accel_group(GTK_MENU(menu), accels);
                gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), menu);
                if (auto filled = fill_menu(menu, entry.children, accels, actions); !filled) {
                    // The submenu is already attached to this item, so dropping the item also
                    // drops the partly filled menu.
                    g_object_ref_sink(widget);
                    g_object_unref(widget);
                    return filled;
                }
                break;
            }
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(shell), widget);
        last_was_separator = entry.kind == MenuEntryKind::Separator;
    }
    // A separator left at the bottom by items this desktop does not have goes too.
    GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
    // Checking one child is enough, because the loop never appends two separators in a row.
    if (GList* last = g_list_last(children); last != nullptr && GTK_IS_SEPARATOR_MENU_ITEM(last->data)) {
        gtk_widget_destroy(GTK_WIDGET(last->data));
    }
    g_list_free(children);
    return {};
}

// Walks the tree depth first and returns the first accelerator error. Standard items are passed
// over because their keys come from the fixed table, not from text.
Status check_entries(const std::vector<MenuEntry>& entries) {
    for (const MenuEntry& entry : entries) {
        if (entry.kind == MenuEntryKind::Item && !entry.accelerator.empty()) {
            if (auto accel = parse_menu_accelerator(entry.accelerator); !accel) return fail(accel.error());
        } else if (entry.kind == MenuEntryKind::Submenu) {
            ZELK_TRY(check_entries(entry.children));
        }
    }
    return {};
}

}  // namespace

Status check_menu_bar(const MenuBar& bar) { return check_entries(bar.submenus); }

// Strips modifiers from the left until no further plus sign is found, then reads the rest as the
// key. "CmdOrCtrl+Shift+D" loses "CmdOrCtrl", then "Shift", and leaves "D", giving GDK_KEY_d with
// Control and Shift. Modifier names are case-sensitive, and repeating one changes nothing. An
// empty text or a missing key, as in "Ctrl+", fails.
Result<std::pair<guint, GdkModifierType>> parse_menu_accelerator(std::string_view text) {
    guint modifiers = 0;
    std::string_view rest = text;
    for (;;) {
        const std::size_t plus = rest.find('+', 1);  // "CmdOrCtrl+=" and "+" as a key
        if (plus == std::string_view::npos) break;
        const std::string_view part = rest.substr(0, plus);
        if (part == "CmdOrCtrl" || part == "Ctrl")
            modifiers |= GDK_CONTROL_MASK;
        else if (part == "Alt")
            modifiers |= GDK_MOD1_MASK;
        else if (part == "Shift")
            modifiers |= GDK_SHIFT_MASK;
        else
            return fail("unknown accelerator modifier `" + std::string(part) + "`");
        rest = rest.substr(plus + 1);
    }
    struct Named {
        std::string_view text;
        guint key;
    };
    static constexpr Named NAMED[] = {{",", GDK_KEY_comma}, {"[", GDK_KEY_bracketleft}, {"]", GDK_KEY_bracketright},
                                      {"=", GDK_KEY_equal}, {"-", GDK_KEY_minus},       {"/", GDK_KEY_slash},
                                      {"Tab", GDK_KEY_Tab}};
    guint key = GDK_KEY_VoidSymbol;
    // GDK names punctuation by words such as "comma", so the lookup by name below would not find
    // these characters.
    for (const Named& named : NAMED) {
        if (rest == named.text) key = named.key;
    }
    if (key == GDK_KEY_VoidSymbol && rest.size() == 1) {
        // Lower case makes "D" and "d" the same key; Shift counts only when it is written as a
        // modifier. Longer names outside the table, such as "F5", never get here and are refused.
        const std::string name(1, static_cast<char>(g_ascii_tolower(rest[0])));
        key = gdk_keyval_from_name(name.c_str());
    }
    if (key == GDK_KEY_VoidSymbol || key == 0) return fail("unknown accelerator key `" + std::string(rest) + "`");
    return std::pair{key, static_cast<GdkModifierType>(modifiers)};
}

// On success the caller receives the reference taken by the sink below and has to release it; a
// container the bar is added to takes its own.
Result<GtkWidget*> build_gtk_menu_bar(const MenuBar& bar, GtkAccelGroup* accels, GtkMenuActions actions) {
    GtkWidget* menubar = gtk_menu_bar_new();
    g_object_ref_sink(menubar);
    auto* owned = new GtkMenuActions(std::move(actions));
    // Attached before filling, so releasing the bar frees the callbacks on the failure path as
    // well.
    g_object_set_data_full(G_OBJECT(menubar), "zelk-menu-actions", owned,
                           [](gpointer p) { delete static_cast<GtkMenuActions*>(p); });
    if (auto filled = fill_menu(menubar, bar.submenus, accels, owned); !filled) {
        g_object_unref(menubar);
        return fail(filled.error());
    }
    return menubar;
}

}  // namespace zelk
