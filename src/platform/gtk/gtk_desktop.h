// The desktop session of the GTK backend: URL opener and languages from the system desktop,
// the launcher badge over D-Bus and the GTK clipboard. Private to the GTK backend.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/event_loop.h"
#include "platform/glib/glib_handle.h"
#include "platform/linux/system_desktop.h"

typedef struct _GDBusConnection GDBusConnection;

namespace zelk {

// The desktop file the launcher knows the application by.
inline constexpr const char* LAUNCHER_APP_URI = "application://zelk-vaskor.desktop";

class GtkDesktop final : public Desktop {
public:
    explicit GtkDesktop(EventLoop& loop) : loop_(loop) {}

    Status open_externally(const std::string& url) override;
    std::vector<std::string> preferred_languages() const override;
    // Shows `count` on the launcher icon (a count of none or below 1 clears it), through the
    // Unity LauncherEntry signal on the session bus; docks that do not listen ignore it. Fails
    // only when there is no session bus. Thread-safe.
    Status set_badge_count(std::optional<std::int64_t> count) override;
    // Puts `text` on the clipboard. Thread-safe: from another thread it is posted to the main thread.
    Status copy_text(std::string text) override;

private:
    EventLoop& loop_;
    SystemDesktop system_;
    std::mutex bus_mutex_;
    GObjectHandle<GDBusConnection> bus_;
};

}  // namespace zelk
