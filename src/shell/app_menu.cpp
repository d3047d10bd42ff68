/*
 * Describes the menu bar as data and carries out the chosen item. The two halves meet only in the
 * item ids: the builder gives each of the application's own items a text id, and the handler
 * compares the incoming id with the same texts. Window actions look up the focus at the moment of
 * the event and keep nothing between events. Results of the window calls made here are discarded,
 * so an action that fails ends silently.
 */
#include "shell/app_menu.h"

#include <optional>

#include "base/url.h"
#include "services/vaskor_origin.h"
#include "shell/app.h"
#include "shell/app_link.h"
#include "shell/app_update.h"
#include "shell/close_guard.h"
#include "shell/navigation.h"
#include "shell/vaskor_windows.h"

namespace zelk {
namespace {

using S = StandardMenuItem;

// Empty when no Vaskor window has the focus, which the callers take as nothing to do.
std::optional<std::string> focused(Application& app) { return focused_vaskor_window(app.loop(), app.windows()); }

// `keyword` is the word `arrange_window` takes, which is not always the menu id: "tile-left"
// arrives here as "left".
void arrange_focused(Application& app, std::string_view keyword) {
    if (const auto label = focused(app)) (void)arrange_window(app, *label, keyword);
}

// As with arranging, the handler has already turned the menu id into the shorter keyword, such as
// "detach" for "detach-tab".
void tab_action_focused(Application& app, std::string_view keyword) {
    if (const auto label = focused(app)) (void)perform_tab_action(app, *label, keyword);
}

// Unlike `eval_in_focused_window`, this does not ask which page the window shows. Back and Forward
// need that: they must also work after the window has moved to a page outside Vaskor.
void eval_focused_any_page(Application& app, std::string_view script) {
    if (const auto label = focused(app)) {
        (void)eval_script_in_window(app.loop(), app.windows(), *label, std::string(script));
    }
}

// Close Window takes whichever window has the focus, of any kind; only a Vaskor page is asked.
void close_focused_window(Application& app) {
    // The plain focused label is used here, not `focused`, because the latter would miss windows
    // that are not Vaskor windows.
    const auto label = app.windows().focused_label();
    if (!label) return;
    if (is_vaskor_window_on_vaskor(app.loop(), app.windows(), *label)) {
        ask_before_close(app, *label, true);
    } else {
        (void)app.windows().destroy(*label);
    }
}

void duplicate_focused(Application& app) {
    const auto label = focused(app);
    if (!label) return;
    // When the window's address cannot be read, the copy opens at the Vaskor start address
    // instead. The label goes along as it does for New Tab, while New Window passes none.
    const std::string url = app.windows().current_url(*label).value_or(vaskor_url().href());
    (void)open_vaskor_window(app, url, label);
}

void open_focused_in_browser(Application& app) {
    const auto label = focused(app);
    if (!label) return;
    const auto current = app.windows().current_url(*label);
    if (!current) return;
    // The address comes back as text, so it is parsed first; one that does not parse opens
    // nothing.
    if (const auto url = parse_url(*current)) (void)open_externally(app, *url);
}

}  // namespace

// An id written here must have its match in `handle_menu_event`, or the item shows but does
// nothing when chosen. The visible titles can change freely, since nothing compares them. Standard
// items carry no id and have no branch there.
MenuBar build_app_menu(const Application& app) {
    MenuBar bar;
    bar.application_name = "Zelk Vaskor";
    bar.version = app.context().version_text;
    bar.submenus = {
        menu_submenu(
            "Zelk Vaskor",
            {menu_standard(S::About), menu_separator(), menu_item("check-updates", "Sök efter uppdateringar…"),
             menu_separator(), menu_item("settings", "Settings…", "CmdOrCtrl+,"), menu_separator(),
             menu_standard(S::Services), menu_separator(), menu_standard(S::Hide), menu_standard(S::HideOthers),
             menu_standard(S::ShowAll), menu_separator(), menu_item("quit", "Quit Zelk Vaskor", "CmdOrCtrl+Q")}),
        menu_submenu("File", {menu_item("new-window", "New Window", "CmdOrCtrl+N"),
                              menu_item("new-tab", "New Tab", "CmdOrCtrl+T"),
                              menu_item("duplicate", "Duplicate Current View", "CmdOrCtrl+Shift+D"),
                              menu_item("vaskor-home", "Vaskor Home", "CmdOrCtrl+Shift+H"),
                              menu_item("open-browser", "Open in Browser", "CmdOrCtrl+Shift+O"),
                              menu_item("copy-vaskor-link", "Copy Zelk Vaskor Link", "CmdOrCtrl+Shift+L"),
                              menu_separator(), menu_item("close-window", "Close Window", "CmdOrCtrl+W")}),
        menu_submenu("Edit", {menu_standard(S::Undo), menu_standard(S::Redo), menu_separator(), menu_standard(S::Cut),
                              menu_standard(S::Copy), menu_standard(S::Paste), menu_standard(S::SelectAll)}),
        menu_submenu("View",
                     {menu_item("back", "Back", "CmdOrCtrl+["), menu_item("forward", "Forward", "CmdOrCtrl+]"),
                      menu_item("reload", "Reload", "CmdOrCtrl+R"),
                      menu_item("reload-without-cache", "Reload Without Cache", "CmdOrCtrl+Shift+R"), menu_separator(),
                      menu_item("zoom-in", "Zoom In", "CmdOrCtrl+="), menu_item("zoom-out", "Zoom Out", "CmdOrCtrl+-"),
                      menu_item("zoom-reset", "Actual Size", "CmdOrCtrl+0"), menu_separator(),
                      menu_standard(S::ToggleFullScreen)}),
        menu_submenu(
            "Go", {menu_item("search-vaskor", "Search Vaskor…", "CmdOrCtrl+K"),
                   menu_item("open-local-agent", "Codex / Claude…", "CmdOrCtrl+Alt+J"), menu_separator(),
                   menu_item("go-today", "Today"), menu_item("go-courses", "Courses"),
                   menu_item("go-sites", "Websites"), menu_item("go-offers", "Offers"),
                   menu_item("go-orders", "Orders"), menu_item("go-people", "People"), menu_item("go-email", "Email")}),
        menu_submenu(
            "Window",
            {menu_standard(S::Minimize), menu_standard(S::Zoom), menu_separator(),
             menu_submenu("Move & Resize",
                          {menu_item("fill", "Fill"), menu_item("center", "Center"), menu_separator(),
                           menu_item("tile-left", "Left Half"), menu_item("tile-right", "Right Half"),
                           menu_item("top", "Top Half"), menu_item("bottom", "Bottom Half"), menu_separator(),
                           menu_item("top-left", "Top Left"), menu_item("top-right", "Top Right"),
                           menu_item("bottom-left", "Bottom Left"), menu_item("bottom-right", "Bottom Right"),
                           menu_separator(), menu_item("restore", "Return to Previous Size")}),
             menu_separator(), menu_item("next-tab", "Show Next Tab", "Ctrl+Tab"),
             menu_item("previous-tab", "Show Previous Tab", "Ctrl+Shift+Tab"),
             menu_item("detach-tab", "Move Tab to New Window"), menu_item("merge-windows", "Merge All Windows"),
             menu_item("toggle-tab-bar", "Show or Hide Tab Bar"), menu_separator(), menu_standard(S::BringAllToFront)}),
        menu_submenu("Help", {menu_item("show-shortcuts", "Keyboard Shortcuts", "CmdOrCtrl+/")}),
    };
    return bar;
}

void navigate_focused_window(Application& app, std::string_view path) {
    const auto label = focused(app);
    if (!label) return;
    const Url base = vaskor_url();
    // The path is resolved against the Vaskor address as a relative reference. One that starts
    // with "/" replaces the base's whole path, so "/people" leads to that page on the Vaskor
    // origin whatever page the window shows now.
    const auto joined = parse_url(path, &base);
    if (!joined) return;
    (void)app.windows().load_url(*label, joined->href());
}

void eval_in_focused_window(Application& app, std::string_view script) {
    const auto label = focused(app);
    if (!label) return;
    // The scripts sent through here rely on the page's own key handlers, events and
    // `localStorage`. On another origin they would reach a different page's storage and listeners,
    // so the page is checked first.
    if (!is_vaskor_page(app.loop(), app.windows(), *label)) return;
    (void)eval_script_in_window(app.loop(), app.windows(), *label, std::string(script));
}

// Each match returns, and an id that matches nothing falls through to the end. Comparisons are of
// the whole text, so "top" does not catch "top-left", and as the ids are distinct the order of the
// tests does not affect the result.
void handle_menu_event(Application& app, std::string_view id) {
    struct Route {
        std::string_view id;
        std::string_view path;
    };
    static constexpr Route ROUTES[] = {
        {"settings", "/settings"},          {"go-today", "/"},
        {"go-courses", "/content/courses"}, {"go-sites", "/sites"},
        {"go-offers", "/content/offers"},   {"go-orders", "/manage/orders"},
        {"go-people", "/people"},           {"go-email", "/email"},
    };
    // Items that only open a page need just a row in the table: "go-courses" finds
    // "/content/courses" and loads it in the focused window.
    for (const Route& route : ROUTES) {
        if (id == route.id) return navigate_focused_window(app, route.path);
    }
    // For these items the menu id and the arrangement keyword are the same word, so the id is
    // passed on as it stands. The two halves are named differently in the menu and are mapped one
    // by one below.
    static constexpr std::string_view ARRANGEMENTS[] = {
        "top", "bottom", "top-left", "top-right", "bottom-left", "bottom-right", "fill", "center", "restore"};
    for (std::string_view keyword : ARRANGEMENTS) {
        if (id == keyword) return arrange_focused(app, keyword);
    }
    if (id == "tile-left") return arrange_focused(app, "left");
    if (id == "tile-right") return arrange_focused(app, "right");
    if (id == "next-tab") return tab_action_focused(app, "next");
    if (id == "previous-tab") return tab_action_focused(app, "previous");
    if (id == "detach-tab") return tab_action_focused(app, "detach");
    if (id == "merge-windows") return tab_action_focused(app, "merge");
    if (id == "toggle-tab-bar") return tab_action_focused(app, "toggle-bar");
    if (id == "quit") return begin_quit(app);
    if (id == "close-window") return close_focused_window(app);
    if (id == "new-window") {
        (void)open_vaskor_window(app, vaskor_url().href(), std::nullopt);
        return;
    }
    // Without a focused Vaskor window the label is empty, and the call is then the same as for New
    // Window.
    if (id == "new-tab") {
        (void)open_vaskor_window(app, vaskor_url().href(), focused(app));
        return;
    }
    if (id == "duplicate") return duplicate_focused(app);
    // Loads the start address itself in the current window; it neither opens a window nor joins a
    // path.
    if (id == "vaskor-home") {
        if (const auto label = focused(app)) (void)app.windows().load_url(*label, vaskor_url().href());
        return;
    }
    if (id == "open-browser") return open_focused_in_browser(app);
    if (id == "copy-vaskor-link") {
        (void)copy_vaskor_link(app);
        return;
    }
    // History steps go through the variant that skips the origin check; the search, agent and
    // shortcut scripts further down go through the one that makes it.
    if (id == "back") return eval_focused_any_page(app, "history.back()");
    if (id == "forward") return eval_focused_any_page(app, "history.forward()");
    if (id == "reload") {
        if (const auto label = focused(app)) (void)app.windows().reload(*label);
        return;
    }
    if (id == "reload-without-cache") {
        if (const auto label = focused(app)) (void)reload_from_origin(app, *label);
        return;
    }
    // The sign of the step gives the direction: 0.1 to enlarge, -0.1 to shrink.
    if (id == "zoom-in") return adjust_zoom(app, ZoomMode::Step, 0.1);
    if (id == "zoom-out") return adjust_zoom(app, ZoomMode::Step, -0.1);
    if (id == "zoom-reset") return adjust_zoom(app, ZoomMode::Reset, 0);
    // Search and the shortcut list are opened by sending the page a made-up key press, so the
    // page's own handler does the work. If the page stops listening for that key, the menu item
    // stops working too.
    if (id == "search-vaskor") return eval_in_focused_window(app, SEARCH_SCRIPT);
    if (id == "open-local-agent") return eval_in_focused_window(app, LOCAL_AGENT_SCRIPT);
    if (id == "show-shortcuts") return eval_in_focused_window(app, SHORTCUTS_SCRIPT);
    // The check runs on a thread of its own, so the menu event returns without waiting for its
    // outcome.
    if (id == "check-updates") return start_update_check(app, UpdateCheckOrigin::Menu);
}

}  // namespace zelk
