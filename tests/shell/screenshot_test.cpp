/*
 * Turns window snapshots into data URLs and checks both results and error texts, first through the
 * encoder alone and then through the whole screenshot command. For the command, the test's thread
 * acts as the main thread while the command waits on another one. The snapshot is made only when
 * the main thread runs its pending tasks, so the helper either keeps running them or holds them
 * back to force the time-out.
 */
#include <gtest/gtest.h>

#include <future>

#include "platform/headless/headless.h"
#include "services/vaskor_origin.h"
#include "shell/app.h"
#include "shell/screenshot.h"
#include "shell/startup.h"
#include "shell/vaskor_windows.h"

namespace zelk {
namespace {

TEST(ScreenshotEncoding, a_png_becomes_a_base64_data_url_up_to_ten_mebibytes) {
    EXPECT_EQ(*encode_snapshot_png(std::string("Man")), "data:image/png;base64,TWFu");
    EXPECT_EQ(*encode_snapshot_png(std::string("Ma")), "data:image/png;base64,TWE=");
    // The length is given because the bytes hold a NUL. FF FE 00 gives "//4A", which pins the
    // standard alphabet with its slash, and the single byte left over ends in two padding signs.
    EXPECT_EQ(*encode_snapshot_png(std::string("\xff\xfe\x00\x01", 4)), "data:image/png;base64,//4AAQ==");

    EXPECT_EQ(MAX_SCREENSHOT_PNG_BYTES, 10485760u);
    // The limit counts PNG bytes, not encoded text: exactly 10485760 bytes pass although their
    // base64 form has 13981016 characters.
    EXPECT_TRUE(encode_snapshot_png(std::string(MAX_SCREENSHOT_PNG_BYTES, 'x')));
    const auto too_big = encode_snapshot_png(std::string(MAX_SCREENSHOT_PNG_BYTES + 1, 'x'));
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error(), "Skärmbilden är för stor");

    const auto no_image = encode_snapshot_png(fail("snapshot failed"));
    ASSERT_FALSE(no_image);
    EXPECT_EQ(no_image.error(), "Skärmbilden kunde inte tas");
}

struct ScreenshotFixture : testing::Test {
    HeadlessPlatform desktop;
    Application app{desktop.platform(), "k", *build_compiled_context()};
    std::string main;

    ScreenshotFixture() {
        // Adopting the thread comes first, since a window can be opened only on the main thread.
        desktop.loop.adopt_current_thread();
        main = open_vaskor_window(app, vaskor_url().href(), std::nullopt).value_or("");
    }

    // Runs the command on another thread, as the blocking pool would, while this thread plays the
    // main thread (or, with `main_thread_busy`, stays away until the command has answered).
    Result<std::string> capture(const std::string& label, std::chrono::nanoseconds wait,
                                bool main_thread_busy = false) {
        auto answer = std::async(std::launch::async, [&] { return capture_feedback_screenshot(app, label, wait); });
        while (answer.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
            if (!main_thread_busy) desktop.loop.run_pending();
        }
        auto result = answer.get();
        desktop.loop.run_pending();  // a late snapshot is dropped
        return result;
    }
};

TEST_F(ScreenshotFixture, the_calling_window_is_pictured) {
    const auto picture = capture(main, std::chrono::seconds(20));
    ASSERT_TRUE(picture) << picture.error();
    EXPECT_EQ(*picture, *encode_snapshot_png(HEADLESS_SNAPSHOT_PNG));
    const auto gone = capture("vaskor-9", std::chrono::seconds(20));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "Skärmbilden kunde inte tas");
}

TEST_F(ScreenshotFixture, a_snapshot_that_does_not_arrive_in_time_answers_the_time_out_text) {
    // No pending task runs during these 20 ms, so the answer can come only from the command's own
    // time limit.
    const auto late = capture(main, std::chrono::milliseconds(20), true);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), "Skärmbilden tog för lång tid");
}

}  // namespace
}  // namespace zelk
