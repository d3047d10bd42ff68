// The reference of the page benchmarks, a program of its own: a bare WebKitGTK window of the size of
// the application's first window, with one WebKitWebView of a web context of its own showing the
// same splash page (served from the embedded assets under the same scheme), one script message
// handler "bench" that takes text and answers, and its own GTK main loop. Nothing of the
// application's window system, event loop, bridge or event delivery is in it; the embedded assets
// are only read to serve the page.
//
//   bench_bare_page [--secret-service] [--service NAME]
//
// Writes "ready" once the page has loaded and taken its scripts, then runs commands from its
// standard input, one a line, and answers each with one line; it ends when its input closes.
//   stream FILE N TOTAL  Starts the fake agent on FILE (reference_stream.h), reads and parses its
//                        lines, writes the same run-event payloads the application's page gets and
//                        hands their scripts to the page batched per main-loop turn as the
//                        application does: one idle task evaluates everything queued so far, its
//                        events in `try` blocks, at most about 1 MiB an evaluation. Answers
//                        "done SECONDS", the time from the first read until the page had counted N
//                        events, once it has counted all TOTAL with their revisions in order.
//   calls N              The page makes N keychain_get calls one after the other, each posted as
//                        the same JSON text the application's page script sends; this program parses
//                        it and answers with JSON text from the entry of NAME and "zelk_bench" in a
//                        keychain of its own (in memory: "token"), or with --secret-service from the
//                        Secret Service through libsecret. Answers "done MS", the milliseconds per
//                        call as the page timed the whole batch.
//   visibility           Answers "done " and the page's document.visibilityState.
// A command that fails is answered "failed" and a reason.
#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "config/app_context.h"
#include "platform/windows.h"
#include "bare_window.h"
#include "event_counter.h"
#include "reference_stream.h"

namespace {

using json = nlohmann::json;
using Steady = std::chrono::steady_clock;

// The page's scripts: the benchmarks' event counter (event_counter.h), its `zelkBenchReport`, and
// `zelkBenchBatch(n, name)`, which makes n calls and reports the milliseconds per call.
constexpr const char* PAGE_SCRIPT = R"js(
(function () {
  var channel = window.webkit.messageHandlers.bench;
  window.zelkBenchReport = function (n, v) { channel.postMessage(JSON.stringify({report: n, value: v})); };
  window.zelkBenchBatch = async function (n, name) {
    var t = performance.now();
    for (var i = 0; i < n; i++) {
      var reply = await channel.postMessage(JSON.stringify({cmd: "keychain_get", args: {key: "zelk_bench"},
                                                            key: "0123456789abcdefghij"}));
      if (reply === null || typeof reply !== "object" || reply.ok !== "token") { zelkBenchReport(name, -1); return; }
    }
    zelkBenchReport(name, (performance.now() - t) / n);
  };
  zelkBenchReport("ready", 1);
})();
)js";

// Runs `fn` on the main thread and waits for it.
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

// The schema under which the application keeps its entries in the Secret Service.
const SecretSchema* keychain_schema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "mirt.zelk.vaskor.mac.GenericPassword";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

// ---- the window --------------------------------------------------------------------------------

class Page {
public:
    Page(std::string service, bool secret_service) : service_(std::move(service)), secret_service_(secret_service) {
        memory_[{service_, "zelk_bench"}] = "token";
    }

    // Main thread.
    void open() {
        static zelk::EmbeddedAssets compiled = zelk::compiled_assets();
        assets_ = &compiled;
        WebKitWebContext* context = webkit_web_context_new();
        webkit_web_context_register_uri_scheme(context, zelk::APP_CONTENT_SCHEME.data(), serve, this, nullptr);
        WebKitUserContentManager* manager = webkit_user_content_manager_new();
        g_signal_connect(manager, "script-message-with-reply-received::bench", G_CALLBACK(on_message), this);
        webkit_user_content_manager_register_script_message_handler_with_reply(manager, "bench", nullptr);
        GtkWidget* window = bench_bare::new_work_area_window();
        view_ = WEBKIT_WEB_VIEW(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", manager, nullptr));
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view_));
        g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
        webkit_web_view_load_uri(view_, std::string(zelk::APP_SPLASH_URL).c_str());
        gtk_widget_show_all(window);
    }

    // Main thread.
    void eval(const std::string& script) {
        webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }

    // Any thread: the page's report `name`, once it has come.
    std::optional<json> wait_report(const std::string& name, std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, limit, [&] { return reports_.count(name) != 0; })) return std::nullopt;
        return reports_[name];
    }

private:
    static void serve(WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<Page*>(data);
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
        if (event == WEBKIT_LOAD_FINISHED)
            static_cast<Page*>(data)->eval(std::string(bench_page::EVENT_COUNTER_SCRIPT) + PAGE_SCRIPT);
    }

    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer data) {
        auto* self = static_cast<Page*>(data);
        char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
        const std::string answer = self->answer(text != nullptr ? text : "");
        g_free(text);
        JSCValue* result = jsc_value_new_from_json(jsc_value_get_context(value), answer.c_str());
        webkit_script_message_reply_return_value(reply, result);
        g_object_unref(result);
        return TRUE;
    }

    // The answer to one message of the page, as JSON text.
    std::string answer(const std::string& text) {
        json body = json::parse(text, nullptr, false);
        if (!body.is_object()) return R"({"error":"invalid call"})";
        if (const auto report = body.find("report"); report != body.end() && report->is_string()) {
            {
                std::lock_guard lock(mutex_);
                reports_[report->get<std::string>()] = body.value("value", json());
            }
            changed_.notify_all();
            return "null";
        }
        const auto key = body.find("key");
        const auto command = body.find("cmd");
        const auto args = body.find("args");
        if (key == body.end() || *key != "0123456789abcdefghij" || command == body.end() ||
            *command != "keychain_get" || args == body.end() || !args->is_object() || !args->contains("key") ||
            !(*args)["key"].is_string()) {
            return R"({"error":"invalid call"})";
        }
        const std::string account = (*args)["key"].get<std::string>();
        json result = json::object();
        if (secret_service_) {
            GError* error = nullptr;
            gchar* value = secret_password_lookup_sync(keychain_schema(), nullptr, &error, "service", service_.c_str(),
                                                       "account", account.c_str(), nullptr);
            if (error != nullptr) {
                result["error"] = error->message;
                g_error_free(error);
            } else {
                result["ok"] = value != nullptr ? json(value) : json(nullptr);
            }
            secret_password_free(value);
        } else {
            const auto found = memory_.find({service_, account});
            result["ok"] = found != memory_.end() ? json(found->second) : json(nullptr);
        }
        return result.dump();
    }

    const std::string service_;
    const bool secret_service_;
    std::map<std::pair<std::string, std::string>, std::string> memory_;
    zelk::EmbeddedAssets* assets_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, json> reports_;
};

// ---- the run events ----------------------------------------------------------------------------

// The page's event delivery: scripts queued from the reading thread, and one idle task on the main
// loop that evaluates everything queued so far, joined into batches.
class Delivery {
public:
    explicit Delivery(Page& page) : page_(page) {}

    // Any thread.
    void push(const std::string& script) {
        bool post = false;
        {
            std::lock_guard lock(mutex_);
            spans_.emplace_back(text_.size(), text_.size() + script.size());
            text_ += script;
            post = !std::exchange(posted_, true);
        }
        if (post) g_idle_add_full(G_PRIORITY_DEFAULT, flush, this, nullptr);
    }

private:
    static constexpr std::size_t BATCH_MAX_BYTES = 1024 * 1024;

    static gboolean flush(gpointer data) {
        auto* self = static_cast<Delivery*>(data);
        self->taken_text_.clear();
        self->taken_spans_.clear();
        {
            std::lock_guard lock(self->mutex_);
            self->text_.swap(self->taken_text_);
            self->spans_.swap(self->taken_spans_);
            self->posted_ = false;
        }
        const std::string& text = self->taken_text_;
        const auto& spans = self->taken_spans_;
        const auto size = [&](std::size_t i) { return spans[i].second - spans[i].first; };
        std::size_t first = 0;
        while (first < spans.size()) {
            std::size_t end = first + 1;
            std::size_t bytes = size(first);
            while (end < spans.size() && bytes + size(end) <= BATCH_MAX_BYTES) bytes += size(end++);
            std::string& joined = self->joined_;
            joined.clear();
            if (end - first == 1) {
                joined.assign(text, spans[first].first, size(first));
            } else {
                for (std::size_t i = first; i < end; ++i) {
                    joined += "try{\n";
                    joined.append(text, spans[i].first, size(i));
                    joined += "\n}catch(_){}\n";
                }
            }
            self->page_.eval(joined);
            first = end;
        }
        return G_SOURCE_REMOVE;
    }

    Page& page_;
    std::mutex mutex_;
    std::string text_;
    std::vector<std::pair<std::size_t, std::size_t>> spans_;
    bool posted_ = false;
    // Main thread only.
    std::string taken_text_;
    std::vector<std::pair<std::size_t, std::size_t>> taken_spans_;
    std::string joined_;
};

// The events of one run as the page gets them: the members of the application's run events, with
// a receipt for each tool call and result.
class RunEvents {
public:
    explicit RunEvents(Delivery& delivery) : delivery_(delivery), started_ms_(now_ms()) {}

    void on_event(bench_reference::StreamEvent&& event) {
        using Kind = bench_reference::StreamEvent::Kind;
        switch (event.kind) {
            case Kind::TextDelta: send("delta", std::move(event.text)); break;
            case Kind::ToolCall:
                calls_[event.call_id] = event.tool_name;
                send_receipt(event, event.tool_name, "pending", std::nullopt);
                break;
            case Kind::ToolResult: {
                const auto call = calls_.find(event.call_id);
                const std::string tool = call != calls_.end() ? call->second : "unknown_tool";
                if (call != calls_.end()) calls_.erase(call);
                send_receipt(event, tool, event.is_error ? "failed" : "observed", !event.is_error);
                break;
            }
            case Kind::Completed: final_text_ = std::move(event.text); break;
            default: break;
        }
    }

    // The two events after the program has ended.
    void finish() {
        send("message", std::move(final_text_));
        send("done", std::nullopt);
    }

private:
    static std::uint64_t now_ms() {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
    }

    json base(const char* kind, std::optional<std::string> text) {
        json payload = json::object();
        payload["actorId"] = "a1";
        payload["kind"] = kind;
        payload["provider"] = "claude";
        payload["revision"] = ++revision_;
        payload["runId"] = "local-1-1";
        payload["sessionId"] = nullptr;
        payload["text"] = text ? json(std::move(*text)) : json(nullptr);
        payload["workspaceKey"] = "ws-1";
        return payload;
    }

    void send(const char* kind, std::optional<std::string> text) { deliver(base(kind, std::move(text))); }

    void send_receipt(bench_reference::StreamEvent& event, const std::string& tool, const char* state,
                      std::optional<bool> success) {
        json receipt = json::object();
        receipt["action"] = tool;
        receipt["call_id"] = event.call_id;
        receipt["created_at"] = std::to_string(started_ms_ / 1000);
        receipt["evidence"] = std::move(event.data);
        receipt["receipt_id"] = "receipt-local-1-1-" + event.call_id + "-" + std::to_string(started_ms_);
        receipt["result_status"] = state;
        const std::size_t server_end = tool.find("__", 5);
        receipt["server"] = tool.rfind("mcp__", 0) == 0 ? json(tool.substr(5, server_end - 5)) : json(nullptr);
        receipt["source"] = "claude";
        receipt["source_run_id"] = "local-1-1";
        receipt["state"] = state;
        receipt["success"] = success ? json(*success) : json(nullptr);
        receipt["tier"] = "observe";
        receipt["version"] = 1;
        receipt["workspace_key"] = "ws-1";
        json payload = base("receipt", std::nullopt);
        payload["receipt"] = std::move(receipt);
        deliver(payload);
    }

    void deliver(const json& payload) {
        script_.assign("window.dispatchEvent(new CustomEvent('zelk:local-agent-event', { detail: ");
        script_ += payload.dump();
        script_ += " }))";
        delivery_.push(script_);
    }

    Delivery& delivery_;
    const std::uint64_t started_ms_;
    std::uint64_t revision_ = 0;
    std::unordered_map<std::string, std::string> calls_;
    std::string final_text_;
    std::string script_;
};

// ---- the commands ------------------------------------------------------------------------------

std::string run_stream(Page& page, Delivery& delivery, const std::string& file, std::size_t timed, std::size_t total,
                       int number) {
    const std::string name = "stream-" + std::to_string(number);
    on_main([&] {
        page.eval("var c = window.zelkBenchCount; c.events = 0; c.last = 0; c.inOrder = true; c.expected = " +
                  std::to_string(timed) + "; c.total = " + std::to_string(total) + "; c.name = '" + name +
                  "'; zelkBenchReport('armed-" + name + "', 1);");
    });
    if (!page.wait_report("armed-" + name, std::chrono::seconds(30))) return "failed the page did not arm its counter";
    RunEvents run(delivery);
    bench_reference::Writer writer = bench_reference::start_writer(file);
    const auto start = Steady::now();
    std::thread reader([&] {
        bench_reference::read_stream(writer.output,
                                     [&](bench_reference::StreamEvent&& event) { run.on_event(std::move(event)); });
        bench_reference::end_writer(writer);
        run.finish();
    });
    const auto report = page.wait_report(name, std::chrono::seconds(600));
    const double seconds = std::chrono::duration<double>(Steady::now() - start).count();
    reader.join();
    const auto all = page.wait_report(name + "-all", std::chrono::seconds(60));
    if (!report || !all) return "failed the page did not count every event";
    if (!all->value("inOrder", false)) return "failed the revisions were out of order";
    char line[64];
    std::snprintf(line, sizeof line, "done %.6f", seconds);
    return line;
}

std::string run_calls(Page& page, int calls, int number) {
    const std::string name = "calls-" + std::to_string(number);
    on_main([&] { page.eval("zelkBenchBatch(" + std::to_string(calls) + ", '" + name + "');"); });
    const auto report = page.wait_report(name, std::chrono::seconds(600));
    if (!report || !report->is_number()) return "failed no report";
    const double ms = report->get<double>();
    if (ms < 0) return "failed a call was not answered with the entry";
    char line[64];
    std::snprintf(line, sizeof line, "done %.6f", ms);
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv)) return 1;
    bool secret_service = false;
    std::string service = "bench";
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--secret-service") == 0) {
            secret_service = true;
        } else if (std::strcmp(argv[i], "--service") == 0 && i + 1 < argc) {
            service = argv[++i];
        }
    }
    Page page(service, secret_service);
    Delivery delivery(page);
    page.open();
    std::thread commands([&] {
        if (page.wait_report("ready", std::chrono::seconds(60))) {
            std::puts("ready");
            std::fflush(stdout);
            char buffer[4096];
            int number = 0;
            while (std::fgets(buffer, sizeof buffer, stdin) != nullptr) {
                std::istringstream words(buffer);
                std::string command;
                words >> command;
                std::string answer = "failed unknown command";
                if (command == "stream") {
                    std::string file;
                    std::size_t timed = 0, total = 0;
                    words >> file >> timed >> total;
                    answer = run_stream(page, delivery, file, timed, total, ++number);
                } else if (command == "visibility") {
                    const std::string name = "visibility-" + std::to_string(++number);
                    on_main([&] { page.eval("zelkBenchReport('" + name + "', document.visibilityState);"); });
                    const auto report = page.wait_report(name, std::chrono::seconds(30));
                    answer = report && report->is_string() ? "done " + report->get<std::string>() : "failed no report";
                } else if (command == "calls") {
                    int calls = 0;
                    words >> calls;
                    answer = run_calls(page, calls, ++number);
                }
                std::puts(answer.c_str());
                std::fflush(stdout);
            }
        } else {
            std::puts("failed the page did not load");
            std::fflush(stdout);
        }
        g_idle_add(
            [](gpointer) -> gboolean {
                gtk_main_quit();
                return G_SOURCE_REMOVE;
            },
            nullptr);
    });
    gtk_main();
    commands.join();
    return 0;
}
