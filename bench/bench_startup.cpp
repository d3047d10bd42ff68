// Start-up time: from process start to the splash page's load-finished in the first window, for
// the application (startup_app) and for a bare window with one webview on the same page
// (startup_bare). Runs both N times, in interleaved pairs; each run gets fresh data folders, so no
// run profits from another's caches, and each starts only once every process of the run before it
// (its web and network processes included) has gone. Prints min/median/max of both sides, the
// ratio of every pair, and last one line:
//   bench_startup: ours X ms, reference Y ms, ratio M (min A, max B, N pairs)
// (the medians of both sides, and the median, least and greatest per-pair ratio; goal M <= 1.05).
//   bench_startup APP BARE [N]   (default 30: one start varies by a tenth or more on a busy machine,
//   so the median of fewer pairs moves by several hundredths between runs)
// Needs a display.
#include <cstdio>
#include <cstdlib>

#include "bench_process.h"

namespace {

using namespace zelk::bench;

// Milliseconds from spawning `program` to its "ready" line; negative when it failed.
double time_one_start(const std::string& program, const std::filesystem::path& home) {
    std::optional<Started> started = start_program(program, {}, home);
    if (!started) return -1;
    const std::optional<Steady::time_point> ready = wait_ready(*started, std::chrono::seconds(60));
    end_and_wait(*started);
    if (!ready) return -1;
    return std::chrono::duration<double, std::milli>(*ready - started->at).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_startup APP BARE [N]\n");
        return 2;
    }
    become_subreaper();
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 30;
    const auto home = std::filesystem::temp_directory_path() / ("zelk-bench-startup-" + std::to_string(::getpid()));
    std::vector<double> app_times, bare_times, ratios;
    // One unmeasured start of each warms the disk cache for both alike.
    (void)time_one_start(argv[1], home);
    (void)time_one_start(argv[2], home);
    for (int i = 0; i < runs; ++i) {
        // The side that goes first alternates, so neither always starts right after the other.
        const bool app_first = i % 2 == 0;
        const double first = time_one_start(app_first ? argv[1] : argv[2], home);
        const double second = time_one_start(app_first ? argv[2] : argv[1], home);
        const double app = app_first ? first : second;
        const double bare = app_first ? second : first;
        if (app < 0 || bare < 0) {
            std::fprintf(stderr, "a start failed (app %.1f, bare %.1f)\n", app, bare);
            std::filesystem::remove_all(home);
            return 1;
        }
        app_times.push_back(app);
        bare_times.push_back(bare);
        ratios.push_back(app / bare);
        std::printf("  pair %2d: application %.1f ms, bare %.1f ms, ratio %.3f\n", i + 1, app, bare, app / bare);
    }
    std::filesystem::remove_all(home);
    const Spread app = spread(app_times), bare = spread(bare_times), ratio = spread(ratios);
    std::printf("start-up to splash load-finished, %d pairs (min / median / max)\n", runs);
    std::printf("  application:  %s\n", spread_text(app, "ms").c_str());
    std::printf("  bare webview: %s\n", spread_text(bare, "ms").c_str());
    std::printf("  per-pair ratio: %.3f / %.3f / %.3f (goal: median <= 1.05)\n", ratio.min, ratio.median, ratio.max);
    print_last_line("bench_startup", app_times, bare_times, ratios, "ms");
    return 0;
}
