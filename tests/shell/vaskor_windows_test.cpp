/*
 * Opens, labels, tiles and zooms Vaskor windows on the headless desktop and compares the resulting
 * frames and state. The fixture makes the test's thread the main thread, without which no window
 * opens, and calls the shell functions directly with no loop running. The pure geometry is tested
 * apart from windows: one function cuts the work area into pieces, another moves a piece that must
 * grow to the minimum size. The later tests check the two together through arrangement calls and
 * key presses, where saved frames and zoom carry over from one call to the next.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/headless/headless.h"
#include "shell/app.h"
#include "shell/startup.h"
#include "services/vaskor_origin.h"
#include "shell/vaskor_windows.h"

namespace zelk {
namespace {

struct WindowsFixture : testing::Test {
    HeadlessPlatform desktop;
    Application app{desktop.platform(), "k", *build_compiled_context()};
    WindowsFixture() { desktop.loop.adopt_current_thread(); }
    // With a parent's label the window opens as a tab of that parent, without one as a standalone
    // window.
    std::string open(const std::optional<std::string>& parent = std::nullopt) {
        auto label = open_vaskor_window(app, vaskor_url().href(), parent);
        EXPECT_TRUE(label) << label.error();
        return label.value_or("");
    }
};

TEST_F(WindowsFixture, labels_start_at_main_and_reuse_it_only_when_every_window_is_closed) {
    EXPECT_EQ(open(), "main");
    EXPECT_EQ(open(), "vaskor-1");
    EXPECT_EQ(open(), "vaskor-2");
    for (const auto& label : desktop.windows.labels()) ASSERT_TRUE(desktop.windows.destroy(label));
    EXPECT_EQ(open(), "main");
    // Closing every window frees main but does not reset the counter, so the numbering goes on at
    // 3 and a number already used is not given out again.
    EXPECT_EQ(open(), "vaskor-3");
    WindowOptions taken;
    // A label in use by a window opened some other way is skipped: 4 is taken, so the next window
    // gets 5.
    taken.label = "vaskor-4";
    ASSERT_TRUE(desktop.windows.open_window(taken));
    EXPECT_EQ(open(), "vaskor-5");
}

TEST_F(WindowsFixture, a_window_carries_its_constants_and_the_page_script) {
    const std::string label = open();
    const auto window = desktop.windows.window(label);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->options.title, "Zelk Vaskor");
    EXPECT_EQ(window->options.min_width, 720);
    EXPECT_EQ(window->options.min_height, 560);
    EXPECT_EQ(window->options.background_rgba, 0xF5F6F8FFu);
    EXPECT_EQ(window->options.tab_group, "mirt.zelk.vaskor.mac.windows");
    // The name under which the frame is remembered ends in the window's label, so it differs from
    // window to window.
    EXPECT_EQ(window->options.frame_autosave_name, "ZelkVaskorWindow.main");
    EXPECT_NE(window->options.init_script.find("\"1.4.47\""), std::string::npos);
    // The placeholder must be gone from the script, replaced by the quoted version looked for
    // above.
    EXPECT_EQ(window->options.init_script.find("__ZELK_APP_VERSION__"), std::string::npos);
    EXPECT_TRUE(window->visible);
    EXPECT_EQ(desktop.windows.focused_label(), label);
}

TEST_F(WindowsFixture, off_the_main_thread_nothing_is_made) {
    // Starts as a success, so the failure checked below can only come from the call on the other
    // thread.
    Result<std::string> result = std::string();
    std::thread other([&] { result = open_vaskor_window(app, vaskor_url().href(), std::nullopt); });
    other.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "not on the main thread");
    EXPECT_TRUE(desktop.windows.labels().empty());
}

TEST_F(WindowsFixture, a_tab_joins_its_parent_and_a_standalone_window_fills_the_work_area) {
    desktop.windows.set_work_area(Rect{0, 30, 1920, 1050});
    const std::string main = open();
    EXPECT_EQ(desktop.windows.outer_frame(main).value(), (Rect{0, 30, 1920, 1050}));
    // It comes on screen at that size: its page is never laid out at the opening size first.
    EXPECT_EQ(desktop.windows.window(main)->first_shown_frame, (Rect{0, 30, 1920, 1050}));
    const std::string tab = open(main);
    EXPECT_EQ(desktop.windows.window(tab)->tab_group, desktop.windows.window(main)->tab_group);
    ASSERT_TRUE(arrange_window(app, main, "restore"));
    // Opening a standalone window saves the frame it had before it filled the work area, and
    // restore brings that frame back.
    EXPECT_EQ(desktop.windows.outer_frame(main).value(), (Rect{100, 100, 1440, 928}));
}

TEST(Arrangement, rectangles_split_the_work_area_with_the_remainder_on_the_right_and_below) {
    // Odd sizes on purpose. 1441 splits into 720 and 721, so the right half starts at 10 + 720 =
    // 730; 901 splits into 450 and 451, so the lower half starts at 20 + 450 = 470. The halves
    // meet without a gap or an overlap.
    const Rect area{10, 20, 1441, 901};
    struct Case {
        const char* keyword;
        Rect rect;
    } cases[] = {
        {"fill", {10, 20, 1441, 901}},          {"left", {10, 20, 720, 901}},
        {"right", {730, 20, 721, 901}},         {"top", {10, 20, 1441, 450}},
        {"bottom", {10, 470, 1441, 451}},       {"top-left", {10, 20, 720, 450}},
        {"top-right", {730, 20, 721, 450}},     {"bottom-left", {10, 470, 720, 451}},
        {"bottom-right", {730, 470, 721, 451}},
    };
    for (const auto& c : cases) EXPECT_EQ(arrangement_rect(area, c.keyword), c.rect) << c.keyword;
    // Keywords are matched exactly, case included. "center" and "restore" are refused here
    // although arranging a window accepts them, because they depend on the window's own frame and
    // not on the work area alone.
    for (const char* bad : {"centre", "Left", "center", "restore", "", "xx", "bottom-right-x"}) {
        EXPECT_FALSE(arrangement_rect(area, bad)) << bad;
    }
}

TEST(Arrangement, a_piece_smaller_than_the_windows_minimum_ends_at_the_work_areas_edge) {
    const Rect area{0, 30, 1920, 1050};
    const FrameSize minimum{720, 560};
    // The bottom piece ends at 555 + 525 = 1080, the area's lower edge. Grown to the minimum
    // height of 560 it would pass that edge, so it moves up to 1080 - 560 = 520. The narrow right
    // piece likewise grows from 320 to 720 wide and moves left to 1920 - 720 = 1200.
    struct Case {
        Rect piece;
        Rect placed;
    } cases[] = {
        {{0, 30, 1920, 525}, {0, 30, 1920, 560}},        // top: grows downwards, inside the area
        {{0, 555, 1920, 525}, {0, 520, 1920, 560}},      // bottom: ends at the lower edge
        {{960, 555, 960, 525}, {960, 520, 960, 560}},    // bottom-right
        {{1600, 30, 320, 1050}, {1200, 30, 720, 1050}},  // a narrow right piece ends at the right edge
        {{0, 30, 1920, 1050}, {0, 30, 1920, 1050}},      // larger than the minimum: unchanged
    };
    for (const auto& c : cases) EXPECT_EQ(fit_in_work_area(c.piece, area, minimum), c.placed);
    // A window larger than the whole area keeps its top-left corner.
    EXPECT_EQ(fit_in_work_area({0, 545, 1920, 525}, {0, 30, 600, 500}, minimum), (Rect{0, 30, 1920, 560}));
}

TEST_F(WindowsFixture, the_lower_halves_of_a_full_hd_screen_stay_on_it) {
    desktop.windows.set_work_area(Rect{0, 0, 1920, 1080});
    const std::string label = open();
    // Half of 1080 is 540, less than the minimum height of 560. The top half therefore grows down
    // to 560 and the bottom half starts at 520 instead of 540, so the two overlap by 40. The left
    // half is large enough and keeps its exact size.
    struct Case {
        const char* keyword;
        Rect frame;
    } cases[] = {
        {"bottom", {0, 520, 1920, 560}}, {"bottom-left", {0, 520, 960, 560}}, {"bottom-right", {960, 520, 960, 560}},
        {"top", {0, 0, 1920, 560}},      {"left", {0, 0, 960, 1080}},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(arrange_window(app, label, c.keyword));
        EXPECT_EQ(desktop.windows.outer_frame(label).value(), c.frame) << c.keyword;
    }
}

TEST_F(WindowsFixture, arrangements_keep_the_first_frame_and_restore_returns_to_it_exactly) {
    const std::string label = open();
    ASSERT_TRUE(desktop.windows.set_outer_position(label, 33, 44));
    ASSERT_TRUE(desktop.windows.set_outer_size(label, 801, 603));
    // Opening the window has already saved a frame. Without this line restore would return to that
    // one and not to the frame set just above.
    app.window_state()->saved_frames.clear();
    ASSERT_TRUE(arrange_window(app, label, "left"));
    // A second arrangement in a row must not save again, or restore would return to the left half
    // and not to the user's own frame.
    ASSERT_TRUE(arrange_window(app, label, "top-right"));
    EXPECT_EQ(desktop.windows.outer_frame(label).value(), (Rect{960, 0, 960, 560}));
    ASSERT_TRUE(arrange_window(app, label, "restore"));
    EXPECT_EQ(desktop.windows.outer_frame(label).value(), (Rect{33, 44, 801, 603}));
    // With nothing saved, restore centres.
    ASSERT_TRUE(arrange_window(app, label, "restore"));
    // The first restore used up the saved frame. The second one keeps the size and centres it,
    // with halves rounded down: (1920 - 801) / 2 gives 559 and (1080 - 603) / 2 gives 238.
    EXPECT_EQ(desktop.windows.outer_frame(label).value(), (Rect{559, 238, 801, 603}));
}

TEST_F(WindowsFixture, arrangements_and_tab_actions_report_their_errors) {
    const std::string label = open();
    ASSERT_TRUE(desktop.windows.set_outer_size(label, 3000, 500));
    ASSERT_TRUE(arrange_window(app, label, "center"));
    // Centring cuts the width of 3000 to the area's 1920 and keeps the height of 500, which puts
    // the top edge at (1080 - 500) / 2 = 290.
    EXPECT_EQ(desktop.windows.outer_frame(label).value(), (Rect{0, 290, 1920, 500}));
    auto unsupported = arrange_window(app, label, "Left");
    ASSERT_FALSE(unsupported);
    EXPECT_EQ(unsupported.error(), "unsupported window arrangement");
    // No work area stands for a desktop without a display.
    desktop.windows.set_work_area(std::nullopt);
    auto no_display = arrange_window(app, label, "left");
    ASSERT_FALSE(no_display);
    EXPECT_EQ(no_display.error(), "no display available");
    EXPECT_EQ(perform_tab_action(app, label, "nexxt").error(), "unsupported tab action");
    EXPECT_TRUE(perform_tab_action(app, label, "toggle-bar"));
    EXPECT_TRUE(desktop.windows.window(label)->tab_bar_shown);
}

TEST_F(WindowsFixture, zoom_steps_are_clamped_and_reset_gives_one) {
    const std::string label = open();
    // Zoom starts at 1.0, so nine steps come to about 1.9, the tenth reaches the upper limit of
    // 2.0 and the eleventh changes nothing. Downwards, eight steps from 1.0 would give 0.2 but
    // stop at the lower limit of 0.6.
    for (int i = 0; i < 9; ++i) adjust_zoom(app, ZoomMode::Step, 0.1);
    EXPECT_LT(desktop.windows.window(label)->zoom, 2.0);
    adjust_zoom(app, ZoomMode::Step, 0.1);
    EXPECT_EQ(desktop.windows.window(label)->zoom, 2.0);
    adjust_zoom(app, ZoomMode::Step, 0.1);
    EXPECT_EQ(desktop.windows.window(label)->zoom, 2.0);
    adjust_zoom(app, ZoomMode::Reset, 0);
    EXPECT_EQ(desktop.windows.window(label)->zoom, 1.0);
    for (int i = 0; i < 8; ++i) adjust_zoom(app, ZoomMode::Step, -0.1);
    EXPECT_EQ(desktop.windows.window(label)->zoom, 0.6);
    // With no Vaskor window focused nothing changes.
    desktop.windows.clear_focus();
    // A reset would give 1.0, so the 0.6 that remains shows that the call found no window to act
    // on.
    adjust_zoom(app, ZoomMode::Reset, 0);
    EXPECT_EQ(desktop.windows.window(label)->zoom, 0.6);
}

TEST_F(WindowsFixture, keyboard_shortcuts_zoom_and_arrange_the_focused_window) {
    const std::string label = open();
    desktop.windows.set_key_handler(
        [this](const std::string& l, const KeyPress& k) { return handle_key_down(app, l, k); });
    // The first three flags after the key's name are Shift, Ctrl and Alt. A swallowed key does not
    // reach the page. The rows act on the same window in turn, so their effects add up.
    struct Case {
        KeyPress key;
        bool swallowed;
    } cases[] = {
        {{"equal", false, true, false, false}, true},  // Ctrl+=
        {{"plus", true, true, false, false}, true},    // Ctrl+Shift+= still zooms
        {{"equal", false, true, true, false}, false},  // with Alt it passes
        {{"equal", false, false, false, false}, false},
        {{"Left", false, true, true, false}, true},  // Ctrl+Alt+Left: left half
        {{"Left", true, true, true, false}, false},  // with Shift too it passes
        {{"f", false, true, true, false}, true},
        {{"q", false, true, true, false}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(desktop.windows.press_key(label, c.key), c.swallowed) << c.key.key;
    }
    // Only the first two rows zoom, from 1.0 by two steps of 0.1. The sum is not exact in binary,
    // hence the tolerance.
    EXPECT_NEAR(desktop.windows.window(label)->zoom, 1.2, 1e-9);
    // The whole work area, because Ctrl+Alt+F came after Ctrl+Alt+Left and the last arrangement
    // counts.
    EXPECT_EQ(desktop.windows.outer_frame(label).value(), (Rect{0, 0, 1920, 1080}));
    // Ctrl+= is swallowed even when no Vaskor window has the focus; arrangement keys are not.
    desktop.windows.clear_focus();
    EXPECT_TRUE(desktop.windows.press_key(label, {"equal", false, true, false, false}));
    EXPECT_FALSE(desktop.windows.press_key(label, {"Left", false, true, true, false}));
}

// The names are the desktop's own for the arrow and navigation keys of the main block and the
// keypad (GDK names keypad Page Down "KP_Next", and keypad Page Up "KP_Page_Up" or "KP_Prior").
TEST_F(WindowsFixture, ctrl_alt_with_each_name_of_a_navigation_key_tiles_the_window) {
    const std::string label = open();
    desktop.windows.set_key_handler(
        [this](const std::string& l, const KeyPress& k) { return handle_key_down(app, l, k); });
    // Top and bottom are 560 high, not 540, since half the screen is below the window's minimum
    // height.
    const Rect left{0, 0, 960, 1080}, right{960, 0, 960, 1080}, top{0, 0, 1920, 560}, bottom{0, 520, 1920, 560};
    struct Case {
        const char* key;
        Rect frame;
    } cases[] = {
        {"Left", left},        {"Home", left},   {"KP_Left", left},   {"KP_Home", left},        {"Up", top},
        {"Page_Up", top},      {"Prior", top},   {"KP_Up", top},      {"KP_Page_Up", top},      {"KP_Prior", top},
        {"Right", right},      {"End", right},   {"KP_Right", right}, {"KP_End", right},        {"Down", bottom},
        {"Page_Down", bottom}, {"Next", bottom}, {"KP_Down", bottom}, {"KP_Page_Down", bottom}, {"KP_Next", bottom},
    };
    for (const auto& c : cases) {
        // From the whole work area each time, so that every key shows its own move.
        ASSERT_TRUE(arrange_window(app, label, "fill"));
        EXPECT_TRUE(desktop.windows.press_key(label, {c.key, false, true, true, false})) << c.key;
        EXPECT_EQ(desktop.windows.outer_frame(label).value(), c.frame) << c.key;
    }
}

}  // namespace
}  // namespace zelk
