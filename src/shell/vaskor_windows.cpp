#include "shell/vaskor_windows.h"

#include "shell/app.h"
#include "shell/page_script.h"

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

Result<std::string> open_vaskor_window(Application& app, const std::string& url,
                                       const std::optional<std::string>& /*parent*/) {
    // Checked before anything is made, so a refused call leaves no hidden window behind that would
    // keep the label "main" taken.
    if (!app.loop().is_main_thread()) return fail("not on the main thread");
    const bool first_window = app.windows().labels().empty();
    WindowOptions options;
    options.label = choose_window_label(app);
    options.url = url;
    options.title = VASKOR_WINDOW_TITLE;
    options.width = VASKOR_WINDOW_WIDTH;
    options.height = VASKOR_WINDOW_HEIGHT;
    options.min_width = VASKOR_WINDOW_MIN_WIDTH;
    options.min_height = VASKOR_WINDOW_MIN_HEIGHT;
    options.background_rgba = VASKOR_WINDOW_BACKGROUND;
    options.visible = false;
    options.center = first_window;
    options.init_script = build_page_script(app.context().version_text, app.ipc_key());
    ZELK_TRY(app.windows().open_window(options));
    ZELK_TRY(app.windows().show(options.label));
    ZELK_TRY(app.windows().set_focus(options.label));
    return options.label;
}

}  // namespace zelk
