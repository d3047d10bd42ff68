/*
 * Starts GTK, builds the parts of the desktop backend and hands them out through one Platform of
 * plain pointers. The program name is set before GTK starts, and the icon only afterwards, since
 * the icon theme needs a display. The parts refer to one another, so they are created in order of
 * dependence: settings before windows, windows before dialogs.
 */
#include "platform/gtk/gtk_platform.h"

#include <gtk/gtk.h>

#include "platform/glib/glib_handle.h"
#include "platform/gtk/gtk_desktop.h"
#include "platform/gtk/gtk_dialogs.h"
#include "platform/gtk/gtk_event_loop.h"
#include "platform/gtk/gtk_windows.h"
#include "platform/linux/json_settings_store.h"
#include "platform/linux/data_dir.h"
#include "platform/secret/secret_keychain.h"

namespace zelk {

namespace {

// The name the desktop knows the application by: its .desktop file, its icon and the window
// class all carry it.
constexpr const char* DESKTOP_NAME = "zelk-vaskor";

// Holds the parts at fixed addresses, which the pointers in platform and the references between
// parts rely on. It must not be moved or freed once built.
struct GtkPlatformParts {
    GtkEventLoop loop;
    NavigationHooks navigation;
    std::unique_ptr<JsonSettingsStore> settings;
    std::unique_ptr<GtkWindowSystem> windows;
    std::unique_ptr<GtkDialogs> dialogs;
    std::unique_ptr<GtkDesktop> desktop;
    std::unique_ptr<Keychain> keychain;
    Platform platform;
};

void set_default_icon(std::span<const unsigned char> rgba) {
    gtk_window_set_default_icon_name(DESKTOP_NAME);
    // The embedded icon stands in where the installed one is not found.
    constexpr int SIDE = 32;
    // 32 * 32 * 4 is 4096 bytes; the pixbuf call below reads exactly that much without checking
    // the length.
    if (rgba.size() != static_cast<std::size_t>(SIDE * SIDE * 4)) return;
    // The pixbuf uses the caller's bytes without copying them, hence the null destroy function.
    GObjectHandle<GdkPixbuf> icon(
        gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, SIDE, SIDE, SIDE * 4, nullptr, nullptr));
    if (!icon) return;
    if (!gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), DESKTOP_NAME)) gtk_window_set_default_icon(icon.get());
}

}  // namespace

Result<Platform*> build_gtk_platform(const GtkPlatformOptions& options, int argc, char** argv) {
    g_set_prgname(DESKTOP_NAME);
    g_set_application_name(options.application_name.c_str());
    // Nothing has been allocated yet, so a missing display needs no cleanup.
    if (!gtk_init_check(&argc, &argv)) return fail(NO_DISPLAY_TEXT);
    set_default_icon(options.default_icon_rgba);

    // Lives as long as the process: windows and callbacks refer to these parts until the end.
    auto* parts = new GtkPlatformParts();
    // Failing to find the folder does not stop the start: both paths stay empty, and the error
    // travels on in platform.data_dir.
    Result<std::filesystem::path> data_dir = resolve_app_data_dir(options.identifier);
    std::optional<std::filesystem::path> frames_file;
    std::optional<std::string> website_data;
    if (data_dir) {
        frames_file = *data_dir / WINDOW_FRAMES_FILE;
        website_data = (*data_dir / "webview").string();
    }
    parts->settings = std::make_unique<JsonSettingsStore>(frames_file);
    parts->windows = std::make_unique<GtkWindowSystem>(parts->loop, parts->navigation, *parts->settings, website_data);
    GtkWindowSystem* windows = parts->windows.get();
    // The parent window is looked up at each call, not fixed now, when no window has been opened
    // yet.
    parts->dialogs = std::make_unique<GtkDialogs>([windows] { return windows->dialog_parent(); });
    parts->desktop = std::make_unique<GtkDesktop>(parts->loop);
    parts->keychain = std::make_unique<SecretKeychain>();

    Platform& platform = parts->platform;
    platform.loop = &parts->loop;
    platform.windows = parts->windows.get();
    platform.dialogs = parts->dialogs.get();
    platform.desktop = parts->desktop.get();
    platform.navigation = &parts->navigation;
    platform.keychain = parts->keychain.get();
    platform.settings = parts->settings.get();
    // Moved last, after the paths above have been derived from it.
    platform.data_dir = std::move(data_dir);
    return &platform;
}

}  // namespace zelk
