// Output pipeline of a command-line agent run: a fake agent (a shell printing a prepared file) streams N
// stream-json lines (text deltas, tool calls and their results) through the real stdout reader,
// supervisor and page events into a headless Vaskor window, whose main thread this program plays.
// Against it: a bare loop that only reads and decodes the same lines from the same kind of child.
// Prints the events per second of both, and the time per event of the first and the last window
// of events (10,000, or half the events when there are fewer than 20,000), with the goals:
//   last/first <= 1.3 and pipeline >= half the bare rate.
// The window counts the events in the scripts it is given (several events may come in one script)
// and checks that the record revisions they carry run 1, 2, 3, ... without a gap: every event, in
// order. The goals are printed, not judged; a lost or reordered event fails the program.
//   reader_bench [N]   (default 100000)
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "agent/output_readers.h"
#include "agent/state.h"
#include "agent/supervisor.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/process.h"
#include "base/utf8.h"
#include "platform/headless/headless.h"
#include "agent/context.h"
#include "services/page_events.h"
#include "services/vaskor_origin.h"
#include "reader_bench_support.h"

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

}  // namespace

int main(int argc, char** argv) {
    const std::size_t lines = argc > 1 ? std::max<long>(10, std::atol(argv[1])) : 100'000;
    ScratchDir dir;
    const auto file = dir.path / "stream.jsonl";
    std::ofstream(file, std::ios::binary) << stream_lines(lines);

    const auto [bare_events, bare_seconds] = bare_read_and_decode(file);

    HeadlessPlatform desktop(dir.path / "data");
    desktop.loop.adopt_current_thread();
    // The application's own page-event delivery into the headless window.
    CountingWindows windows(desktop.windows);
    WindowPageEvents page_events(desktop.loop, windows);
    AgentContext agent;
    agent.data_dir = desktop.platform().data_dir;
    agent.events = &page_events;
    WindowOptions window;
    window.label = "main";
    window.url = std::string(VASKOR_WEB_ORIGIN) + "/courses/1";
    (void)desktop.windows.open_window(window);

    SupervisedRun input = start_bench_run(agent, file);
    const auto run = input.run;
    agent.state->add_run(run);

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

    if (stream_end == Steady::time_point{} || last_window_start == Steady::time_point{}) {
        std::printf("lines: %zu: the run ended (%s) before all %zu page events arrived (%zu did)\n", lines,
                    outcome ? supervised_outcome_name(outcome->kind).data() : "none", stream_events, delivered);
        return 1;
    }
    const double pipeline_seconds = seconds_between(start, stream_end);
    const double pipeline_rate = static_cast<double>(stream_events) / pipeline_seconds;
    const double bare_rate = static_cast<double>(bare_events) / bare_seconds;
    const double first_us = seconds_between(start, first_window_end) * 1e6 / static_cast<double>(window_size);
    const double last_us = seconds_between(last_window_start, stream_end) * 1e6 / static_cast<double>(window_size);

    std::printf("lines: %zu, stream events: %zu, page events delivered: %zu, scripts in the window: %zu\n", lines,
                stream_events, delivered, windows.scripts());
    std::printf("revisions in order without a gap: %s\n", windows.in_order() ? "yes" : "NO");
    std::printf("outcome: %s\n", outcome ? supervised_outcome_name(outcome->kind).data() : "none");
    std::printf("pipeline: %.0f events/s (%.3f s)\n", pipeline_rate, pipeline_seconds);
    std::printf("bare read+decode: %.0f events/s (%.3f s)\n", bare_rate, bare_seconds);
    std::printf("time per event, first %zu: %.2f us; last %zu: %.2f us\n", window_size, first_us, window_size, last_us);
    std::printf("last/first: %.2f (goal <= 1.3)\n", last_us / first_us);
    // The stdout reader and the events thread are looked at every 50 ms, so theirs can lack up to
    // that much of their last moments.
    std::printf("CPU seconds by thread during the stream (this program's main thread plays the page):");
    for (const auto& [name, seconds] : cpu.used()) {
        if (seconds >= 0.005) std::printf(" %s %.2f", name.c_str(), seconds);
    }
    std::printf("\n");
    std::printf("pipeline/bare: %.2f (goal >= 0.5)\n", pipeline_rate / bare_rate);
    std::printf("reader_bench: ours %.0f events/s, reference %.0f events/s, ratio %.2f\n", pipeline_rate, bare_rate,
                pipeline_rate / bare_rate);
    return outcome && outcome->kind == SupervisedOutcome::Kind::Done && windows.in_order() ? 0 : 1;
}
