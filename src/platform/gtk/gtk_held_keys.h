// Keys held down since before a dialog appeared, kept from answering it. Private to the GTK backend.
#pragma once

typedef struct _GtkWidget GtkWidget;

namespace zelk {

// From now on `dialog` ignores the presses of each key that is held down at this moment, until that
// key is released. Such a key was pressed before the dialog appeared, for something else, and what
// the dialog receives of it are the window system's repeats (some tens a second while it stays
// down): no answer to the dialog. This happens when a key's release never arrives, as with
// `xdotool key --window` when the press closed the window it was sent to. Only X11 says which keys
// are down; elsewhere (Wayland, where a new window starts without the repeats of keys held before)
// nothing is ignored. Main thread.
void ignore_keys_held_before(GtkWidget* dialog);

}  // namespace zelk
