// The application's start-up, as the process entry runs it, until the splash page of the first
// window has finished loading: then it writes "ready" on standard output and ends at once, or,
// with ZELK_BENCH_STAY=1 in its environment, runs on as the application does.
// With ZELK_BENCH_VIEWS=N (N > 1) and ZELK_BENCH_LAYOUT=tabs or windows, it then opens N - 1 more
// pages through the File menu's New Tab or New Window item, each once the page before it has shown
// its splash page, as a person would, and is ready when all N have.
// Started by bench_startup, which times it from process start, and by bench_memory.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <unistd.h>

#include <webkit2/webkit2.h>

#include "platform/gtk/gtk_platform.h"
#include "platform/linux/single_instance.h"
#include "platform/windows.h"
#include "shell/startup.h"

namespace {

// The menu item of the application's menu with the id, in the window's widgets and submenus.
GtkMenuItem* find_menu_item(GtkWidget* widget, const char* id) {
    if (GTK_IS_MENU_ITEM(widget)) {
        const auto* item_id = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "zelk-menu-id"));
        if (item_id != nullptr && std::string_view(item_id) == id) return GTK_MENU_ITEM(widget);
        if (GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget))) {
            if (GtkMenuItem* found = find_menu_item(submenu, id)) return found;
        }
    }
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    GtkMenuItem* found = nullptr;
    for (GList* child = children; child != nullptr && found == nullptr; child = child->next) {
        found = find_menu_item(GTK_WIDGET(child->data), id);
    }
    g_list_free(children);
    return found;
}

// Chooses the menu item in the window that has the focus, as a person's click would.
bool activate_menu_item(const char* id) {
    GList* toplevels = gtk_window_list_toplevels();
    GtkMenuItem* item = nullptr;
    for (GList* w = toplevels; w != nullptr && item == nullptr; w = w->next) {
        if (gtk_window_is_active(GTK_WINDOW(w->data))) item = find_menu_item(GTK_WIDGET(w->data), id);
    }
    for (GList* w = toplevels; w != nullptr && item == nullptr; w = w->next) {
        item = find_menu_item(GTK_WIDGET(w->data), id);
    }
    g_list_free(toplevels);
    if (item == nullptr) return false;
    gtk_menu_item_activate(item);
    return true;
}

int wanted_views() {
    const char* views = std::getenv("ZELK_BENCH_VIEWS");
    return views != nullptr ? std::max(1, std::atoi(views)) : 1;
}

gboolean on_load_changed(GSignalInvocationHint*, guint count, const GValue* values, gpointer) {
    if (count < 2) return TRUE;
    auto* view = WEBKIT_WEB_VIEW(g_value_get_object(&values[0]));
    const auto event = static_cast<WebKitLoadEvent>(g_value_get_enum(&values[1]));
    const char* uri = webkit_web_view_get_uri(view);
    if (event != WEBKIT_LOAD_FINISHED || uri == nullptr || std::string_view(uri) != zelk::APP_SPLASH_URL) return TRUE;
    static std::set<WebKitWebView*> shown;
    static bool told = false;
    if (told || !shown.insert(view).second) return TRUE;
    if (static_cast<int>(shown.size()) < wanted_views()) {
        const char* layout = std::getenv("ZELK_BENCH_LAYOUT");
        const bool tabs = layout != nullptr && std::string_view(layout) == "tabs";
        if (!activate_menu_item(tabs ? "new-tab" : "new-window")) {
            std::fputs("no menu item to open another page\n", stdout);
            std::fflush(stdout);
            ::_exit(1);
        }
        return TRUE;
    }
    told = true;
    if (wanted_views() > 1) {
        // Says on standard error how the pages came out, so that tabs that became windows show.
        int windows = 0;
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* w = toplevels; w != nullptr; w = w->next)
            windows += gtk_widget_get_mapped(GTK_WIDGET(w->data)) ? 1 : 0;
        g_list_free(toplevels);
        std::fprintf(stderr, "%zu pages in %d windows\n", shown.size(), windows);
    }
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    // ZELK_BENCH_STAY=1 keeps the program running (the memory benchmark measures it then).
    if (std::getenv("ZELK_BENCH_STAY") == nullptr) ::_exit(0);
    return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
    zelk::prepare_process_runtime();
    std::error_code ec;
    auto claim = zelk::claim_single_instance(zelk::APP_IDENTIFIER, {}, std::filesystem::current_path(ec).string(),
                                             [](std::vector<std::string>, std::string) {});
    const zelk::PlatformBuilder build = [argc, argv](const zelk::AppContext& context) {
        auto platform = zelk::build_gtk_platform({.application_name = context.product_name,
                                                  .identifier = context.identifier,
                                                  .default_icon_rgba = context.default_icon_rgba},
                                                 argc, argv);
        if (platform) {
            g_type_class_unref(g_type_class_ref(WEBKIT_TYPE_WEB_VIEW));  // makes its signals known
            const guint signal = g_signal_lookup("load-changed", WEBKIT_TYPE_WEB_VIEW);
            g_signal_add_emission_hook(signal, 0, on_load_changed, nullptr, nullptr);
        }
        return platform;
    };
    return zelk::run_application(build, zelk::build_compiled_context);
}
