// Start-up time: from process start to the splash page's load-finished in the first window, for
// the application (startup_app) and for a bare window with one webview on the same page
// (startup_bare). Runs both N times, alternating, and prints both medians and their ratio.
//   bench_startup APP BARE [N]
// Needs a display. Each run gets fresh data folders, so no run profits from another's caches.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

// Milliseconds from spawning `program` to its "ready" line; negative when it failed.
double time_one_start(const std::string& program, const std::filesystem::path& home) {
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home / "runtime");
    std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home / "runtime").c_str(), 1);
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = 0;
    const auto start = std::chrono::steady_clock::now();
    const int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (error != 0) {
        ::close(pipe_fds[0]);
        return -1;
    }
    std::string output;
    char buffer[64];
    ssize_t n = 0;
    while (output.find('\n') == std::string::npos && (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) {
        output.append(buffer, static_cast<std::size_t>(n));
    }
    const auto end = std::chrono::steady_clock::now();
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (output.rfind("ready", 0) != 0) return -1;
    return std::chrono::duration<double, std::milli>(end - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_startup APP BARE [N]\n");
        return 2;
    }
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 15;
    const auto home = std::filesystem::temp_directory_path() / ("zelk-bench-startup-" + std::to_string(::getpid()));
    std::vector<double> app_times;
    std::vector<double> bare_times;
    // One unmeasured start of each warms the disk cache for both alike.
    (void)time_one_start(argv[1], home);
    (void)time_one_start(argv[2], home);
    for (int i = 0; i < runs; ++i) {
        const double app = time_one_start(argv[1], home);
        const double bare = time_one_start(argv[2], home);
        if (app < 0 || bare < 0) {
            std::fprintf(stderr, "a start failed (app %.1f, bare %.1f)\n", app, bare);
            std::filesystem::remove_all(home);
            return 1;
        }
        app_times.push_back(app);
        bare_times.push_back(bare);
    }
    std::filesystem::remove_all(home);
    const double app_median = median(app_times);
    const double bare_median = median(bare_times);
    std::printf("start-up to splash load-finished, %d runs each\n", runs);
    std::printf("  application: median %.1f ms\n", app_median);
    std::printf("  bare webview: median %.1f ms\n", bare_median);
    std::printf("  ratio %.3f (goal <= 1.15)\n", app_median / bare_median);
    return 0;
}
