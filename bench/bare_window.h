// The bare programs' toplevel window: the size of the application's windows, which fill the work
// area of their monitor, so that both sides paint the same number of pixels.
#pragma once

#include <gtk/gtk.h>

namespace bench_bare {

inline GtkWidget* new_work_area_window() {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GdkRectangle area{0, 0, 1440, 900};
    if (GdkMonitor* monitor = gdk_display_get_primary_monitor(gdk_display_get_default())) {
        gdk_monitor_get_workarea(monitor, &area);
    } else if (GdkMonitor* first = gdk_display_get_monitor(gdk_display_get_default(), 0)) {
        gdk_monitor_get_workarea(first, &area);
    }
    gtk_window_set_default_size(GTK_WINDOW(window), area.width, area.height);
    gtk_window_move(GTK_WINDOW(window), area.x, area.y);
    return window;
}

}  // namespace bench_bare
