#include "platform/gtk/gtk_held_keys.h"

#include <set>

#include <gtk/gtk.h>

// Xlib's headers come last: their macros (Status, None, ...) would rename the names of anything
// included after them. This file is kept out of the batched builds for the same reason.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace zelk {

namespace {

using HeldKeys = std::set<guint16>;

gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
    return static_cast<HeldKeys*>(data)->count(event->hardware_keycode) != 0 ? TRUE : FALSE;
}

gboolean on_key_release(GtkWidget*, GdkEventKey* event, gpointer data) {
    static_cast<HeldKeys*>(data)->erase(event->hardware_keycode);
    return FALSE;
}

}  // namespace

void ignore_keys_held_before(GtkWidget* dialog) {
    auto* held = new HeldKeys;
    GdkDisplay* display = gtk_widget_get_display(dialog);
    if (GDK_IS_X11_DISPLAY(display)) {
        // A bit for each of the 256 key codes, set while the key is down.
        char keys[32] = {};
        XQueryKeymap(gdk_x11_display_get_xdisplay(display), keys);
        for (int code = 0; code < 256; ++code) {
            if ((static_cast<unsigned char>(keys[code / 8]) >> (code % 8)) & 1U)
                held->insert(static_cast<guint16>(code));
        }
    }
    // The set goes with the dialog, after its handlers.
    g_object_set_data_full(G_OBJECT(dialog), "zelk-held-keys", held,
                           [](gpointer keys) { delete static_cast<HeldKeys*>(keys); });
    // Connected before the dialog's own handling of keys, which runs last.
    g_signal_connect(dialog, "key-press-event", G_CALLBACK(on_key_press), held);
    g_signal_connect(dialog, "key-release-event", G_CALLBACK(on_key_release), held);
}

}  // namespace zelk
