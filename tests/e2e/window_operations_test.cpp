// Window frames, tabs and the late replies of real windows: what the key monitor, the window
// arrangement and the tab commands rely on.
#include <gtest/gtest.h>

#include <glib.h>

#include <future>
#include <mutex>
#include <thread>
#include <type_traits>

#include "base/fs.h"
#include "e2e_session.h"
#include "platform/main_thread.h"
#include "platform/windows.h"
#include "services/vaskor_origin.h"
#include "shell/vaskor_windows.h"
#include "support/test_support.h"

namespace zelk::e2e {
namespace {

// Runs `fn` on the main thread and answers its value.
template <typename Fn>
auto on_main(Session& s, Fn fn) {
    auto outcome = run_on_main_thread(s.app().loop(), std::move(fn));
    if constexpr (!std::is_void_v<std::invoke_result_t<Fn>>) return std::move(*outcome);
}

// Counts the toolkit's warnings and critical messages (a signal or object used after it was freed
// shows as one) while it lives.
class ToolkitWarnings {
public:
    ToolkitWarnings() {
        for (const char* domain : {"GLib-GObject", "Gtk", "Gdk"}) {
            handlers_.emplace_back(domain,
                                   g_log_set_handler(domain, GLogLevelFlags(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL),
                                                     &ToolkitWarnings::count, this));
        }
    }
    ~ToolkitWarnings() {
        for (const auto& [domain, id] : handlers_) g_log_remove_handler(domain, id);
    }
    std::vector<std::string> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    static void count(const gchar* domain, GLogLevelFlags, const gchar* message, gpointer self) {
        auto* warnings = static_cast<ToolkitWarnings*>(self);
        std::lock_guard lock(warnings->mutex_);
        warnings->messages_.push_back(std::string(domain) + ": " + message);
    }
    std::vector<std::pair<const char*, guint>> handlers_;
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
};

TEST(WindowOperations, frames_tabs_and_late_replies_follow_the_desktop) {
    ToolkitWarnings warnings;
    test::TempDir home;
    Session session(home.path(), 0, nullptr);
    std::optional<std::optional<Rect>> area;
    bool filled = false, restored = false, moved = false, centred = false, saved = false, joined = false, split = false,
         merged = false, late_reply_dropped = false, focused = false;
    Status bad_menu = {};
    std::vector<std::string> labels_after_destroy;
    std::string saved_file;
    Result<std::string> gone_snapshot = std::string();
    const int code = session.run([&](Session& s) {
        auto& windows = s.app().windows();
        auto frame_of = [&](const std::string& label) {
            return on_main(s, [&] { return windows.outer_frame(label); });
        };
        if (!s.wait_until([&] { return windows.current_url("main") == std::string(APP_SPLASH_URL); })) {
            s.app().loop().request_exit(1);
            return;
        }
        area = on_main(s, [&] { return windows.work_area("main").value_or(std::nullopt); });
        // The first window stands alone and fills the work area.
        filled = area && *area && s.wait_until([&] {
            auto f = windows.outer_frame("main");
            return f && *f == **area;
        });
        // "restore" brings back the frame it opened with: the default size, centred.
        on_main(s, [&] { (void)arrange_window(s.app(), "main", "restore"); });
        restored = s.wait_until([&] {
            auto f = windows.outer_frame("main");
            return f && *f == Rect{240, 90, 1440, 900};
        });
        // Moving and resizing, then centring on the monitor.
        on_main(s, [&] {
            (void)windows.set_outer_position("main", 100, 50);
            (void)windows.set_outer_size("main", 800, 600);
        });
        moved = s.wait_until([&] {
            auto f = windows.outer_frame("main");
            return f && *f == Rect{100, 50, 800, 600};
        });
        on_main(s, [&] { (void)windows.center("main"); });
        centred = s.wait_until([&] {
            auto f = windows.outer_frame("main");
            return f && *f == Rect{560, 240, 800, 600};
        });
        // The window given focus is the focused one.
        on_main(s, [&] { (void)windows.set_focus("main"); });
        focused = s.wait_until([&] { return windows.focused_label() == std::string("main"); });
        // The frame is kept under the window's autosave name, in the data folder's file.
        saved = s.wait_until([&] {
            return s.app().platform().settings->get("ZelkVaskorWindow.main") == std::string("560 240 800 600");
        });
        saved_file = read_file_text(*s.app().platform().data_dir / "window-frames.json").value_or("");

        // A tab of "main" shares its window; moved to a window of its own it gets another frame;
        // merging joins it again.
        auto tab = on_main(s, [&] { return open_vaskor_window(s.app(), vaskor_url().href(), std::string("main")); });
        if (tab && *tab == "vaskor-1") {
            joined = s.wait_until([&] { return windows.outer_frame("vaskor-1") == windows.outer_frame("main"); });
            on_main(s, [&] { (void)windows.perform_tab_action("vaskor-1", TabAction::MoveToNewWindow); });
            split = s.wait_until([&] {
                auto a = windows.outer_frame("vaskor-1");
                auto b = windows.outer_frame("main");
                return a && b && a->x == b->x + 32 && a->y == b->y + 32;
            });
            on_main(s, [&] { (void)windows.perform_tab_action("main", TabAction::MergeAll); });
            merged = s.wait_until([&] { return windows.outer_frame("vaskor-1") == windows.outer_frame("main"); });

            // A message whose window is destroyed before its reply: the reply is dropped.
            s.probe("vaskor-1",
                    "if (location.protocol === 'zelk-vaskor:') {"
                    "  window.webkit.messageHandlers.zelkVaskorIpc.postMessage({e2e_hold: 1});"
                    "  report('held', true);"
                    "}",
                    "held");
            auto held = s.wait_held_reply();
            on_main(s, [&] { (void)windows.destroy("vaskor-1"); });
            if (held) {
                std::thread([reply = std::move(*held)] { reply(R"({"ok":"late"})"); }).join();
                // The application goes on: a later round trip from "main" still works.
                late_reply_dropped = s.probe("main", "report('alive', true);", "alive").has_value();
            }
            labels_after_destroy = windows.labels();
            auto promise = std::make_shared<std::promise<Result<std::string>>>();
            auto future = promise->get_future();
            s.app().loop().post([&, promise] {
                windows.snapshot_png("vaskor-1", [promise](Result<std::string> png) { promise->set_value(png); });
            });
            gone_snapshot = future.get();
        }
        // A menu with a key this desktop has no name for, two submenus deep, is refused whole.
        bad_menu = on_main(s, [&] {
            const MenuEntry inner = menu_submenu(
                "Inner", {menu_item("ok", "Fine", "CmdOrCtrl+Shift+D"), menu_item("bad", "Bad", "CmdOrCtrl+Nope")});
            const MenuBar bar{{menu_submenu("Outer", {menu_separator(), inner})}, "Zelk Vaskor", "1.0.0"};
            return windows.set_menu_bar(bar, [](const std::string&) {});
        });
        s.app().loop().request_exit(0);
    });

    EXPECT_EQ(code, 0);
    ASSERT_TRUE(area.has_value() && area->has_value());
    EXPECT_EQ(**area, (Rect{0, 0, 1920, 1080}));  // Xvfb's screen, with no panel
    EXPECT_TRUE(filled);
    EXPECT_TRUE(restored);
    EXPECT_TRUE(moved);
    EXPECT_TRUE(centred);
    EXPECT_TRUE(focused);
    EXPECT_TRUE(saved);
    EXPECT_NE(saved_file.find("\"ZelkVaskorWindow.main\": \"560 240 800 600\""), std::string::npos) << saved_file;
    EXPECT_TRUE(joined);
    EXPECT_TRUE(split);
    EXPECT_TRUE(merged);
    EXPECT_TRUE(late_reply_dropped);
    EXPECT_EQ(labels_after_destroy, std::vector<std::string>{"main"});
    ASSERT_FALSE(gone_snapshot.has_value());
    EXPECT_EQ(gone_snapshot.error(), "window not found");
    ASSERT_FALSE(bad_menu.has_value());
    EXPECT_EQ(bad_menu.error(), "unknown accelerator key `Nope`");
    // Building the menu bar, the frames and the tabs warned of nothing.
    EXPECT_EQ(warnings.messages(), std::vector<std::string>{});
}

TEST(WindowOperations, the_lower_halves_of_the_screen_keep_the_window_on_it) {
    test::TempDir home;
    Session session(home.path(), 0, nullptr);
    std::vector<std::string> off_screen;
    const int code = session.run([&](Session& s) {
        auto& windows = s.app().windows();
        if (!s.wait_until([&] { return windows.current_url("main") == std::string(APP_SPLASH_URL); })) {
            s.app().loop().request_exit(1);
            return;
        }
        const auto area = on_main(s, [&] { return windows.work_area("main").value_or(std::nullopt); });
        if (!area) {
            s.app().loop().request_exit(1);
            return;
        }
        // Half of the 1080 pixels is less than the window's minimum height: the window ends at the
        // lower edge of the screen and starts no higher than its upper edge.
        for (const char* keyword : {"bottom", "bottom-left", "bottom-right"}) {
            on_main(s, [&] { (void)arrange_window(s.app(), "main", keyword); });
            const bool inside = s.wait_until(
                [&] {
                    auto f = windows.outer_frame("main");
                    return f && f->y >= area->y &&
                           f->y + static_cast<std::int64_t>(f->height) == area->y + area->height && f->height >= 560;
                },
                10s);
            if (!inside) off_screen.push_back(keyword);
        }
        s.app().loop().request_exit(0);
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(off_screen, std::vector<std::string>{});
}

}  // namespace
}  // namespace zelk::e2e
