// The bare WebKitGTK window the page benchmarks measure against: a GTK window of the size of the
// application's first window with one WebKitWebView of a web context of its own, showing the same
// splash page (served from the embedded assets under the same scheme), with one script message
// handler "bench" that takes text and answers. Nothing of the application's window system, bridge
// or event delivery is in it. Everything here runs on the GTK main thread; `on_main` hands work to
// it from another thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "config/app_context.h"
#include "platform/windows.h"

namespace bench_bare {

// Runs `fn` on the main thread (the default main context) and waits for it.
template <typename Fn>
auto on_main(Fn fn) -> decltype(fn()) {
    using T = decltype(fn());
    struct Job {
        Fn fn;
        std::promise<T> done;
    };
    auto* job = new Job{std::move(fn), {}};
    std::future<T> result = job->done.get_future();
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* job = static_cast<Job*>(data);
            if constexpr (std::is_void_v<T>) {
                job->fn();
                job->done.set_value();
            } else {
                job->done.set_value(job->fn());
            }
            return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<Job*>(data); });
    return result.get();
}

class BareView {
public:
    // Called on the main thread with the text of each message and the function that answers it
    // (with JSON text).
    using Handler = std::function<void(const std::string& text, std::function<void(const std::string&)> reply)>;

    // Main thread.
    explicit BareView(Handler handler) : handler_(std::move(handler)) {
        static zelk::EmbeddedAssets compiled = zelk::compiled_assets();
        assets_ = &compiled;
        context_ = webkit_web_context_new();
        webkit_web_context_register_uri_scheme(context_, zelk::APP_CONTENT_SCHEME.data(), serve, this, nullptr);
        manager_ = webkit_user_content_manager_new();
        g_signal_connect(manager_, "script-message-with-reply-received::bench", G_CALLBACK(on_message), this);
        webkit_user_content_manager_register_script_message_handler_with_reply(manager_, "bench", nullptr);
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        GdkRectangle area{0, 0, 1440, 900};
        if (GdkMonitor* monitor = gdk_display_get_primary_monitor(gdk_display_get_default())) {
            gdk_monitor_get_workarea(monitor, &area);
        } else if (GdkMonitor* first = gdk_display_get_monitor(gdk_display_get_default(), 0)) {
            gdk_monitor_get_workarea(first, &area);
        }
        gtk_window_set_default_size(GTK_WINDOW(window_), area.width, area.height);
        gtk_window_move(GTK_WINDOW(window_), area.x, area.y);
        view_ = WEBKIT_WEB_VIEW(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", manager_, nullptr));
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
        webkit_web_view_load_uri(view_, std::string(zelk::APP_SPLASH_URL).c_str());
        gtk_widget_show_all(window_);
    }
    BareView(const BareView&) = delete;
    BareView& operator=(const BareView&) = delete;
    // Main thread.
    ~BareView() {
        g_signal_handlers_disconnect_by_data(manager_, this);
        g_signal_handlers_disconnect_by_data(view_, this);
        gtk_widget_destroy(window_);
        g_object_unref(manager_);
        g_object_unref(context_);
    }

    WebKitWebView* view() const { return view_; }

    // Main thread.
    void eval(const std::string& script) {
        webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    }

    // Any thread: waits until the splash page has finished loading.
    bool wait_loaded(std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return loaded_changed_.wait_for(lock, limit, [this] { return loaded_; });
    }

private:
    static void serve(WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<BareView*>(data);
        const std::string path = webkit_uri_scheme_request_get_path(request);
        auto bytes = self->assets_->get(path);
        if (!bytes) {
            GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        GBytes* data_bytes = g_bytes_new(bytes->data(), bytes->size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(data_bytes);
        webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(bytes->size()),
                                         self->assets_->mime_type(path).value_or("text/html").c_str());
        g_object_unref(stream);
        g_bytes_unref(data_bytes);
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        if (event != WEBKIT_LOAD_FINISHED) return;
        auto* self = static_cast<BareView*>(data);
        {
            std::lock_guard lock(self->mutex_);
            self->loaded_ = true;
        }
        self->loaded_changed_.notify_all();
    }

    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer data) {
        auto* self = static_cast<BareView*>(data);
        char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
        const std::string body = text != nullptr ? text : "";
        g_free(text);
        webkit_script_message_reply_ref(reply);
        JSCContext* js = static_cast<JSCContext*>(g_object_ref(jsc_value_get_context(value)));
        // The bare page is answered at once, on this thread.
        self->handler_(body, [reply, js](const std::string& answer) {
            JSCValue* result = jsc_value_new_from_json(js, answer.c_str());
            webkit_script_message_reply_return_value(reply, result);
            g_object_unref(result);
        });
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
        return TRUE;
    }

    Handler handler_;
    zelk::EmbeddedAssets* assets_ = nullptr;
    WebKitWebContext* context_ = nullptr;
    WebKitUserContentManager* manager_ = nullptr;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::mutex mutex_;
    std::condition_variable loaded_changed_;
    bool loaded_ = false;
};

}  // namespace bench_bare
