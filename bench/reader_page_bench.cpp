// The output pipeline of an agent run into a real WebKitGTK page: the same fake agent and stream
// as reader_bench, through the real stdout reader, supervisor and page events, into the splash
// page of the application's window "main" under a real GTK main loop. The origin check is
// answered "Vaskor" for that window (the splash page stands in for a Vaskor page: what is measured
// is the cost of the delivery, not the page).
//
// The reference is a bare WebKitGTK window (bare_view.h) showing the same page, fed by a loop of
// this program that calls no code of the application: it reads the same bytes from the same kind
// of child, parses each line with the same JSON library (reference_stream.h), writes the same event
// payloads, and hands their scripts to the page batched per main-loop turn as the application does
// (one idle task takes everything queued; each batch is one evaluation, its events in `try` blocks,
// at most about 1 MiB each).
//
// Both pages count the run events their listener receives, check that the record revisions follow
// one another, and report once every event has come. The two sides alternate in PAIRS pairs after
// one unmeasured run of each. Prints the rates, our main thread's busy share, and last:
//   reader_page_bench: ours X events/s, reference Y events/s, ratio M (min A, max B, N pairs)
// (goal: median ratio >= 0.5).
//   reader_page_bench [N] [PAIRS]   (defaults 20000 and 7)
// Needs a display.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "agent/context.h"
#include "agent/state.h"
#include "agent/supervisor.h"
#include "bare_view.h"
#include "e2e_session.h"
#include "pairs.h"
#include "platform/main_thread.h"
#include "platform/windows.h"
#include "reader_bench_support.h"
#include "reference_stream.h"
#include "services/page_events.h"
#include "services/vaskor_origin.h"
#include "support/test_support.h"

namespace {

using namespace zelk;
using Steady = std::chrono::steady_clock;

// The page's listener, put in once: counts the run events and checks their revisions; once the
// count armed by ARM is reached it reports under the armed name with `zelkBenchReport`.
constexpr const char* LISTENER = R"js(
(function () {
  if (window.zelkBenchCount) return;
  window.zelkBenchCount = {events: 0, last: 0, inOrder: true, expected: -1, name: ""};
  window.addEventListener("zelk:local-agent-event", function (event) {
    var c = window.zelkBenchCount;
    c.events += 1;
    var revision = event.detail && event.detail.revision;
    if (typeof revision === "number") {
      if (revision !== c.last + 1) c.inOrder = false;
      c.last = revision;
    }
    if (c.events === c.expected) zelkBenchReport(c.name, {events: c.events, inOrder: c.inOrder});
  });
})();
)js";

// The counter set to zero for the next run; reports "armed" at once.
std::string arm_script(std::size_t expected, const std::string& name) {
    return "window.zelkBenchCount.events = 0; window.zelkBenchCount.last = 0; window.zelkBenchCount.inOrder = true;"
           "window.zelkBenchCount.expected = " + std::to_string(expected) + "; window.zelkBenchCount.name = '" + name +
           "'; zelkBenchReport('armed-" + name + "', 1);";
}

// How each page reports: the application's page over its channel as a test report, the bare page
// over its own handler.
constexpr const char* OUR_REPORT = "window.zelkBenchReport = function (n, v) { report(n, v); };";
constexpr const char* BARE_REPORT =
    "window.zelkBenchReport = function (n, v) {"
    "  window.webkit.messageHandlers.bench.postMessage(JSON.stringify({report: n, value: v}));"
    "};";

// The application's windows, except that "main" counts as showing a Vaskor page.
class VaskorMain final : public ForwardingWindows {
public:
    using ForwardingWindows::ForwardingWindows;
    std::optional<std::string> current_url(const std::string& label) const override {
        if (label == "main" && inner_.exists(label)) return vaskor_url().href();
        return inner_.current_url(label);
    }
};

// CPU seconds of one thread of this process.
double thread_cpu(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return 0;
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    for (int i = 3; i < 14; ++i) rest >> field;  // utime and stime are fields 14 and 15
    double utime = 0, stime = 0;
    rest >> utime >> stime;
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// ---- the reference ------------------------------------------------------------------------------

// The reports of the bare page, by name.
class BareReports {
public:
    void put(const std::string& name, nlohmann::json value) {
        {
            std::lock_guard lock(mutex_);
            reports_[name] = std::move(value);
        }
        changed_.notify_all();
    }
    std::optional<nlohmann::json> wait(const std::string& name, std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, limit, [&] { return reports_.count(name) != 0; })) return std::nullopt;
        return reports_[name];
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::unordered_map<std::string, nlohmann::json> reports_;
};

// The bare page's event delivery: scripts queued from the reading thread, and one idle task on the
// main loop that evaluates everything queued so far, joined into batches.
class BareEvents {
public:
    explicit BareEvents(bench_bare::BareView& view) : view_(view) {}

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
        auto* self = static_cast<BareEvents*>(data);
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
        std::size_t first = 0;
        while (first < spans.size()) {
            std::size_t end = first + 1;
            std::size_t bytes = spans[first].second - spans[first].first;
            while (end < spans.size() && bytes + (spans[end].second - spans[end].first) <= BATCH_MAX_BYTES) {
                bytes += spans[end].second - spans[end].first;
                ++end;
            }
            std::string& joined = self->joined_;
            joined.clear();
            if (end - first == 1) {
                joined.assign(text, spans[first].first, spans[first].second - spans[first].first);
            } else {
                for (std::size_t i = first; i < end; ++i) {
                    joined += "try{\n";
                    joined.append(text, spans[i].first, spans[i].second - spans[i].first);
                    joined += "\n}catch(_){}\n";
                }
            }
            self->view_.eval(joined);
            first = end;
        }
        return G_SOURCE_REMOVE;
    }

    bench_bare::BareView& view_;
    std::mutex mutex_;
    std::string text_;
    std::vector<std::pair<std::size_t, std::size_t>> spans_;
    bool posted_ = false;
    // Main thread only.
    std::string taken_text_;
    std::vector<std::pair<std::size_t, std::size_t>> taken_spans_;
    std::string joined_;
};

// The events of one run as the page gets them, written by the reference loop: the same members as
// the application's run events, with a receipt for each tool call and result.
class ReferenceRun {
public:
    explicit ReferenceRun(BareEvents& events) : events_(events), started_ms_(now_ms()) {}

    void on_event(bench_reference::StreamEvent&& event) {
        using Kind = bench_reference::StreamEvent::Kind;
        switch (event.kind) {
            case Kind::TextDelta: send("delta", std::move(event.text)); break;
            case Kind::ToolCall: {
                calls_[event.call_id] = event.tool_name;
                send_receipt(event, event.tool_name, "pending", "pending", std::nullopt);
                break;
            }
            case Kind::ToolResult: {
                const auto call = calls_.find(event.call_id);
                const std::string tool = call != calls_.end() ? call->second : "unknown_tool";
                if (call != calls_.end()) calls_.erase(call);
                const bool ok = !event.is_error;
                send_receipt(event, tool, ok ? "observed" : "failed", ok ? "observed" : "failed", ok);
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
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
    }

    nlohmann::json base(const char* kind, std::optional<std::string> text) {
        nlohmann::json payload = nlohmann::json::object();
        payload["actorId"] = "a1";
        payload["kind"] = kind;
        payload["provider"] = "claude";
        payload["revision"] = ++revision_;
        payload["runId"] = "local-1-1";
        payload["sessionId"] = nullptr;
        payload["text"] = text ? nlohmann::json(std::move(*text)) : nlohmann::json(nullptr);
        payload["workspaceKey"] = "ws-1";
        return payload;
    }

    void send(const char* kind, std::optional<std::string> text) { deliver(base(kind, std::move(text))); }

    void send_receipt(bench_reference::StreamEvent& event, const std::string& tool, const char* result_status,
                      const char* state, std::optional<bool> success) {
        nlohmann::json receipt = nlohmann::json::object();
        receipt["action"] = tool;
        receipt["call_id"] = event.call_id;
        receipt["created_at"] = std::to_string(started_ms_ / 1000);
        receipt["evidence"] = std::move(event.data);
        receipt["receipt_id"] = "receipt-local-1-1-" + event.call_id + "-" + std::to_string(started_ms_);
        receipt["result_status"] = result_status;
        const std::size_t server_end = tool.find("__", 5);
        receipt["server"] = tool.rfind("mcp__", 0) == 0 ? nlohmann::json(tool.substr(5, server_end - 5))
                                                        : nlohmann::json(nullptr);
        receipt["source"] = "claude";
        receipt["source_run_id"] = "local-1-1";
        receipt["state"] = state;
        receipt["success"] = success ? nlohmann::json(*success) : nlohmann::json(nullptr);
        receipt["tier"] = "observe";
        receipt["version"] = 1;
        receipt["workspace_key"] = "ws-1";
        nlohmann::json payload = base("receipt", std::nullopt);
        payload["receipt"] = std::move(receipt);
        deliver(payload);
    }

    void deliver(const nlohmann::json& payload) {
        script_.assign("window.dispatchEvent(new CustomEvent('zelk:local-agent-event', { detail: ");
        script_ += payload.dump();
        script_ += " }))";
        events_.push(script_);
    }

    BareEvents& events_;
    const std::uint64_t started_ms_;
    std::uint64_t revision_ = 0;
    std::unordered_map<std::string, std::string> calls_;
    std::string final_text_;
    std::string script_;
};

struct Timed {
    bool ok = false;
    double seconds = 0;
    double main_busy = 0;  // ours: the main thread's CPU share
};

}  // namespace

int main(int argc, char** argv) {
    const std::size_t lines = argc > 1 ? std::max<long>(10, std::atol(argv[1])) : 20'000;
    const int pairs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
    test::TempDir home;
    const auto file = home.path() / "stream.jsonl";
    std::ofstream(file, std::ios::binary) << stream_lines(lines);
    // The stream's events and the two final ones ("message", "done").
    const std::size_t expected = lines + 2;

    e2e::Session session(home.path(), 0, nullptr);
    std::vector<double> ours, reference, ratios, busy;
    bool failed = false;
    const int code = session.run([&](e2e::Session& s) {
        const auto give_up = [&](const char* why) {
            std::fprintf(stderr, "%s\n", why);
            failed = true;
            s.app().loop().request_exit(1);
        };
        auto& windows = s.app().windows();
        if (!s.wait_until([&] { return windows.current_url("main") == std::string(APP_SPLASH_URL); })) {
            return give_up("the application's window did not show its splash page");
        }
        // The window tries the Vaskor origin after the splash page; the listener goes in once that
        // has settled back on the splash page.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        if (!s.probe("main", std::string(OUR_REPORT) + LISTENER + "report('listening', 1);", "listening")) {
            return give_up("the application's page did not take the listener");
        }
        BareReports bare_reports;
        auto bare = bench_bare::on_main([&] {
            return std::make_unique<bench_bare::BareView>(
                [&](const std::string& text, std::function<void(const std::string&)> reply) {
                    auto body = nlohmann::json::parse(text, nullptr, false);
                    if (body.is_object() && body.contains("report")) {
                        bare_reports.put(body["report"].get<std::string>(), body["value"]);
                    }
                    reply("null");
                });
        });
        if (!bare->wait_loaded(std::chrono::seconds(60))) return give_up("the bare page did not load");
        bench_bare::on_main([&] { bare->eval(std::string(BARE_REPORT) + LISTENER); });
        // A page the desktop reports hidden (its window covered) has its rendering stopped; both
        // sides are said, so that a difference there shows.
        const auto our_visibility = s.probe("main", "report('visibility', document.visibilityState);", "visibility");
        bench_bare::on_main([&] { bare->eval("zelkBenchReport('visibility', document.visibilityState);"); });
        const auto bare_visibility = bare_reports.wait("visibility", std::chrono::seconds(30));
        std::printf("page visibility: ours %s, reference %s\n",
                    our_visibility ? our_visibility->value.dump().c_str() : "unknown",
                    bare_visibility ? bare_visibility->dump().c_str() : "unknown");
        BareEvents bare_events(*bare);
        VaskorMain vaskor_windows(windows);
        const pid_t main_tid = run_on_main_thread(s.app().loop(), [] { return ::gettid(); }).value_or(0);

        int run_number = 0;
        const auto run_ours = [&]() -> Timed {
            const std::string name = "ours-" + std::to_string(++run_number);
            if (!s.probe("main", arm_script(expected, name), "armed-" + name)) return {};
            WindowPageEvents page_events(s.app().loop(), vaskor_windows);
            AgentContext agent;
            agent.data_dir = home.path() / "agent-data";
            agent.events = &page_events;
            SupervisedRun input = start_bench_run(agent, file);
            const double cpu_before = thread_cpu(main_tid);
            const auto start = Steady::now();
            SupervisorOptions options;
            options.poll = std::chrono::milliseconds(20);
            const SupervisedOutcome outcome = supervise_run(agent, std::move(input), options);
            const auto report = s.wait_report(name, std::chrono::seconds(600));
            Timed timed;
            timed.seconds = std::chrono::duration<double>(Steady::now() - start).count();
            timed.main_busy = (thread_cpu(main_tid) - cpu_before) / timed.seconds;
            timed.ok = outcome.kind == SupervisedOutcome::Kind::Done && report && report->value.value("inOrder", false);
            if (!timed.ok) std::fprintf(stderr, "our run %s: %s\n", name.c_str(), report ? "revisions out of order" : "no report");
            // Late flushes of this run's page events are done before the sink goes.
            (void)run_on_main_thread(s.app().loop(), [] { return 0; });
            return timed;
        };
        const auto run_reference = [&]() -> Timed {
            const std::string name = "bare-" + std::to_string(++run_number);
            bench_bare::on_main([&] { bare->eval(arm_script(expected, name)); });
            if (!bare_reports.wait("armed-" + name, std::chrono::seconds(30))) return {};
            ReferenceRun run(bare_events);
            bench_reference::Writer writer = bench_reference::start_writer(file);
            const auto start = Steady::now();
            std::thread reader([&] {
                bench_reference::read_stream(writer.output,
                                             [&](bench_reference::StreamEvent&& event) { run.on_event(std::move(event)); });
                bench_reference::end_writer(writer);
                run.finish();
            });
            const auto report = bare_reports.wait(name, std::chrono::seconds(600));
            Timed timed;
            timed.seconds = std::chrono::duration<double>(Steady::now() - start).count();
            reader.join();
            timed.ok = report && report->value("inOrder", false);
            if (!timed.ok) std::fprintf(stderr, "reference run %s: %s\n", name.c_str(), report ? "revisions out of order" : "no report");
            return timed;
        };

        // One unmeasured run of each.
        if (!run_ours().ok || !run_reference().ok) return give_up("a warm-up run failed");
        for (int i = 0; i < pairs; ++i) {
            Timed our_run, reference_run;
            if (i % 2 == 0) {
                our_run = run_ours();
                reference_run = run_reference();
            } else {
                reference_run = run_reference();
                our_run = run_ours();
            }
            if (!our_run.ok || !reference_run.ok) return give_up("a run failed");
            const double our_rate = static_cast<double>(expected) / our_run.seconds;
            const double reference_rate = static_cast<double>(expected) / reference_run.seconds;
            ours.push_back(our_rate);
            reference.push_back(reference_rate);
            ratios.push_back(our_rate / reference_rate);
            busy.push_back(our_run.main_busy);
            std::printf("  pair %d: ours %.0f events/s (main thread busy %.0f%%), reference %.0f events/s, ratio %.3f\n",
                        i + 1, our_rate, our_run.main_busy * 100, reference_rate, our_rate / reference_rate);
            std::fflush(stdout);
        }
        bench_bare::on_main([&] { bare.reset(); });
        s.app().loop().request_exit(0);
    });
    if (code != 0 || failed) return 1;
    const bench::Spread main_busy = bench::spread(busy);
    std::printf("lines: %zu, page events per run: %zu, %d pairs; every event arrived in order on both sides\n", lines,
                expected, pairs);
    std::printf("our main thread busy during a run: %.0f%% / %.0f%% / %.0f%%\n", main_busy.min * 100,
                main_busy.median * 100, main_busy.max * 100);
    std::printf("goal: ratio >= 0.5\n");
    bench::print_last_line("reader_page_bench", ours, reference, ratios, "events/s", 0);
    return 0;
}
