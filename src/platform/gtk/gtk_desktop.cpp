#include "platform/gtk/gtk_desktop.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

namespace zelk {

namespace {
// Any path of ours will do: listeners match the signal by its interface and the app URI in it.
constexpr const char* LAUNCHER_ENTRY_PATH = "/com/canonical/unity/launcherentry/zelk_vaskor";
}  // namespace

Status GtkDesktop::open_externally(const std::string& url) { return system_.open_externally(url); }

std::vector<std::string> GtkDesktop::preferred_languages() const { return system_.preferred_languages(); }

Status GtkDesktop::set_badge_count(std::optional<std::int64_t> count) {
    std::lock_guard lock(bus_mutex_);
    if (!bus_) {
        GErrorHandle error;
        bus_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
        if (!bus_) return fail(error_message(error.get(), "no session bus"));
    }
    const bool shown = count && *count > 0;
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(shown ? *count : 0));
    g_variant_builder_add(&properties, "{sv}", "count-visible", g_variant_new_boolean(shown ? TRUE : FALSE));
    GErrorHandle error;
    // The floating parameters are taken over by the call.
    const gboolean sent =
        g_dbus_connection_emit_signal(bus_.get(), nullptr, LAUNCHER_ENTRY_PATH, "com.canonical.Unity.LauncherEntry",
                                      "Update", g_variant_new("(sa{sv})", LAUNCHER_APP_URI, &properties), error.out());
    if (!sent) return fail(error_message(error.get(), "the badge could not be sent"));
    return {};
}

Status GtkDesktop::copy_text(std::string text) {
    auto copy = [text = std::move(text)] {
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
        // Hands the text to a clipboard manager, where one runs, so it outlives the application.
        gtk_clipboard_store(clipboard);
    };
    if (loop_.is_main_thread()) {
        copy();
        return {};
    }
    if (!loop_.post(std::move(copy))) return fail("main thread unavailable");
    return {};
}

}  // namespace zelk
