// The webviews of the GTK backend: the page messages and their replies, the loads and navigation
// decisions of a page, its file chooser and leave-page confirmation, the application's own content,
// snapshots, and the window system's calls that act on a page.
#include <atomic>
#include <chrono>
#include <iostream>

#include <cairo.h>

#include "base/url.h"
#include "platform/gtk/gtk_window_table.h"

namespace zelk {

using ScriptReplyHandle = GlibHandle<WebKitScriptMessageReply, webkit_script_message_reply_unref>;
using ScriptDialogHandle = GlibHandle<WebKitScriptDialog, webkit_script_dialog_unref>;

namespace {

// Whether the page is the application's own content (served under its own scheme).
bool shows_app_content(const std::optional<std::string>& url) { return url && is_app_content_url(*url); }

// Whether two URLs belong to one site as far as the bridge cares: scheme, host and port.
bool same_scheme_host_port(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (!a || !b) return false;
    auto first = parse_url(*a);
    auto second = parse_url(*b);
    return first && second && first->scheme() == second->scheme() && first->host() == second->host();
}

// ---- replies to page messages -----------------------------------------------------------------
//
// WebKit reads the value of a reply through a script context of its own: the one it made the page's
// messages in. It lets that context go once it has gone unused for a while (ten seconds in
// WebKitGTK 2.50) and makes a new one when it next needs one, in a JavaScript machine of its own. A
// value made in any other context is read across two machines: WebKit enters the value's string in
// its own machine's table of strings while the value's machine still owns it, and once either
// machine frees it the other is left with a dangling string. The application then crashes, later
// and at random: when the machine of a message context kept for a late reply went, or in a later
// reply when the value had been made in a context of the application's own. So a reply's value is
// made in the context that WebKit reads it through: the context of the latest message, while WebKit
// used it so recently that it cannot have let it go; otherwise one that WebKit hands over just then,
// with the result of a script run in the page for that purpose.
constexpr std::chrono::seconds SCRIPT_CONTEXT_FRESH{1};

// Main thread: WebKit has just used the context of `value`, which WebKit made.
void note_script_context(GtkWindowSystem::Impl* impl, JSCValue* value) {
    JSCContext* context = jsc_value_get_context(value);
    // The context before goes with our reference. Whatever WebKit let go of, nothing in it was read
    // through another machine, so its machine ends here as it would have ended in WebKit.
    if (impl->script_context.get() != context) impl->script_context = keep_ref(context);
    impl->script_context_used = std::chrono::steady_clock::now();
}

// Main thread: answers `reply` with `text` in the context WebKit reads it through, which is fresh.
// The page gets the reply's JSON text and parses it itself: an object made here would cross to
// the page's process with its members in another order.
void send_reply(GtkWindowSystem::Impl* impl, WebKitScriptMessageReply* reply, const std::string& text) {
    GObjectHandle<JSCValue> value(jsc_value_new_string(impl->script_context.get(), text.c_str()));
    webkit_script_message_reply_return_value(reply, value.get());
    // WebKit has read the value through that context: a use that keeps it.
    note_script_context(impl, value.get());
}

// A reply waiting for a context that WebKit hands over.
struct ContextFetch {
    GtkWindowSystem::Impl* impl = nullptr;
    std::uint64_t window_id = 0;
    ScriptReplyHandle reply;
    std::string text;
};

void on_context_fetched(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<ContextFetch> job(static_cast<ContextFetch*>(data));
    GErrorHandle error;
    GObjectHandle<JSCValue> value(
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, error.out()));
    if (!value) {
        // The page went, or ran nothing. Letting the reply go makes WebKit answer "undefined",
        // which the page script takes for a failed call.
        return;
    }
    note_script_context(job->impl, value.get());
    if (job->impl->find_id(job->window_id) != nullptr) send_reply(job->impl, job->reply.get(), job->text);
}

// The answer to one page message. WebKit's reply objects are used and let go on the main thread
// only, and the answer is given only when the window is still there.
struct ReplyTarget {
    GtkWindowSystem::Impl* impl = nullptr;
    std::uint64_t window_id = 0;
    ScriptReplyHandle reply;

    // Main thread.
    void answer(const std::string& text) {
        GtkShellWindow* window = impl->find_id(window_id);
        if (window == nullptr) {
            // A window that has gone takes its page with it: nobody is left to answer.
            reply.reset();
            return;
        }
        if (impl->script_context &&
            std::chrono::steady_clock::now() - impl->script_context_used < SCRIPT_CONTEXT_FRESH) {
            send_reply(impl, reply.get(), text);
            reply.reset();
            return;
        }
        auto* job = new ContextFetch{impl, window_id, std::move(reply), text};
        webkit_web_view_evaluate_javascript(window->view.get(), "0", -1, nullptr, nullptr, nullptr, on_context_fetched,
                                            job);
    }
};

// The pending answer to one page message. Whoever holds the reply function may call it from any
// thread; the answer is given on the main thread.
struct PendingReply {
    std::shared_ptr<ReplyTarget> target;
    std::atomic<bool> sent{false};

    ~PendingReply() {
        // A handler that dropped its reply function unanswered: the page's promise still settles.
        if (!sent.exchange(true)) dispatch(R"({"error":"Native IPC returned no reply"})");
    }

    void send(std::string text) {
        if (sent.exchange(true)) return;
        dispatch(std::move(text));
    }

    void dispatch(std::string text) {
        std::shared_ptr<ReplyTarget> to = std::move(target);
        EventLoop& loop = to->impl->loop;
        if (loop.is_main_thread()) {
            to->answer(text);
        } else if (!loop.post([to, text = std::move(text)] { to->answer(text); })) {
            // The loop has ended: the reference is left to the end of the process rather than let
            // go off the main thread.
            (void)to->reply.release();
        }
    }
};

// ---- webview signals ----------------------------------------------------------------------------

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* window = static_cast<GtkShellWindow*>(data);
    auto* impl = static_cast<GtkWindowSystem::Impl*>(g_object_get_data(G_OBJECT(window->view.get()), "zelk-impl"));
    // WebKit made the message in the context it reads replies through.
    note_script_context(impl, value);
    auto target = std::make_shared<ReplyTarget>();
    target->impl = impl;
    target->window_id = window->id;
    target->reply = ScriptReplyHandle(webkit_script_message_reply_ref(reply));
    auto pending = std::make_shared<PendingReply>();
    pending->target = std::move(target);

    PageMessage message;
    message.window_label = window->label;
    message.page_url = window->page_url;
    message.from_app_content = shows_app_content(window->page_url);
    // The page script sends its calls as JSON text; any other value is written as JSON here.
    if (jsc_value_is_string(value)) {
        if (GStringHandle text{jsc_value_to_string(value)}) message.body = text.get();
    } else if (GStringHandle json{jsc_value_to_json(value, 0)}) {
        message.body = json.get();
    }
    PageMessageHandler handler;
    {
        std::lock_guard lock(impl->handler_mutex);
        handler = impl->message_handler;
    }
    try {
        if (handler) {
            handler(std::move(message), [pending](std::string text) { pending->send(std::move(text)); });
        } else {
            pending->send(R"({"error":"no bridge"})");
        }
    } catch (const std::exception& e) {
        std::cerr << "[bridge] message handler failed: " << e.what() << '\n';
    } catch (...) {
        std::cerr << "[bridge] message handler failed\n";
    }
    return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* window = static_cast<GtkShellWindow*>(data);
    auto* impl = static_cast<GtkWindowSystem::Impl*>(g_object_get_data(G_OBJECT(view), "zelk-impl"));
    switch (event) {
        case WEBKIT_LOAD_STARTED:
        case WEBKIT_LOAD_REDIRECTED: window->provisional = true; break;
        case WEBKIT_LOAD_COMMITTED: {
            window->provisional = false;
            const char* uri = webkit_web_view_get_uri(view);
            window->page_url = uri != nullptr ? std::optional<std::string>(uri) : std::nullopt;
            if (!shows_app_content(window->page_url)) window->first_page_loading = false;
            impl->refresh_mirror();
            break;
        }
        case WEBKIT_LOAD_FINISHED:
            window->provisional = false;
            if (window->after_splash_url && shows_app_content(window->page_url)) {
                // The splash page is on screen: now the window's own page loads behind it.
                std::string url = std::move(*window->after_splash_url);
                window->after_splash_url.reset();
                window->first_page_loading = true;
                webkit_web_view_load_uri(view, url.c_str());
            }
            break;
    }
}

gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer data) {
    auto* window = static_cast<GtkShellWindow*>(data);
    window->provisional = false;
    // A load replaced by another one, or stopped by a navigation decision, is no failure.
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
        return FALSE;
    }
    const bool keep_splash = window->first_page_loading;
    window->first_page_loading = false;
    std::cerr << "[navigation] " << window->label << ": could not load " << (failing_uri ? failing_uri : "the page")
              << ": " << (error ? error->message : "unknown error") << '\n';
    (void)view;
    // The splash page stays on screen instead of WebKit's error page.
    return keep_splash ? TRUE : FALSE;
}

void on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto* window = static_cast<GtkShellWindow*>(data);
    if (window->provisional) return;
    // A same-document change (history.pushState, a fragment) of the page on screen. The address
    // of a load that failed is announced here too, late; it never replaced the page, so a change
    // to another site is not taken: the page keeps its own URL until a load commits.
    const char* uri = webkit_web_view_get_uri(view);
    std::optional<std::string> url = uri != nullptr ? std::optional<std::string>(uri) : std::nullopt;
    if (!same_scheme_host_port(url, window->page_url)) return;
    window->page_url = std::move(url);
    auto* impl = static_cast<GtkWindowSystem::Impl*>(g_object_get_data(G_OBJECT(view), "zelk-impl"));
    impl->refresh_mirror();
}

void on_title_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto* window = static_cast<GtkShellWindow*>(data);
    const char* title = webkit_web_view_get_title(view);
    const std::string text = title != nullptr && *title != '\0' ? title : window->options.title;
    gtk_label_set_text(GTK_LABEL(window->tab_label.get()), text.c_str());
}

// Schemes whose loads reach WebKit's response decision, where the frame of a load is known.
// Whether a navigation that only a sub-frame may show can wait for the response stage. Only
// requests that change nothing on their server wait (a form posted to another site in the top frame
// must not be submitted from here), and never over plain http, where the request would travel in
// the clear before it is refused.
bool has_response_stage(const std::string& url, WebKitURIRequest* request) {
    auto parsed = parse_url(url);
    if (!parsed) return false;
    const char* method = webkit_uri_request_get_http_method(request);
    if (method != nullptr && std::string_view(method) != "GET" && std::string_view(method) != "HEAD") return false;
    const std::string& scheme = parsed->scheme();
    return scheme == "https" || scheme == "data" || scheme == "blob";
}

// The response of a main-frame navigation: the last point before a page replaces the window's page.
gboolean decide_main_frame_response(GtkShellWindow* window, GtkWindowSystem::Impl* impl,
                                    WebKitResponsePolicyDecision* decision) {
    WebKitURIRequest* request = webkit_response_policy_decision_get_request(decision);
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    const std::string url = uri != nullptr ? uri : "";
    // The application's own content reaches the main frame only through the shell's splash load:
    // every page-started navigation to it is refused at the action stage.
    if (is_app_content_url(url)) return FALSE;
    const PolicyAnswer answer = impl->hooks.navigation(window->label, NavigationRequest{url, FrameMarker::MainFrame});
    if (answer == PolicyAnswer::Allow) return FALSE;  // WebKit's own handling (show or download)
    webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
    return TRUE;
}

// WebKitGTK's navigation-action decision does not say which frame a navigation targets, and its
// web-process extension interface reports no navigations at all (its only load signal,
// send-request, comes after the decision and without a frame either). The response decision does
// say it (webkit_response_policy_decision_is_main_frame_main_resource, WebKitGTK 2.40 and later),
// so each navigation is decided in two stages:
//  1. Action stage. The handler is asked with no frame, which applies the strict top-frame rule
//     and opens nothing: what it allows may load in any frame (everything the top-frame rule keeps
//     in the window a sub-frame may show too). What it refuses is asked again as a sub-frame
//     navigation: a refusal there is final in every frame, and a link for the desktop (mail,
//     phone) is handed over by that answer, as either frame would do. What only a sub-frame may
//     show (another site's https page, a data URL) is let through to the response stage when its
//     scheme has one, and refused otherwise (an about: URL other than about:blank), as before.
//  2. Response stage. A main-frame response is asked with the top-frame marker: another site's
//     page is refused there and handed to the default handler, so it never replaces the window's
//     page; a sub-frame keeps WebKit's own handling. A page of another site opened in the top
//     frame thus reaches its server once before it is refused, as a link to it would from any
//     browser; its response is never shown in the window.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    auto* window = static_cast<GtkShellWindow*>(data);
    auto* impl = static_cast<GtkWindowSystem::Impl*>(g_object_get_data(G_OBJECT(window->view.get()), "zelk-impl"));
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
        return decide_main_frame_response(window, impl, response);
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    const std::string url = uri != nullptr ? uri : "";
    PolicyAnswer answer = PolicyAnswer::Deny;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        answer = impl->hooks.new_window(window->label, NewWindowRequest{url, ""});
    } else if (window->splash_load_pending && url == APP_SPLASH_URL &&
               webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_OTHER) {
        // Our own splash page: the application's content, loaded by the shell itself.
        window->splash_load_pending = false;
        answer = PolicyAnswer::Allow;
    } else {
        answer = impl->hooks.navigation(window->label, NavigationRequest{url, FrameMarker::None});
        if (answer == PolicyAnswer::Deny &&
            impl->hooks.navigation(window->label, NavigationRequest{url, FrameMarker::SubFrame}) ==
                PolicyAnswer::Allow &&
            has_response_stage(url, request)) {
            answer = PolicyAnswer::Allow;  // decided again at the response stage, with its frame
        }
    }
    if (answer == PolicyAnswer::Allow)
        webkit_policy_decision_use(decision);
    else
        webkit_policy_decision_ignore(decision);
    return TRUE;
}

// A hook that may answer later. The reply's fallback answers at once when no handler takes the
// request, and that answer must not reach WebKit: WebKit's own handling runs then. So answers are
// held back until the hook has returned, and answers given meanwhile count only when it was taken.
template <typename T>
struct HeldAnswer {
    bool returned = false;
    bool taken = false;
    std::optional<T> early;
};

gboolean on_run_file_chooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer data) {
    using Paths = std::optional<std::vector<std::string>>;
    auto* window = static_cast<GtkShellWindow*>(data);
    auto* impl = static_cast<GtkWindowSystem::Impl*>(g_object_get_data(G_OBJECT(window->view.get()), "zelk-impl"));
    auto owned = std::make_shared<GObjectHandle<WebKitFileChooserRequest>>(keep_ref(request));
    auto held = std::make_shared<HeldAnswer<Paths>>();
    auto finish = [owned](const Paths& paths) {
        WebKitFileChooserRequest* chooser = owned->get();
        if (chooser == nullptr) return;
        if (paths && !paths->empty()) {
            std::vector<const char*> list;
            for (const auto& p : *paths) list.push_back(p.c_str());
            list.push_back(nullptr);
            webkit_file_chooser_request_select_files(chooser, list.data());
        } else {
            webkit_file_chooser_request_cancel(chooser);
        }
        owned->reset();
    };
    EventLoop* loop = &impl->loop;
    auto deliver = [held, finish](Paths paths) {
        if (!held->returned)
            held->early = std::move(paths);
        else if (held->taken)
            finish(paths);
    };
    auto send = [loop, deliver, owned](Paths paths) {
        if (loop->is_main_thread()) {
            deliver(std::move(paths));
        } else if (!loop->post([deliver, paths = std::move(paths)]() mutable { deliver(std::move(paths)); })) {
            (void)owned->release();  // the loop has ended: left to the end of the process
        }
    };
    FileInputRequest input;
    input.allows_multiple_selection = webkit_file_chooser_request_get_select_multiple(request) != FALSE;
    input.allows_directories = false;
    held->taken = impl->hooks.file_input(window->label, input, FileInputReply(send, std::nullopt));
    held->returned = true;
    if (!held->taken) {
        owned->reset();
        return FALSE;  // WebKit's own file chooser
    }
    if (held->early) finish(*held->early);
    return TRUE;
}

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
    if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) return FALSE;
    auto* window = static_cast<GtkShellWindow*>(data);
    auto* impl = static_cast<GtkWindowSystem::Impl*>(g_object_get_data(G_OBJECT(window->view.get()), "zelk-impl"));
    auto owned = std::make_shared<ScriptDialogHandle>(webkit_script_dialog_ref(dialog));
    auto held = std::make_shared<HeldAnswer<bool>>();
    auto finish = [owned](bool leave) {
        WebKitScriptDialog* confirm = owned->get();
        if (confirm == nullptr) return;
        webkit_script_dialog_confirm_set_confirmed(confirm, leave ? TRUE : FALSE);
        // Closing is what tells WebKit that an answer given after the signal is final.
        webkit_script_dialog_close(confirm);
        owned->reset();
    };
    EventLoop* loop = &impl->loop;
    auto deliver = [held, finish](bool leave) {
        if (!held->returned)
            held->early = leave;
        else if (held->taken)
            finish(leave);
    };
    auto send = [loop, deliver, owned](bool leave) {
        if (loop->is_main_thread()) {
            deliver(leave);
        } else if (!loop->post([deliver, leave] { deliver(leave); })) {
            (void)owned->release();  // the loop has ended: left to the end of the process
        }
    };
    const char* text = webkit_script_dialog_get_message(dialog);
    held->taken = impl->hooks.leave_page(window->label, LeavePageRequest{text != nullptr ? text : ""},
                                         LeavePageReply(send, false));
    held->returned = true;
    if (!held->taken) {
        owned->reset();
        return FALSE;  // WebKit's own confirmation
    }
    if (held->early) finish(*held->early);
    return TRUE;
}

// ---- snapshots ----------------------------------------------------------------------------------

struct SnapshotJob {
    GtkWindowSystem::Impl* impl = nullptr;
    std::uint64_t window_id = 0;
    std::function<void(Result<std::string>)> done;
};

cairo_status_t append_png_bytes(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

void on_snapshot_ready(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<SnapshotJob> job(static_cast<SnapshotJob*>(data));
    GErrorHandle error;
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, error.out());
    Result<std::string> outcome = fail("snapshot failed");
    if (surface == nullptr) {
        outcome = fail(error_message(error.get(), "snapshot failed"));
    } else {
        std::string png;
        if (cairo_surface_write_to_png_stream(surface, append_png_bytes, &png) == CAIRO_STATUS_SUCCESS) {
            outcome = std::move(png);
        } else {
            outcome = fail("could not encode the snapshot as PNG");
        }
        cairo_surface_destroy(surface);
    }
    if (job->impl->find_id(job->window_id) == nullptr) outcome = fail(WINDOW_NOT_FOUND);
    try {
        job->done(std::move(outcome));
    } catch (...) {
        // The caller's continuation must not throw into WebKit.
    }
}

}  // namespace

// ---- wiring ---------------------------------------------------------------------------------------

void connect_page_messages(WebKitUserContentManager* manager, GtkShellWindow* window) {
    const std::string signal = "script-message-with-reply-received::" + std::string(PAGE_MESSAGE_HANDLER_NAME);
    g_signal_connect(manager, signal.c_str(), G_CALLBACK(on_script_message), window);
}

void connect_view_signals(WebKitWebView* view, GtkShellWindow* window) {
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), window);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), window);
    g_signal_connect(view, "notify::uri", G_CALLBACK(on_uri_changed), window);
    g_signal_connect(view, "notify::title", G_CALLBACK(on_title_changed), window);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), window);
    g_signal_connect(view, "run-file-chooser", G_CALLBACK(on_run_file_chooser), window);
    g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), window);
}

// ---- the application's own content --------------------------------------------------------------

void serve_app_content(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<GtkWindowSystem::Impl*>(data);
    const char* path_text = webkit_uri_scheme_request_get_path(request);
    const std::string path = path_text != nullptr && *path_text != '\0' ? path_text : "/";
    AppContentLookup lookup;
    {
        std::lock_guard lock(impl->handler_mutex);
        lookup = impl->app_content;
    }
    std::optional<AppContentFile> file = lookup ? lookup(path) : std::nullopt;
    if (!file) {
        GErrorHandle error(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such file: %s", path.c_str()));
        webkit_uri_scheme_request_finish_error(request, error.get());
        return;
    }
    const auto size = static_cast<gint64>(file->bytes.size());
    auto* owned = new std::string(std::move(file->bytes));
    GBytesHandle bytes(g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned));
    GObjectHandle<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
    webkit_uri_scheme_request_finish(request, stream.get(), size, file->mime_type.c_str());
}

// ---- the window system's calls on a page --------------------------------------------------------

Status GtkWindowSystem::eval_script(const std::string& label, const std::string& script) {
    if (!impl_->loop.is_main_thread()) {
        if (!exists(label)) return fail(WINDOW_NOT_FOUND);
        Impl* impl = impl_.get();
        if (!impl->loop.post([impl, label, script] {
                if (GtkShellWindow* window = impl->find(label)) {
                    webkit_web_view_evaluate_javascript(window->view.get(), script.c_str(), -1, nullptr, nullptr,
                                                        nullptr, nullptr, nullptr);
                }
            })) {
            return fail("main thread unavailable");
        }
        return {};
    }
    GtkShellWindow* window = impl_->find(label);
    if (window == nullptr) return fail(WINDOW_NOT_FOUND);
    webkit_web_view_evaluate_javascript(window->view.get(), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
    return {};
}

Status GtkWindowSystem::load_url(const std::string& label, const std::string& url) {
    if (!impl_->loop.is_main_thread()) return fail(NOT_MAIN_THREAD);
    GtkShellWindow* window = impl_->find(label);
    if (window == nullptr) return fail(WINDOW_NOT_FOUND);
    if (window->after_splash_url) {
        window->after_splash_url = url;
        return {};
    }
    // A window that still shows the splash page keeps it when this page cannot load either.
    if (shows_app_content(window->page_url) && !is_app_content_url(url)) window->first_page_loading = true;
    webkit_web_view_load_uri(window->view.get(), url.c_str());
    return {};
}

Status GtkWindowSystem::set_zoom(const std::string& label, double factor) {
    if (!impl_->loop.is_main_thread()) return fail(NOT_MAIN_THREAD);
    GtkShellWindow* window = impl_->find(label);
    if (window == nullptr) return fail(WINDOW_NOT_FOUND);
    webkit_web_view_set_zoom_level(window->view.get(), factor);
    return {};
}

Status GtkWindowSystem::reload(const std::string& label) {
    if (!impl_->loop.is_main_thread()) return fail(NOT_MAIN_THREAD);
    GtkShellWindow* window = impl_->find(label);
    if (window == nullptr) return fail(WINDOW_NOT_FOUND);
    webkit_web_view_reload(window->view.get());
    return {};
}

Status GtkWindowSystem::reload_from_origin(const std::string& label) {
    if (!impl_->loop.is_main_thread()) return fail(NOT_MAIN_THREAD);
    GtkShellWindow* window = impl_->find(label);
    if (window == nullptr) return fail(WINDOW_NOT_FOUND);
    webkit_web_view_reload_bypass_cache(window->view.get());
    return {};
}

void GtkWindowSystem::snapshot_png(const std::string& label, std::function<void(Result<std::string>)> done) {
    if (!done) return;
    if (!impl_->loop.is_main_thread()) {
        done(fail(NOT_MAIN_THREAD));
        return;
    }
    GtkShellWindow* window = impl_->find(label);
    if (window == nullptr) {
        done(fail(WINDOW_NOT_FOUND));
        return;
    }
    auto* job = new SnapshotJob{impl_.get(), window->id, std::move(done)};
    webkit_web_view_get_snapshot(window->view.get(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                 nullptr, on_snapshot_ready, job);
}

}  // namespace zelk
