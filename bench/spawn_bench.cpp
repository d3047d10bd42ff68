// Starting a child program: N starts of /bin/true, each waited for to its end, the application's way
// (spawn_process, under the supervisor program, with its streams on the null device, in a process
// that has made itself the child subreaper of its descendants as the application does, so that every
// start first reaps the orphans that have ended) against the reference, a bare posix_spawn and
// waitpid of the same program with the same streams (no code of the application). The two alternate
// in PAIRS pairs after one unmeasured round of each.
// First it prints the memory a supervisor holds of its own (resident anonymous memory) while this
// process holds a 64 MiB block that it has rewritten since the start: a copy of this process
// would hold all of it.
// Then the pairs in three rounds: on the machine as it is; with a crowd of CROWD more processes that
// are not this process's children (sleeping processes it starts for the purpose and ends after),
// since the cost of finding the children to reap must not grow with the processes on the machine;
// and with the crowd and an ended child that the reaper must leave (one in this process's own
// group, as a library's child not collected yet), so that every start looks for the children to
// reap instead of finding that none has ended. Each round ends with the per-pair ratio of our rate
// to the reference's; the last line is the third round's (the first one's when CROWD is 0):
//   spawn_bench: ours X starts/s, reference Y starts/s, ratio M (min A, max B, N pairs)
//   spawn_bench [N] [PAIRS] [CROWD]   (defaults 200, 7 and 3000)
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "child/spawn.h"
#include "child/children.h"
#include "pairs.h"
#include "support/process_crowd.h"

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

// The processes on the machine: the numbered entries of /proc.
int processes_on_the_machine() {
    int count = 0;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return -1;
    while (const dirent* item = ::readdir(dir)) {
        if (item->d_name[0] >= '1' && item->d_name[0] <= '9') ++count;
    }
    ::closedir(dir);
    return count;
}

// A child in this process's own group that has ended and that nothing here waits for until the
// object goes; the reaper must leave it.
class EndedChild {
public:
    EndedChild() {
        char* argv[] = {const_cast<char*>(PROGRAM), nullptr};
        if (::posix_spawn(&pid_, PROGRAM, nullptr, nullptr, argv, environ) != 0) {
            pid_ = -1;
            return;
        }
        siginfo_t info{};
        while (::waitid(P_PID, pid_, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {}
    }
    ~EndedChild() {
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    EndedChild(const EndedChild&) = delete;
    EndedChild& operator=(const EndedChild&) = delete;

    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

struct Rates {
    std::vector<double> ours, reference, ratios;
};

// PAIRS measured pairs after one unmeasured round of each side; empty when a start failed.
Rates run_pairs(int starts, int pairs) {
    // One unmeasured round of each: the programs are in the page cache and both sides have run.
    if (run_ours(starts) < 0 || run_reference(starts) < 0) return {};
    Rates rates;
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
        if (our_seconds < 0 || reference_seconds < 0) return {};
        const double our_rate = starts / our_seconds;
        const double reference_rate = starts / reference_seconds;
        rates.ours.push_back(our_rate);
        rates.reference.push_back(reference_rate);
        rates.ratios.push_back(our_rate / reference_rate);
        std::printf("  pair %d: ours %.0f starts/s (%.0f us a start), reference %.0f starts/s (%.0f us), ratio %.3f\n",
                    i + 1, our_rate, 1e6 / our_rate, reference_rate, 1e6 / reference_rate, our_rate / reference_rate);
    }
    return rates;
}

}  // namespace

int main(int argc, char** argv) {
    const int starts = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    const int pairs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
    const int crowd_size = argc > 3 ? std::max(0, std::atoi(argv[3])) : 3000;
    ::signal(SIGPIPE, SIG_IGN);
    // As the application does before any child starts (child/children.h).
    if (auto adopted = become_child_subreaper(); !adopted) {
        std::printf("this process cannot become a subreaper: %s\n", adopted.error().c_str());
        return 1;
    }

    const long held = supervisor_memory();
    if (held < 0) return 1;
    std::printf("a supervisor holds %ld KiB of its own while this process has rewritten 64 MiB\n", held);

    std::printf("starts: %d per side and pair, %d pairs\n", starts, pairs);
    std::printf("the machine as it is, %d processes:\n", processes_on_the_machine());
    const Rates quiet = run_pairs(starts, pairs);
    if (quiet.ours.empty()) return 1;
    if (crowd_size == 0) {
        bench::print_last_line("spawn_bench", quiet.ours, quiet.reference, quiet.ratios, "starts/s", 0);
        return 0;
    }
    bench::print_last_line("spawn_bench (as it is)", quiet.ours, quiet.reference, quiet.ratios, "starts/s", 0);

    Rates crowded;
    Rates leaving;
    {
        const zelk::test::ProcessCrowd crowd(crowd_size);
        if (crowd.size() < crowd_size) {
            std::printf("the crowd started only %d of %d processes\n", crowd.size(), crowd_size);
            return 1;
        }
        std::printf("with a crowd of %d more, %d processes:\n", crowd.size(), processes_on_the_machine());
        crowded = run_pairs(starts, pairs);
        if (crowded.ours.empty()) return 1;
        bench::print_last_line("spawn_bench (crowd)", crowded.ours, crowded.reference, crowded.ratios, "starts/s", 0);
        const EndedChild left;
        if (!left.started()) {
            std::printf("the child to leave could not be started\n");
            return 1;
        }
        std::printf("with the crowd and an ended child that the reaper must leave:\n");
        leaving = run_pairs(starts, pairs);
    }
    if (leaving.ours.empty()) return 1;
    bench::print_last_line("spawn_bench", leaving.ours, leaving.reference, leaving.ratios, "starts/s", 0);
    return 0;
}
