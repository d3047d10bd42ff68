// The real desktop on Linux: GTK 3 windows with WebKitGTK webviews. This header is free of GTK
// types; everything GTK stays in src/platform/gtk.
#pragma once

#include <span>
#include <string>

#include "base/result.h"
#include "platform/platform.h"

namespace zelk {

// The text of a build that has no display to open windows on.
inline constexpr const char* NO_DISPLAY_TEXT =
    "no display: cannot open the window system (is DISPLAY or WAYLAND_DISPLAY set?)";

// What the desktop is told about the application.
struct GtkPlatformOptions {
    // The name the desktop shows for the application.
    std::string application_name;
    // The application's identifier: it names the data folder.
    std::string identifier;
    // 32 x 32 x 4 bytes of RGBA, rows from the top: the window icon where the installed one is not
    // found. Must stay valid for the life of the process; anything but that size is ignored.
    std::span<const unsigned char> default_icon_rgba;
};

// Initialises GTK with the process arguments and builds every part of the desktop: windows,
// dialogs, the desktop session, the Secret Service keychain and the window-frame store in the
// data folder. The parts live until the process ends. Call once, on the thread that will run the
// event loop. Fails with NO_DISPLAY_TEXT when no display can be opened.
Result<Platform*> build_gtk_platform(const GtkPlatformOptions& options, int argc, char** argv);

}  // namespace zelk
