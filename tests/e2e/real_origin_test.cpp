// Vaskor pages on the real origin: run under tests/fakes/real_origin.py, which serves the
// compiled-in Vaskor host (and a few other hosts) on 127.0.0.1 over TLS through a local proxy, so
// the application loads https://app.zelkvaskor.example/ as it would from the network. The
// desktop's URL opener is a stand-in first on PATH that writes down what it was handed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "e2e_session.h"
#include "platform/main_thread.h"
#include "platform/gtk/gtk_windows.h"
#include "shell/close_guard.h"
#include "shell/page_script.h"
#include "support/test_support.h"

namespace zelk::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* VASKOR_PAGE = "https://app.zelkvaskor.example/";
constexpr const char* OTHER_PAGE = "https://other.zelkvaskor.example/";
constexpr const char* OUTSIDE_PAGE = "https://outside.zelkvaskor.example/away.html";

// A stand-in for xdg-open, first on PATH: it appends its one argument to `record`.
void install_url_opener(const fs::path& home) {
    const fs::path bin = home / "bin";
    fs::create_directories(bin);
    const fs::path opener = bin / "xdg-open";
    test::write_file(opener, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + (home / "opened.txt").string() + "\"\n");
    fs::permissions(opener, fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (bin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")).c_str(), 1);
}

std::string opened_urls(const fs::path& home) {
    std::error_code ignored;
    if (!fs::exists(home / "opened.txt", ignored)) return "";
    return test::read_file(home / "opened.txt");
}

bool shows(Session& s, const std::string& label, const std::string& url) {
    return s.wait_until([&] { return s.app().windows().current_url(label) == url; });
}

constexpr const char* FRAMES_PROBE = R"js(
  if (location.hostname === "app.zelkvaskor.example" && window.frameReports &&
      frameReports.embed && frameReports.data) {
    report("frames", frameReports);
  }
)js";

constexpr const char* STILL_HERE_PROBE = R"js(
  if (window.stillHere === 1) report("still_here", location.href);
)js";

TEST(RealOrigin, inline_frames_of_other_sites_load_while_a_link_to_another_site_goes_to_the_default_handler) {
    test::TempDir home;
    install_url_opener(home.path());
    Session session(home.path(), 0, nullptr);
    std::optional<Report> frames;
    std::optional<Report> after_link;
    std::optional<Report> after_data;
    std::string url_after_link;
    std::string url_after_data;
    bool handed_over = false;
    const int code = session.run([&](Session& s) {
        if (!shows(s, "main", VASKOR_PAGE)) {
            s.app().loop().request_exit(0);
            return;
        }
        frames = s.probe("main", FRAMES_PROBE, "frames");
        // The link is followed as a click would follow it: in the top frame.
        (void)s.eval("main", "window.stillHere = 1; document.getElementById('away').click();");
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!(handed_over = opened_urls(home.path()).find(OUTSIDE_PAGE) != std::string::npos) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
        }
        // The refused page never replaced the Vaskor page: its script state is still there.
        after_link = s.probe("main", STILL_HERE_PROBE, "still_here", 5s);
        url_after_link = s.app().windows().current_url("main").value_or("");
        // A data URL is for inline frames only: the top frame refuses it and nothing is opened.
        (void)s.eval("main", "location.href = 'data:text/html,<title>data</title>data';");
        std::this_thread::sleep_for(1500ms);
        after_data = s.probe("main", STILL_HERE_PROBE, "still_here", 5s);
        url_after_data = s.app().windows().current_url("main").value_or("");
        s.app().loop().request_exit(0);
    });
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(frames.has_value()) << "the inline frames never reported";
    EXPECT_EQ(frames->value["embed"], "https://embed.zelkvaskor.example/embed.html");
    EXPECT_EQ(frames->value["data"], "data:");
    EXPECT_TRUE(handed_over) << "opened: " << opened_urls(home.path());
    EXPECT_EQ(opened_urls(home.path()), std::string(OUTSIDE_PAGE) + "\n");
    ASSERT_TRUE(after_link.has_value()) << "the Vaskor page was replaced";
    EXPECT_EQ(after_link->value, VASKOR_PAGE);
    EXPECT_EQ(url_after_link, VASKOR_PAGE);
    ASSERT_TRUE(after_data.has_value()) << "the data URL replaced the Vaskor page";
    EXPECT_EQ(url_after_data, VASKOR_PAGE);
}

constexpr const char* BRIDGE_PROBE = R"js(
(async function () {
  if (location.protocol !== "https:") return;
  var result = {href: location.href};
  try {
    result.ok = await window.__ZELK_VASKOR_NATIVE__.invoke("keychain_get", {key: "zelk_e2e_probe"});
  } catch (e) {
    result.error = String(e && e.message !== undefined ? e.message : e);
  }
  report("bridge_" + location.hostname, result);
})();
)js";

TEST(RealOrigin, the_bridge_admits_the_vaskor_page_and_refuses_the_same_page_on_another_origin) {
    test::TempDir home;
    install_url_opener(home.path());
    Session session(home.path(), 0, nullptr);
    std::optional<Report> vaskor;
    std::optional<Report> other;
    const int code = session.run([&](Session& s) {
        if (shows(s, "main", VASKOR_PAGE)) {
            vaskor = s.probe("main", BRIDGE_PROBE, "bridge_app.zelkvaskor.example");
        }
        // The same page with the same page script, in a window with a Vaskor label, but on another
        // origin: only the origin tells the two apart.
        auto opened = run_on_main_thread(s.app().loop(), [&] {
            WindowOptions options;
            options.label = "vaskor-2";
            options.url = OTHER_PAGE;
            options.title = "other";
            options.init_script = build_page_script(s.app().context().version_text, s.app().ipc_key());
            return s.app().windows().open_window(options);
        });
        if (opened && *opened && shows(s, "vaskor-2", OTHER_PAGE)) {
            other = s.probe("vaskor-2", BRIDGE_PROBE, "bridge_other.zelkvaskor.example");
        }
        s.app().loop().request_exit(0);
    });
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(vaskor.has_value()) << "the Vaskor page never reported";
    EXPECT_EQ(vaskor->value, Json({{"href", VASKOR_PAGE}, {"ok", nullptr}}));
    EXPECT_EQ(vaskor->page_url, std::optional<std::string>(VASKOR_PAGE));
    ASSERT_TRUE(other.has_value()) << "the page on the other origin never reported";
    EXPECT_EQ(other->value, Json({{"href", OTHER_PAGE}, {"error", "Command keychain_get not allowed by ACL"}}));
    EXPECT_EQ(opened_urls(home.path()), "");
}

}  // namespace
}  // namespace zelk::e2e

namespace zelk::e2e {
namespace {

// Marks the page dirty or clean: a dirty page cancels beforeunload, as a page with unsaved work does.
std::string set_dirty_script(bool dirty) {
    return std::string(
               "if (location.hostname === 'app.zelkvaskor.example') {"
               "  if (!window.dirtyGuard) {"
               "    window.dirtyGuard = true;"
               "    window.addEventListener('beforeunload', e => { if (window.isDirty) e.preventDefault(); });"
               "  }"
               "  window.isDirty = ") +
           (dirty ? "true" : "false") + "; report('dirty_" + (dirty ? "on" : "off") + "', true); }";
}

bool saw_event(Session& s, RunEventKind kind) {
    const auto events = s.run_events();
    return std::find(events.begin(), events.end(), kind) != events.end();
}

TEST(RealOrigin, the_close_button_asks_the_page_closes_a_clean_one_at_once_and_the_last_window_quits) {
    test::TempDir home;
    install_url_opener(home.path());
    Session session(home.path(), 0, nullptr);
    // The guard's waits and questions are counted, not run: no native question opens on the display.
    std::atomic<int> started{0};
    session.app().close_guard()->start_thread = [&started](std::function<void()>) { ++started; };
    bool dirty_kept_open = false;
    bool clean_closed = false;
    bool quit = false;
    const int code = session.run([&](Session& s) {
        auto* gtk = dynamic_cast<GtkWindowSystem*>(&s.app().windows());
        if (gtk == nullptr || !shows(s, "main", VASKOR_PAGE) || !s.probe("main", set_dirty_script(true), "dirty_on")) {
            s.app().loop().request_exit(1);
            return;
        }
        (void)run_on_main_thread(s.app().loop(), [&] { return gtk->request_close("main"); });
        // The probe's dirty answer reaches the guard through the bridge: a wait and a question.
        dirty_kept_open = s.wait_until([&] { return started.load() == 2; }) && s.app().windows().exists("main");
        {
            CloseGuard& guard = *s.app().close_guard();
            std::lock_guard lock(guard.pending_closes_mutex);
            dirty_kept_open = dirty_kept_open && guard.pending_closes.empty();
        }
        if (s.probe("main", set_dirty_script(false), "dirty_off")) {
            (void)run_on_main_thread(s.app().loop(), [&] { return gtk->request_close("main"); });
            clean_closed = poll_until([&] { return !s.app().windows().exists("main"); }) && started.load() == 3;
        }
        // It was the last window: the application quits on its own, through its exit handling.
        quit = poll_until([&] { return saw_event(s, RunEventKind::Exit); });
        if (!quit) s.app().loop().request_exit(1);
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(dirty_kept_open) << "questions started: " << started.load();
    EXPECT_TRUE(clean_closed) << "questions started: " << started.load();
    EXPECT_TRUE(quit) << "the application kept running without a window";
    EXPECT_TRUE(saw_event(session, RunEventKind::ExitRequested));
}

}  // namespace
}  // namespace zelk::e2e
