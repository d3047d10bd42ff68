// The application on a real display: the first window shows the splash page while the Vaskor
// origin loads (it cannot load here: there is no network), and an exit request ends the loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "e2e_session.h"
#include "platform/main_thread.h"
#include "platform/windows.h"
#include "support/test_support.h"

namespace zelk::e2e {
namespace {

constexpr const char* DOM_PROBE = R"js(
(function () {
  // Only the splash page answers; the blank page before it stays silent.
  if (location.protocol !== "zelk-vaskor:") return;
  function go() {
    report("dom", {
      text: document.body ? document.body.innerText : "",
      native: typeof window.__ZELK_VASKOR_NATIVE__,
      logo: document.images.length > 0 && document.images[0].complete && document.images[0].naturalWidth > 0
    });
  }
  if (document.readyState === "complete") go(); else window.addEventListener("load", go);
})();
)js";

TEST(SplashWindow, shows_the_splash_page_in_the_first_window_and_exits_on_request) {
    test::TempDir home;
    Session session(home.path(), 0, nullptr);
    std::optional<Report> dom;
    Result<std::string> png = fail("not taken");
    bool splash_kept = false;
    std::vector<std::string> labels;
    const int code = session.run([&](Session& s) {
        auto& windows = s.app().windows();
        if (s.wait_until([&] { return windows.current_url("main") == std::string(APP_SPLASH_URL); })) {
            dom = s.probe("main", DOM_PROBE, "dom");
            png = s.snapshot("main");
            // The Vaskor page cannot load without a network; the splash page stays on screen.
            splash_kept = !s.wait_until([&] { return windows.current_url("main") != std::string(APP_SPLASH_URL); },
                                        std::chrono::milliseconds(1500));
            labels = windows.labels();
        }
        s.app().loop().request_exit(0);
    });

    EXPECT_EQ(code, 0);
    EXPECT_EQ(labels, std::vector<std::string>{"main"});
    ASSERT_TRUE(dom.has_value()) << "the splash page never reported";
    EXPECT_EQ(dom->page_url, std::string(APP_SPLASH_URL));
    EXPECT_TRUE(dom->from_app_content);
    EXPECT_NE(dom->value["text"].get<std::string>().find("Öppnar Zelk Vaskor…"), std::string::npos);
    EXPECT_EQ(dom->value["native"], "object");
    EXPECT_EQ(dom->value["logo"], true);
    EXPECT_TRUE(splash_kept);
    ASSERT_TRUE(png.has_value()) << png.error();
    test::write_file(std::filesystem::path(ZELK_TEST_BINARY_DIR) / "e2e-splash.png", *png);
    // Background, text and logo: a blank page would have one colour.
    EXPECT_GT(distinct_png_colours(*png), 8u);
    // Once the loop has ended, posted work is dropped and a waiter is told so.
    EXPECT_FALSE(session.app().loop().post([] {}));
    std::thread waiter([&] {
        auto answer = run_on_main_thread(session.app().loop(), [] { return 1; });
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), MAIN_THREAD_GONE);
    });
    waiter.join();
    const auto events = session.run_events();
    const std::vector<RunEventKind> expected{RunEventKind::Ready, RunEventKind::ExitRequested, RunEventKind::Exit};
    EXPECT_EQ(events, expected);
}

}  // namespace
}  // namespace zelk::e2e
