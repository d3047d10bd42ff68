// The output pipeline of an agent run into a real WebKitGTK page: the same fake agent and stream
// as reader_bench, through the real stdout reader, supervisor and page events, into the splash
// page of the application's window "main" under a real GTK main loop. The origin check is
// answered "Vaskor" for that window (the splash page stands in for a Vaskor page: what is measured
// is the cost of the delivery, not the page).
//
// The reference is a bare WebKitGTK window showing the same page in a program of its own
// (bench_bare_page, bare_page.cpp), whose loop calls no code of the application: it reads the same
// bytes from the same kind of child, parses each line with the same JSON library
// (reference_stream.h), writes the same event payloads, and hands their scripts to its page batched
// per main-loop turn as the application does (one idle task takes everything queued; each batch is
// one evaluation, its events in `try` blocks, at most about 1 MiB each).
//
// Both pages count the run events their listener receives, check that the record revisions follow
// one another, and report once the events of the stream's lines have come (the time taken) and
// once the two final events have come too. The two sides alternate in PAIRS pairs after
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
#include <vector>

#include "agent/context.h"
#include "agent/run_registry.h"
#include "agent/run_supervisor.h"
#include "bare_program.h"
#include "e2e_session.h"
#include "event_counter.h"
#include "pairs.h"
#include "platform/main_thread.h"
#include "platform/windows.h"
#include "reader_bench_support.h"
#include "services/page_events.h"
#include "services/vaskor_origin.h"
#include "support/test_support.h"

namespace {

using namespace zelk;
using Steady = std::chrono::steady_clock;

// The counter set to zero for the next run, which reports under `name` once `timed` events have
// come and under `name`-all once all `total` have; reports "armed-`name`" at once.
std::string arm_script(std::size_t timed, std::size_t total, const std::string& name) {
    return "var c = window.zelkBenchCount; c.events = 0; c.last = 0; c.inOrder = true; c.expected = " +
           std::to_string(timed) + "; c.total = " + std::to_string(total) + "; c.name = '" + name +
           "'; zelkBenchReport('armed-" + name + "', 1);";
}

// How the application's page reports: over its channel, as a test report.
constexpr const char* OUR_REPORT = "window.zelkBenchReport = function (n, v) { report(n, v); };";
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
    // Timed: the events of the stream's lines, one each. The two final events ("message", "done")
    // come once the program has ended, which the supervisor notices at its next pass; they must
    // arrive, in order, but are not timed.
    const std::size_t expected = lines;
    const std::size_t total = lines + 2;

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
        if (!s.probe("main", std::string(OUR_REPORT) + bench_page::EVENT_COUNTER_SCRIPT + "report('listening', 1);",
                     "listening")) {
            return give_up("the application's page did not take the listener");
        }
        bench_bare::BareProgram bare(ZELK_BENCH_BARE_PAGE, {});
        if (!bare.ready()) return give_up("the bare page did not load");
        // A page whose window the desktop reports covered may be throttled; both are said, so that
        // a difference there shows.
        const auto our_visibility = s.probe("main", "report('visibility', document.visibilityState);", "visibility");
        const auto bare_visibility = bare.ask("visibility", std::chrono::seconds(30));
        std::printf("page visibility: ours %s, reference %s\n",
                    our_visibility ? our_visibility->value.dump().c_str() : "unknown",
                    bare_visibility ? bare_visibility->c_str() : "unknown");
        VaskorMain vaskor_windows(windows);
        const pid_t main_tid = run_on_main_thread(s.app().loop(), [] { return ::gettid(); }).value_or(0);

        int run_number = 0;
        const auto run_ours = [&]() -> Timed {
            const std::string name = "ours-" + std::to_string(++run_number);
            if (!s.probe("main", arm_script(expected, total, name), "armed-" + name)) return {};
            WindowPageEvents page_events(s.app().loop(), vaskor_windows);
            AgentContext agent;
            agent.data_dir = home.path() / "agent-data";
            agent.events = &page_events;
            SupervisedRun input = start_bench_run(agent, file);
            const double cpu_before = thread_cpu(main_tid);
            const auto start = Steady::now();
            std::optional<SupervisedOutcome> outcome;
            std::thread supervisor([&] { outcome = supervise_run(agent, std::move(input)); });
            const auto report = s.wait_report(name, std::chrono::seconds(600));
            Timed timed;
            timed.seconds = std::chrono::duration<double>(Steady::now() - start).count();
            timed.main_busy = (thread_cpu(main_tid) - cpu_before) / timed.seconds;
            supervisor.join();
            const auto all = s.wait_report(name + "-all", std::chrono::seconds(60));
            timed.ok = outcome && outcome->kind == SupervisedOutcome::Kind::Done && report && all &&
                       all->value.value("inOrder", false);
            if (!timed.ok)
                std::fprintf(stderr, "our run %s: %s\n", name.c_str(), report ? "revisions out of order" : "no report");
            // Late flushes of this run's page events are done before the sink goes.
            (void)run_on_main_thread(s.app().loop(), [] { return 0; });
            return timed;
        };
        const auto run_reference = [&]() -> Timed {
            const auto answer =
                bare.ask("stream " + file.string() + " " + std::to_string(expected) + " " + std::to_string(total),
                         std::chrono::seconds(600));
            Timed timed;
            timed.ok = answer && answer->rfind("done ", 0) == 0;
            if (!timed.ok) {
                std::fprintf(stderr, "reference run: %s\n", answer ? answer->c_str() : "no answer");
                return timed;
            }
            timed.seconds = std::strtod(answer->c_str() + 5, nullptr);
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
            std::printf(
                "  pair %d: ours %.0f events/s (main thread busy %.0f%%), reference %.0f events/s, ratio %.3f\n", i + 1,
                our_rate, our_run.main_busy * 100, reference_rate, our_rate / reference_rate);
            std::fflush(stdout);
        }
        s.app().loop().request_exit(0);
    });
    if (code != 0 || failed) return 1;
    const bench::Spread main_busy = bench::spread(busy);
    std::printf(
        "lines: %zu, page events per run: %zu (the %zu of the lines timed), %d pairs; every event arrived in "
        "order on both sides\n",
        lines, total, expected, pairs);
    std::printf("our main thread busy during a run: %.0f%% / %.0f%% / %.0f%%\n", main_busy.min * 100,
                main_busy.median * 100, main_busy.max * 100);
    std::printf("goal: ratio >= 0.5\n");
    bench::print_last_line("reader_page_bench", ours, reference, ratios, "events/s", 0);
    return 0;
}
