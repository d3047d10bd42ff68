// Output pipeline of a command-line agent run: a fake agent (a shell printing a prepared file) streams N
// stream-json lines (text deltas, tool calls and their results) through the real stdout reader,
// supervisor and page events into a headless Vaskor window, whose main thread this program plays.
// The reference (reference_stream.h, no code of the application) reads the same bytes from the same
// kind of child, splits the lines and parses each with the same JSON library, taking the members
// the application's decoder takes. The two alternate in PAIRS pairs after one unmeasured run of each.
// Prints both rates, the time per event of the first and the last window of events of our runs
// (10,000, or half the events when there are fewer than 20,000; goal last/first <= 1.3), and last
// the per-pair ratio of our rate to the reference's (goal: median >= 0.5):
//   reader_bench: ours X events/s, reference Y events/s, ratio M (min A, max B, N pairs)
// The window counts the events in the scripts it is given (several events may come in one script)
// and checks that the record revisions they carry run 1, 2, 3, ... without a gap: every event, in
// order. The goals are printed, not judged; a lost or reordered event fails the program.
//   reader_bench [N] [PAIRS]   (defaults 100000 and 7)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "agent/context.h"
#include "agent/run_registry.h"
#include "agent/run_supervisor.h"
#include "pairs.h"
#include "platform/headless/headless.h"
#include "reader_bench_support.h"
#include "reference_stream.h"
#include "services/page_events.h"
#include "services/vaskor_origin.h"

namespace {

using namespace zelk;
using Steady = std::chrono::steady_clock;

// A fresh folder under the system's temporary folder, removed at the end.
struct ScratchDir {
    ScratchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "reader-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        path = pattern;
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::filesystem::path path;
};

double seconds_between(Steady::time_point a, Steady::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

struct OurRun {
    bool ok = false;
    double seconds = 0;   // from the supervisor's start until the window had every stream event
    double first_us = 0;  // per event, over the first window of events
    double last_us = 0;   // per event, over the last window of events
    std::vector<std::pair<std::string, double>> cpu;
};

// One run through the application's pipeline into the headless window "main", with a run history
// of its own, so that the revisions start at 1 again.
OurRun run_ours(HeadlessPlatform& desktop, const std::filesystem::path& file, std::size_t lines) {
    CountingWindows windows(desktop.windows);
    WindowPageEvents page_events(desktop.loop, windows);
    AgentContext agent;
    agent.data_dir = desktop.platform().data_dir;
    agent.events = &page_events;
    SupervisedRun input = start_bench_run(agent, file);
    const auto run = input.run;
    agent.registry->add_run(run);

    // Every line gives one page event; the two final events ("message", "done") come after.
    const std::size_t stream_events = lines;
    const std::size_t window_size = std::min<std::size_t>(10'000, stream_events / 2);
    std::optional<SupervisedOutcome> outcome;
    const auto start = Steady::now();
    std::thread supervisor([&] { outcome = supervise_run(agent, std::move(input)); });

    ThreadCpuWatch cpu;
    auto last_look = start;
    std::size_t delivered = 0;
    Steady::time_point first_window_end{}, last_window_start{}, stream_end{};
    bool finished = false;
    while (!finished) {
        const std::size_t ran = desktop.loop.run_pending();
        const auto now = Steady::now();
        const std::size_t before = delivered;
        delivered = windows.events();
        if (before < window_size && delivered >= window_size) first_window_end = now;
        if (before < stream_events - window_size && delivered >= stream_events - window_size) last_window_start = now;
        if (before < stream_events && delivered >= stream_events) {
            stream_end = now;
            cpu.look();
        }
        if (stream_end == Steady::time_point{} && now - last_look > std::chrono::milliseconds(50)) {
            cpu.look();
            last_look = now;
        }
        if (delivered >= stream_events + 2) finished = true;
        if (ran == 0) {
            if (outcome) finished = true;  // the supervisor is done and nothing is left
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
    supervisor.join();
    desktop.loop.run_pending();

    OurRun result;
    if (stream_end == Steady::time_point{} || last_window_start == Steady::time_point{}) {
        std::printf("lines: %zu: the run ended (%s) before all %zu page events arrived (%zu did)\n", lines,
                    outcome ? supervised_outcome_name(outcome->kind).data() : "none", stream_events, delivered);
        return result;
    }
    if (!windows.in_order()) std::printf("revisions NOT in order without a gap\n");
    result.ok = outcome && outcome->kind == SupervisedOutcome::Kind::Done && windows.in_order();
    result.seconds = seconds_between(start, stream_end);
    result.first_us = seconds_between(start, first_window_end) * 1e6 / static_cast<double>(window_size);
    result.last_us = seconds_between(last_window_start, stream_end) * 1e6 / static_cast<double>(window_size);
    result.cpu = cpu.used();
    return result;
}

// The reference: the seconds from the first read to the end of the stream, and the events it gave.
std::pair<double, std::size_t> run_reference(const std::filesystem::path& file) {
    using namespace bench_reference;
    Writer writer = start_writer(file);
    std::size_t events = 0, bytes = 0;
    const auto start = Steady::now();
    read_stream(writer.output, [&](StreamEvent&& event) {
        ++events;
        bytes += event.text.size() + event.call_id.size() + event.tool_name.size() + event.action.size();
    });
    const double seconds = seconds_between(start, Steady::now());
    end_writer(writer);
    if (bytes == 0) std::printf("the reference took no text\n");
    return {seconds, events};
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t lines = argc > 1 ? std::max<long>(10, std::atol(argv[1])) : 100'000;
    const int pairs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
    ScratchDir dir;
    const auto file = dir.path / "stream.jsonl";
    std::ofstream(file, std::ios::binary) << stream_lines(lines);

    HeadlessPlatform desktop(dir.path / "data");
    desktop.loop.adopt_current_thread();
    WindowOptions window;
    window.label = "main";
    window.url = std::string(VASKOR_WEB_ORIGIN) + "/courses/1";
    (void)desktop.windows.open_window(window);

    // One unmeasured run of each side: the file is in the page cache and both have run once.
    if (!run_ours(desktop, file, lines).ok) return 1;
    const std::size_t reference_events = run_reference(file).second;
    // The stream's lines and its result line, which gives no event of its own on either side.
    if (reference_events != lines + 1) {
        std::printf("the reference read %zu events of %zu lines\n", reference_events, lines + 1);
        return 1;
    }

    std::vector<double> ours, reference, ratios, last_over_first;
    OurRun last_run;
    for (int i = 0; i < pairs; ++i) {
        // The side that goes first alternates, so neither always runs right after the other.
        OurRun our_run;
        double reference_seconds = 0;
        if (i % 2 == 0) {
            our_run = run_ours(desktop, file, lines);
            reference_seconds = run_reference(file).first;
        } else {
            reference_seconds = run_reference(file).first;
            our_run = run_ours(desktop, file, lines);
        }
        if (!our_run.ok) return 1;
        const double our_rate = static_cast<double>(lines) / our_run.seconds;
        const double reference_rate = static_cast<double>(lines) / reference_seconds;
        ours.push_back(our_rate);
        reference.push_back(reference_rate);
        ratios.push_back(our_rate / reference_rate);
        last_over_first.push_back(our_run.last_us / our_run.first_us);
        std::printf("  pair %d: ours %.0f events/s, reference %.0f events/s, ratio %.3f\n", i + 1, our_rate,
                    reference_rate, our_rate / reference_rate);
        last_run = std::move(our_run);
    }

    const std::size_t window_size = std::min<std::size_t>(10'000, lines / 2);
    std::printf("lines: %zu, %d pairs; every page event arrived, revisions in order without a gap\n", lines, pairs);
    std::printf("time per event in our last run, first %zu: %.2f us; last %zu: %.2f us\n", window_size,
                last_run.first_us, window_size, last_run.last_us);
    const bench::Spread growth = bench::spread(last_over_first);
    std::printf("last/first per run: %.2f / %.2f / %.2f (goal <= 1.3)\n", growth.min, growth.median, growth.max);
    // The stdout reader and the events thread are looked at every 50 ms, so theirs can lack up to
    // that much of their last moments.
    std::printf("CPU seconds by thread during our last run (this program's main thread plays the page):");
    for (const auto& [name, seconds] : last_run.cpu) {
        if (seconds >= 0.005) std::printf(" %s %.2f", name.c_str(), seconds);
    }
    std::printf("\n");
    std::printf("goal: ratio >= 0.5\n");
    bench::print_last_line("reader_bench", ours, reference, ratios, "events/s", 0);
    return 0;
}
