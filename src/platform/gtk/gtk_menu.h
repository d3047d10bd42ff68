// The GTK form of the application's menu bar: a GtkMenuBar per frame, its accelerators bound in the
// frame's own accelerator group. Private to the GTK backend.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <gtk/gtk.h>

#include "base/result.h"
#include "platform/menu.h"

namespace zelk {

struct GtkMenuActions {
    std::function<void(const std::string& id)> on_item;
    std::function<void(StandardMenuItem item)> on_standard;
};

// "CmdOrCtrl+Shift+D" and the like as a GDK key and modifiers; Control stands for CmdOrCtrl.
Result<std::pair<guint, GdkModifierType>> parse_menu_accelerator(std::string_view text);

// Whether `build_gtk_menu_bar` can build the bar (every accelerator is one this desktop knows),
// without making a widget.
Status check_menu_bar(const MenuBar& bar);

// Builds the bar; its accelerators go into `accels`, which the frame's window carries. Standard items
// this desktop has no counterpart for are left out, together with a separator that would then stand
// alone. Main thread.
Result<GtkWidget*> build_gtk_menu_bar(const MenuBar& bar, GtkAccelGroup* accels, GtkMenuActions actions);

}  // namespace zelk
