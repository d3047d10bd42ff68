// Memory of the window: the application (startup_app) and a bare GTK window with one webview
// (startup_bare) are started the same way on the same splash page; SETTLE seconds after the splash
// page has loaded, the proportional set size (PSS) of each one's whole process tree (UI, web and
// network processes) is summed from /proc/PID/smaps_rollup. Runs PAIRS pairs, interleaved, each
// run with fresh data folders and only once every process of the run before it has gone. Prints
// every process of every run (and the tree's private pages, which other programs on the machine
// do not sway), min/median/max of both sides and of the per-pair ratios, and last one line:
//   bench_memory: ours X MiB, reference Y MiB, ratio M (min A, max B, N pairs)
// (the medians of both sides, and the median, least and greatest per-pair ratio; goal M <= 1.10).
// LAYOUT "tabs:N" measures N pages in the tabs of one window, "windows:N" N windows of one page
// each; both programs open them one after the other (ZELK_BENCH_VIEWS and ZELK_BENCH_LAYOUT), and
// the line is named bench_memory_N_tabs or bench_memory_N_windows.
//   bench_memory APP BARE [PAIRS] [SETTLE] [LAYOUT]   (defaults 3, 5 and one window)
// Both run on one session bus, as on a desktop. Without one, GLib would start a bus of its own for
// each program, and its daemon would count only on the application's side: the application is a
// child subreaper, so the daemon, which detaches itself, becomes the application's child, while
// the bare window's goes elsewhere. So without a session bus the benchmark starts itself again
// under dbus-run-session.
// Needs a display.
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include "bench_process.h"

namespace {

using namespace zelk::bench;

// The PSS of the program's process tree in MiB, SETTLE seconds after its splash page loaded;
// negative when it did not start.
double measure_one(const std::string& program, const std::filesystem::path& home, int settle_seconds,
                   const char* side) {
    ::setenv("ZELK_BENCH_STAY", "1", 1);
    std::optional<Started> started = start_program(program, {}, home);
    ::unsetenv("ZELK_BENCH_STAY");
    if (!started) return -1;
    const std::optional<Steady::time_point> ready = wait_ready(*started, std::chrono::seconds(60));
    double total_mib = -1;
    if (ready) {
        std::this_thread::sleep_until(*ready + std::chrono::seconds(settle_seconds));
        std::uint64_t total_kib = 0, private_kib = 0;
        std::string parts;
        for (pid_t pid : process_tree(started->pid)) {
            const Memory memory = memory_of(pid);
            total_kib += memory.pss;
            private_kib += memory.private_kib;
            char part[96];
            std::snprintf(part, sizeof part, " %s %.1f", process_name(pid).c_str(), memory.pss / 1024.0);
            parts += part;
        }
        total_mib = total_kib / 1024.0;
        std::printf("  %-11s PSS %.1f MiB (private %.1f MiB):%s\n", side, total_mib, private_kib / 1024.0,
                    parts.c_str());
    }
    end_and_wait(*started);
    return total_mib;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_memory APP BARE [PAIRS] [SETTLE]\n");
        return 2;
    }
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr && std::getenv("ZELK_BENCH_BUS_TRIED") == nullptr) {
        ::setenv("ZELK_BENCH_BUS_TRIED", "1", 1);
        std::vector<char*> again{const_cast<char*>("dbus-run-session"), const_cast<char*>("--")};
        for (int i = 0; i < argc; ++i) again.push_back(argv[i]);
        again.push_back(nullptr);
        ::execvp(again[0], again.data());
        std::fprintf(stderr, "bench_memory: no session bus and no dbus-run-session; each program may start its own\n");
    }
    become_subreaper();
    const int pairs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    const int settle = argc > 4 ? std::max(0, std::atoi(argv[4])) : 5;
    std::string name = "bench_memory";
    if (argc > 5) {
        const std::string layout = argv[5];
        const std::size_t colon = layout.find(':');
        const std::string kind = layout.substr(0, colon);
        const int views = colon == std::string::npos ? 0 : std::atoi(layout.c_str() + colon + 1);
        if ((kind != "tabs" && kind != "windows") || views < 1) {
            std::fprintf(stderr, "LAYOUT is tabs:N or windows:N\n");
            return 2;
        }
        ::setenv("ZELK_BENCH_VIEWS", std::to_string(views).c_str(), 1);
        ::setenv("ZELK_BENCH_LAYOUT", kind.c_str(), 1);
        name += "_" + std::to_string(views) + "_" + kind;
    }
    const auto home = std::filesystem::temp_directory_path() / ("zelk-bench-memory-" + std::to_string(::getpid()));
    std::vector<double> app_sizes, bare_sizes, ratios;
    for (int i = 0; i < pairs; ++i) {
        const bool app_first = i % 2 == 0;
        const double first =
            measure_one(app_first ? argv[1] : argv[2], home, settle, app_first ? "application" : "bare");
        const double second =
            measure_one(app_first ? argv[2] : argv[1], home, settle, app_first ? "bare" : "application");
        const double app = app_first ? first : second;
        const double bare = app_first ? second : first;
        if (app <= 0 || bare <= 0) {
            std::fprintf(stderr, "a run failed (app %.1f, bare %.1f)\n", app, bare);
            std::filesystem::remove_all(home);
            return 1;
        }
        app_sizes.push_back(app);
        bare_sizes.push_back(bare);
        ratios.push_back(app / bare);
        std::printf("  pair %d: ratio %.3f\n", i + 1, app / bare);
    }
    std::filesystem::remove_all(home);
    const Spread app = spread(app_sizes), bare = spread(bare_sizes), ratio = spread(ratios);
    std::printf("process-tree PSS %d s after the splash pages loaded, %d pairs (min / median / max)\n", settle, pairs);
    std::printf("  application:  %s\n", spread_text(app, "MiB").c_str());
    std::printf("  bare webview: %s\n", spread_text(bare, "MiB").c_str());
    std::printf("  per-pair ratio: %.3f / %.3f / %.3f (goal <= 1.10)\n", ratio.min, ratio.median, ratio.max);
    print_last_line(name.c_str(), app_sizes, bare_sizes, ratios, "MiB");
    return 0;
}
