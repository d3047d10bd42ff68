// Starting a child program: N starts of /bin/true, each waited for to its end, the application's way
// (spawn_process, under the supervisor program, with its streams on the null device) against the
// reference, a bare posix_spawn and waitpid of the same program with the same streams (no code of
// the application). The two alternate in PAIRS pairs after one unmeasured round of each.
// First it prints the memory a supervisor holds of its own (resident anonymous memory) while this
// process holds a 64 MiB block that it has rewritten since the start: a copy of this process
// would hold all of it.
// Last the per-pair ratio of our rate to the reference's:
//   spawn_bench: ours X starts/s, reference Y starts/s, ratio M (min A, max B, N pairs)
//   spawn_bench [N] [PAIRS]   (defaults 200 and 7)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/process.h"
#include "pairs.h"

extern char** environ;

namespace {

using namespace zelk;
using Steady = std::chrono::steady_clock;

constexpr const char* PROGRAM = "/bin/true";

// Seconds for `starts` starts of the program under a supervisor; negative when one failed.
double run_ours(int starts) {
    SpawnOptions options;
    options.program = PROGRAM;
    options.stdin_mode = StdioMode::Null;
    options.stdout_mode = StdioMode::Null;
    options.stderr_mode = StdioMode::Null;
    const auto begin = Steady::now();
    for (int i = 0; i < starts; ++i) {
        auto child = spawn_result_or_error(spawn_process(options));
        if (!child) {
            std::printf("the start failed: %s\n", child.error().c_str());
            return -1;
        }
        auto status = child->wait();
        if (!status || !status->success()) {
            std::printf("the program did not succeed\n");
            return -1;
        }
    }
    return std::chrono::duration<double>(Steady::now() - begin).count();
}

// Seconds for `starts` bare starts of the program; negative when one failed.
double run_reference(int starts) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>(PROGRAM), nullptr};
    double seconds = 0;
    const auto begin = Steady::now();
    for (int i = 0; i < starts && seconds >= 0; ++i) {
        pid_t pid = 0;
        int status = 0;
        if (::posix_spawn(&pid, PROGRAM, &actions, nullptr, argv, environ) != 0 || ::waitpid(pid, &status, 0) != pid ||
            !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::printf("the reference's start failed\n");
            seconds = -1;
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    if (seconds < 0) return seconds;
    return std::chrono::duration<double>(Steady::now() - begin).count();
}

// The supervisor's own resident memory, in KiB, while this process has rewritten 64 MiB since the
// start; negative when it could not be measured.
long supervisor_memory() {
    std::vector<char> block(std::size_t{64} << 20, 1);
    SpawnOptions options;
    options.program = "/bin/sleep";
    options.args = {"30"};
    options.stdin_mode = StdioMode::Null;
    auto child = spawn_result_or_error(spawn_process(options));
    if (!child) {
        std::printf("the start failed: %s\n", child.error().c_str());
        return -1;
    }
    std::fill(block.begin(), block.end(), 2);
    const long held = block[block.size() / 2] == 2 ? bench::status_kib(std::to_string(child->pid()), "RssAnon") : -1;
    kill_process_group(*child);
    (void)child->wait();
    return held;
}

}  // namespace

int main(int argc, char** argv) {
    const int starts = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    const int pairs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
    ::signal(SIGPIPE, SIG_IGN);

    const long held = supervisor_memory();
    if (held < 0) return 1;
    std::printf("a supervisor holds %ld KiB of its own while this process has rewritten 64 MiB\n", held);

    // One unmeasured round of each: the programs are in the page cache and both sides have run.
    if (run_ours(starts) < 0 || run_reference(starts) < 0) return 1;
    std::vector<double> ours, reference, ratios;
    for (int i = 0; i < pairs; ++i) {
        // The side that goes first alternates, so neither always runs right after the other.
        double our_seconds = 0;
        double reference_seconds = 0;
        if (i % 2 == 0) {
            our_seconds = run_ours(starts);
            reference_seconds = run_reference(starts);
        } else {
            reference_seconds = run_reference(starts);
            our_seconds = run_ours(starts);
        }
        if (our_seconds < 0 || reference_seconds < 0) return 1;
        const double our_rate = starts / our_seconds;
        const double reference_rate = starts / reference_seconds;
        ours.push_back(our_rate);
        reference.push_back(reference_rate);
        ratios.push_back(our_rate / reference_rate);
        std::printf("  pair %d: ours %.0f starts/s, reference %.0f starts/s, ratio %.3f\n", i + 1, our_rate,
                    reference_rate, our_rate / reference_rate);
    }
    std::printf("starts: %d per side and pair, %d pairs\n", starts, pairs);
    bench::print_last_line("spawn_bench", ours, reference, ratios, "starts/s", 0);
    return 0;
}
