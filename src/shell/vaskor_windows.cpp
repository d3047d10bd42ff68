#include "shell/vaskor_windows.h"

#include <algorithm>

#include "config/app_context.h"
#include "shell/app.h"
#include "shell/navigation.h"
#include "shell/page_script.h"
#include "services/vaskor_origin.h"

namespace zelk {

namespace {

// "main" while no window exists at all; otherwise the next "vaskor-N" that no window carries.
std::string choose_window_label(Application& app) {
    if (app.windows().labels().empty()) return "main";
    for (;;) {
        const std::uint64_t n = app.window_state()->next_window_number.fetch_add(1) + 1;
        std::string label = "vaskor-" + std::to_string(n);
        if (!app.windows().exists(label)) return label;
    }
}

}  // namespace

std::string vaskor_tab_group() { return std::string(APP_IDENTIFIER) + ".windows"; }

Result<std::string> open_vaskor_window(Application& app, const std::string& url,
                                       const std::optional<std::string>& parent) {
    // Checked before anything is made, so a refused call leaves no hidden window behind that would
    // keep the label "main" taken.
    if (!app.loop().is_main_thread()) return fail("not on the main thread");
    WindowSystem& windows = app.windows();
    const bool first_window = windows.labels().empty();
    WindowOptions options;
    options.label = choose_window_label(app);
    options.url = url;
    options.title = VASKOR_WINDOW_TITLE;
    options.width = VASKOR_WINDOW_WIDTH;
    options.height = VASKOR_WINDOW_HEIGHT;
    options.min_width = VASKOR_WINDOW_MIN_WIDTH;
    options.min_height = VASKOR_WINDOW_MIN_HEIGHT;
    options.background_rgba = VASKOR_WINDOW_BACKGROUND;
    options.visible = false;  // shown once its tab settings are made
    options.center = first_window;
    options.tab_group = vaskor_tab_group();
    options.frame_autosave_name = FRAME_AUTOSAVE_PREFIX + options.label;
    options.init_script = build_page_script(app.context().version_text, app.ipc_key());
    // The navigation policy is in place before the window loads anything.
    patch_webview_delegates(app, options.label);
    ZELK_TRY(windows.open_window(options));
    const std::string& label = options.label;
    if (parent) ZELK_TRY(windows.add_tab(*parent, label));
    // It stands alone and fills the work area; the frame it opened with is what "restore" brings
    // back. It is arranged before it shows too, so that it appears at its final size and its page
    // is not laid out and painted at the opening size first; once shown, the arrangement is made
    // again with the window's decorations known (the frame to restore stays the first one saved).
    if (!parent) (void)arrange_window(app, label, "fill");
    ZELK_TRY(windows.show(label));
    if (!parent) (void)arrange_window(app, label, "fill");
    ZELK_TRY(windows.set_focus(label));
    return label;
}

std::optional<Rect> arrangement_rect(const Rect& area, std::string_view keyword) {
    if (keyword.size() < 3 || keyword.size() > 12) return std::nullopt;
    const std::int32_t x = area.x;
    const std::int32_t y = area.y;
    const std::uint32_t w = area.width;
    const std::uint32_t h = area.height;
    const std::uint32_t hw = w / 2;
    const std::uint32_t hh = h / 2;
    const auto sx = static_cast<std::int32_t>(hw);
    const auto sy = static_cast<std::int32_t>(hh);
    if (keyword == "fill") return Rect{x, y, w, h};
    if (keyword == "left") return Rect{x, y, hw, h};
    if (keyword == "right") return Rect{x + sx, y, w - hw, h};
    if (keyword == "top") return Rect{x, y, w, hh};
    if (keyword == "bottom") return Rect{x, y + sy, w, h - hh};
    if (keyword == "top-left") return Rect{x, y, hw, hh};
    if (keyword == "top-right") return Rect{x + sx, y, w - hw, hh};
    if (keyword == "bottom-left") return Rect{x, y + sy, hw, h - hh};
    if (keyword == "bottom-right") return Rect{x + sx, y + sy, w - hw, h - hh};
    return std::nullopt;
}

Rect fit_in_work_area(const Rect& piece, const Rect& area, FrameSize minimum) {
    const std::uint32_t width = std::max(piece.width, minimum.width);
    const std::uint32_t height = std::max(piece.height, minimum.height);
    // One axis: the start moves back until the window ends at the area's far edge, but never before
    // the area's near edge.
    const auto place = [](std::int32_t start, std::uint32_t size, std::int32_t area_start, std::uint32_t area_size) {
        const std::int64_t far_edge = static_cast<std::int64_t>(area_start) + area_size;
        const std::int64_t placed = std::min<std::int64_t>(start, far_edge - size);
        return static_cast<std::int32_t>(std::max<std::int64_t>(placed, area_start));
    };
    return Rect{place(piece.x, width, area.x, area.width), place(piece.y, height, area.y, area.height), width, height};
}

Status arrange_window(Application& app, const std::string& label, std::string_view keyword) {
    WindowSystem& windows = app.windows();
    WindowState& state = *app.window_state();
    if (keyword == "restore") {
        std::optional<SavedFrame> saved;
        {
            std::lock_guard lock(state.saved_frames_mutex);
            if (auto it = state.saved_frames.find(label); it != state.saved_frames.end()) {
                saved = it->second;
                state.saved_frames.erase(it);
            }
        }
        if (!saved) return windows.center(label);
        // The frame was saved as an outer frame, so it is put back as one: arrange then restore
        // returns the exact original frame.
        ZELK_TRY(windows.set_outer_position(label, saved->x, saved->y));
        return windows.set_outer_size(label, saved->width, saved->height);
    }
    auto area = ZELK_TRY_VALUE(windows.work_area(label));
    if (!area) return fail("no display available");
    auto frame = ZELK_TRY_VALUE(windows.outer_frame(label));
    std::optional<Rect> target;
    if (keyword == "center") {
        const Rect& a = *area;
        const std::uint32_t cw = std::min(a.width, frame.width);
        const std::uint32_t ch = std::min(a.height, frame.height);
        target = Rect{a.x + static_cast<std::int32_t>((a.width - cw) / 2),
                      a.y + static_cast<std::int32_t>((a.height - ch) / 2), cw, ch};
    } else {
        target = arrangement_rect(*area, keyword);
        if (!target) return fail("unsupported window arrangement");
        // Half of a small work area can be less than the window's minimum size; the window still
        // stays on the screen.
        target = fit_in_work_area(*target, *area, ZELK_TRY_VALUE(windows.minimum_outer_size(label)));
    }
    {
        std::lock_guard lock(state.saved_frames_mutex);
        state.saved_frames.try_emplace(label, SavedFrame{frame.x, frame.y, frame.width, frame.height});
    }
    ZELK_TRY(windows.set_outer_position(label, target->x, target->y));
    return windows.set_outer_size(label, target->width, target->height);
}

void adjust_zoom(Application& app, ZoomMode mode, double step) {
    const auto label = focused_vaskor_window(app.loop(), app.windows());
    if (!label) return;
    WindowState& state = *app.window_state();
    std::lock_guard lock(state.zoom_factors_mutex);
    double& factor = state.zoom_factors.try_emplace(*label, 1.0).first->second;
    factor = mode == ZoomMode::Reset ? 1.0 : std::min(std::max(factor + step, ZOOM_MIN), ZOOM_MAX);
    (void)app.windows().set_zoom(*label, factor);
}

namespace {

// Key names as the desktop reports them. A key has more than one name where two names share one
// key code, and which of them the desktop reports differs between keys and versions: GDK calls
// keypad Page Down "KP_Next", and keypad Page Up "KP_Page_Up" or "KP_Prior".
std::optional<std::string_view> arrangement_for_key(std::string_view key) {
    if (key == "f" || key == "F") return "fill";
    if (key == "c" || key == "C") return "center";
    if (key == "r" || key == "R") return "restore";
    if (key == "Left" || key == "Home" || key == "KP_Left" || key == "KP_Home") return "left";
    if (key == "Up" || key == "Page_Up" || key == "Prior" || key == "KP_Up" || key == "KP_Page_Up" || key == "KP_Prior")
        return "top";
    if (key == "Right" || key == "End" || key == "KP_Right" || key == "KP_End") return "right";
    if (key == "Down" || key == "Page_Down" || key == "Next" || key == "KP_Down" || key == "KP_Page_Down" ||
        key == "KP_Next")
        return "bottom";
    return std::nullopt;
}

}  // namespace

bool handle_key_down(Application& app, const std::string& /*label*/, const KeyPress& key) {
    // Ctrl stands where the Command key stands on other desktops; Shift turns "=" into "plus".
    const bool equal_key = key.key == "equal" || key.key == "plus" || key.key == "KP_Add";
    if (equal_key && key.control && !key.alt && !key.super) {
        adjust_zoom(app, ZoomMode::Step, 0.1);
        return true;
    }
    if (!(key.control && key.alt && !key.shift && !key.super)) return false;
    const auto keyword = arrangement_for_key(key.key);
    if (!keyword) return false;
    const auto focused = focused_vaskor_window(app.loop(), app.windows());
    if (!focused) return false;
    (void)arrange_window(app, *focused, *keyword);
    return true;
}

Status perform_tab_action(Application& app, const std::string& label, std::string_view keyword) {
    TabAction action;
    if (keyword == "next")
        action = TabAction::Next;
    else if (keyword == "previous")
        action = TabAction::Previous;
    else if (keyword == "merge")
        action = TabAction::MergeAll;
    else if (keyword == "detach")
        action = TabAction::MoveToNewWindow;
    else if (keyword == "toggle-bar")
        action = TabAction::ToggleTabBar;
    else
        return fail("unsupported tab action");
    return app.windows().perform_tab_action(label, action);
}

}  // namespace zelk
