// The baseline of the start-up benchmark: one GTK window with one WebKitWebView showing the same
// splash page (served the same way, from the embedded assets), and nothing else. Writes "ready"
// when the page has finished loading and ends at once (with ZELK_BENCH_STAY=1 in its environment it
// stays open).
// With ZELK_BENCH_VIEWS=N (N > 1) and ZELK_BENCH_LAYOUT=tabs or windows, it holds N such views, in
// the tabs of one window's notebook or in N windows of that size, of one web context as the
// application's are; each is added, in front, once the one before it has shown the page, and
// "ready" comes when all N have.
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unistd.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "config/app_context.h"
#include "platform/windows.h"
#include "bare_window.h"

namespace {

zelk::EmbeddedAssets* assets = nullptr;

void serve(WebKitURISchemeRequest* request, gpointer) {
    const std::string path = webkit_uri_scheme_request_get_path(request);
    auto bytes = assets->get(path);
    if (!bytes) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const auto size = static_cast<gint64>(bytes->size());
    GBytes* data = g_bytes_new(bytes->data(), bytes->size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
    webkit_uri_scheme_request_finish(request, stream, size, assets->mime_type(path).value_or("text/html").c_str());
    g_object_unref(stream);
    g_bytes_unref(data);
}

GtkWidget* new_window() { return bench_bare::new_work_area_window(); }

WebKitWebContext* context = nullptr;
GtkNotebook* notebook = nullptr;  // with ZELK_BENCH_LAYOUT=tabs
int views_wanted = 1;
int views_shown = 0;

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer);

// One more view on the splash page: in front in the notebook, or in a window of its own.
void add_view() {
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), std::string(zelk::APP_SPLASH_URL).c_str());
    if (notebook != nullptr) {
        const int page = gtk_notebook_append_page(notebook, view, gtk_label_new("Vaskor"));
        gtk_notebook_set_show_tabs(notebook, gtk_notebook_get_n_pages(notebook) > 1);
        gtk_widget_show(view);
        gtk_notebook_set_current_page(notebook, page);
        if (page == 0) gtk_widget_show_all(gtk_widget_get_toplevel(GTK_WIDGET(notebook)));
        return;
    }
    GtkWidget* window = new_window();
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show_all(window);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    if (++views_shown < views_wanted) {
        add_view();
        return;
    }
    if (views_shown > views_wanted) return;
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    // ZELK_BENCH_STAY=1 keeps the windows open (the memory benchmark measures it then).
    if (std::getenv("ZELK_BENCH_STAY") == nullptr) ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv)) return 1;
    static zelk::EmbeddedAssets compiled = zelk::compiled_assets();
    assets = &compiled;
    context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, zelk::APP_CONTENT_SCHEME.data(), serve, nullptr, nullptr);
    if (const char* views = std::getenv("ZELK_BENCH_VIEWS")) views_wanted = std::max(1, std::atoi(views));
    const char* layout = std::getenv("ZELK_BENCH_LAYOUT");
    if (views_wanted > 1 && layout != nullptr && std::string_view(layout) == "tabs") {
        GtkWidget* window = new_window();
        notebook = GTK_NOTEBOOK(gtk_notebook_new());
        gtk_notebook_set_show_border(notebook, FALSE);
        gtk_notebook_set_scrollable(notebook, TRUE);
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(notebook));
    }
    add_view();
    gtk_main();
    return 0;
}
