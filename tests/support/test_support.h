// Helpers shared by the unit tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zelk::test {

// A fresh folder under the system's temporary folder, removed when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);

// Path of a file in tests/data.
std::filesystem::path test_data(const std::string& name);

// Path of a fake peer (an agent program, a server) in tests/fakes.
std::filesystem::path test_fake(const std::string& name);

// The supervisor program this build made, under which every test program starts its children
// (child/child_process.h); set before any test runs.
std::filesystem::path built_supervisor_program();

// `text` as a test name: every run of characters other than ASCII letters and digits becomes one
// '_', and none leads or trails.
std::string case_name(std::string_view text);

// Names each case of a parameterised suite after the `name` of its table row, so test names and the
// ctest listing stay the same from build to build:
//     INSTANTIATE_TEST_SUITE_P(Table, Suite, ::testing::ValuesIn(kCases), test::CaseName{});
struct CaseName {
    template <typename Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
        return case_name(info.param.name);
    }
};

// Waits, in bounded real time, until `condition` holds: for what other threads or processes do.
// Answers whether it came to hold.
template <typename Condition>
bool wait_until(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// Shell commands that leave processes behind the way an installer or a program that opens a
// browser can: a helper in the caller's process group that lives on (it ignores the hang-up of a
// terminal that the caller leads), and a process the helper
// starts with `setsid`, in a session of its own, that holds none of the caller's output. Their pids
// are in `<folder>/helper` and `<folder>/leftover` once the commands have run; the commands end
// once both are there.
std::string setsid_leftover_script(const std::filesystem::path& folder);

// The pids that setsid_leftover_script wrote into `folder`.
std::vector<int> leftover_pids(const std::filesystem::path& folder);

// Whether the process of `pid` is gone within bounded real time, not even a zombie that nobody has
// reaped left. One that is not is ended here (by its pid), so nothing outlives the test.
bool leftover_gone(int pid, std::chrono::milliseconds limit = std::chrono::seconds(20));

// A way for a program to leave a daemon behind that neither stays in the program's process group
// nor holds one of its pipes. `commands` are shell commands that start it and return once its pid is
// in the file named by $ZD, written by the daemon itself (whole, by renaming) after it has left.
struct DaemonShape {
    std::string name;
    std::string commands;
};

// Named by its name in test output.
inline void PrintTo(const DaemonShape& shape, std::ostream* out) { *out << shape.name; }

// A double fork holding no pipe, `( setsid sleep 300 </dev/null >/dev/null 2>&1 & )`; the same
// 1.2 s after the commands start; a process in a new process group of the same session whose parent
// has gone; and a double fork that ignores SIGTERM.
const std::vector<DaemonShape>& daemon_shapes();

// `shape`'s commands, writing the daemon's pid into `pid_file`, as lines of a shell script.
std::string daemon_commands(const DaemonShape& shape, const std::filesystem::path& pid_file);

// Whether the daemon whose pid is in `pid_file` is gone, not even a zombie left, within `limit`.
// One that lives on is ended (by its pid), so nothing outlives the test.
::testing::AssertionResult daemon_gone(const std::filesystem::path& pid_file,
                                       std::chrono::milliseconds limit = std::chrono::seconds(5));

// What a program does to its supervisor (child/child_process.h) in the tests of the supervisor's owners,
// as anything the program started may: stop it, or kill it.
enum class SupervisorFate { Stopped, Killed };

// Shell commands by which a program, once its supervisor has reported its start (the program's
// output must not be the null device, which is how that shows), leaves a helper (`sleep 300`) in
// its process group, holding its output, writes the pids of the program, the helper and the
// supervisor into `<folder>/program`, `<folder>/helper` and `<folder>/supervisor`, and then stops
// its supervisor (and, once it has, writes `<folder>/stopped`) or kills it with SIGKILL, which the
// program does not outlive.
// `program` and `supervisor` are the shell's words for those pids: "$$" and "$PPID" when the program
// runs the commands itself, others when a process it started runs them.
std::string supervisor_fate_commands(SupervisorFate fate, const std::filesystem::path& folder,
                                     const std::string& program = "$$", const std::string& supervisor = "$PPID");

// Whether nothing is left of a child whose program ran `supervisor_fate_commands` with `folder`,
// once its owner is done with it: its supervisor reaped already, and the program and the helper
// gone within `limit`, not even a zombie left (the ended processes this process adopted are reaped
// first, as the application's next start of a child does). A stopped supervisor must have been
// stopped before the owner was done, or the test showed nothing. What lives on is ended (by its
// pid), so that nothing outlives the test.
::testing::AssertionResult supervised_child_gone(SupervisorFate fate, const std::filesystem::path& folder,
                                                 std::chrono::milliseconds limit = std::chrono::seconds(5));

// Seconds of real time since `start`.
inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The shortest wall time of `runs` calls of `work`, in seconds. Cost comparisons between two
// readers take the best of a few runs so that a busy machine does not decide them.
template <typename Work>
double best_seconds_of(int runs, Work work) {
    double best = 1e9;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (took.count() < best) best = took.count();
    }
    return best;
}

// A "<name>:   <n> kB" line of /proc/<pid>/status ("VmHWM", "RssAnon"), in KiB; none when it
// cannot be read.
std::optional<std::size_t> process_status_kib(pid_t pid, const std::string& name);

// The most memory this process has held resident since `reset`, above what it held then: for tests
// that show how much of a piece of work is in memory at once. Large blocks are mapped and unmapped
// on their own from `reset` on, so that a new copy always shows as new resident pages instead of
// reusing freed ones that still count. Not synchronised; the work may run on any thread.
class ResidentPeak {
public:
    // Makes the resident size now the peak; false where the system keeps no peak that can be reset.
    bool reset();
    // How many bytes the peak has risen above the resident size at `reset`; none when unreadable.
    std::optional<std::size_t> growth() const;

private:
    std::size_t start_kib_ = 0;
};

}  // namespace zelk::test
