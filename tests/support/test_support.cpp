/*
 * Gives tests temporary folders and file access, shell scripts that leave processes behind on
 * purpose, checks that those processes are gone, and a reading of this process's memory peak.
 * Scripts and checks meet in pid files: a script writes the pids into a folder or file the test
 * names, and the matching check reads them back after the code under test has cleaned up. The
 * checks probe with signal 0 and kill a process that outlives its limit, so a failed test does not
 * leave it running. The memory figures come from /proc.
 */
#include "support/test_support.h"

#include <malloc.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <stdlib.h>
#include <unistd.h>

#include "child/children.h"

namespace zelk::test {

// mkdtemp writes the chosen name over the six X's in the buffer it is given, so the template is a
// mutable string and path_ is taken from it only after the call.
TempDir::TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "zelk-test-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = templ;
}

// The error_code overload keeps a failed removal from throwing, which in a destructor would end
// the test program.
TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened reads as empty text, not as an error. daemon_gone and
// supervised_child_gone rely on this to tell that a pid was never written.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Replaces what the file held. The folder must exist already, and a failed write is not reported.
void write_file(const std::filesystem::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::filesystem::path test_data(const std::string& name) { return std::filesystem::path(ZELK_TEST_DATA_DIR) / name; }

std::filesystem::path test_fake(const std::string& name) { return std::filesystem::path(ZELK_TEST_FAKES_DIR) / name; }

// A run of other characters is only remembered in `gap`; the '_' is written when the next kept
// character arrives. So a trailing run adds nothing, and a leading one is dropped because the name
// is still empty: " feed: 500!" gives "feed_500". Text without an ASCII letter or digit gives an
// empty name.
std::string case_name(std::string_view text) {
    std::string name;
    bool gap = false;
    for (const char c : text) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!keep) {
            gap = true;
            continue;
        }
        if (gap && !name.empty()) name += '_';
        gap = false;
        name += c;
    }
    return name;
}

std::string setsid_leftover_script(const std::filesystem::path& folder) {
    // Inside single quotes the shell takes everything literally except the quote itself, so each
    // one closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
    std::string quoted = "'";
    for (const char c : folder.string()) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    // The folder travels to both inner shells as $0, which spares quoting it again at each level.
    // Both shells end in `exec`, so the pids noted, $! for the helper and $$ for the leftover,
    // stay those of the sleeping processes. The final loop waits for the leftover's file alone,
    // since the helper's is written before it.
    return "F=" + quoted + "\n" +
           // The leftover notes its pid itself, once it is in its own session, so that it is never
           // seen before it has left the group.
           "/bin/sh -c 'trap \"\" HUP; /usr/bin/setsid /bin/sh -c \""
           "echo \\$\\$ > \\\"\\$0/leftover.part\\\" && /bin/mv \\\"\\$0/leftover.part\\\" "
           "\\\"\\$0/leftover\\\"; exec /bin/sleep 300\" \"$0\" </dev/null >/dev/null 2>&1 & exec /bin/sleep 300' "
           "\"$F\" </dev/null >/dev/null 2>&1 &\n"
           "echo $! > \"$F/helper\"\n"
           "while [ ! -e \"$F/leftover\" ]; do /bin/sleep 0.01; done\n";
}

// The helper comes first, then the leftover. The script must have finished: std::stoi throws on
// the empty text of a missing file.
std::vector<int> leftover_pids(const std::filesystem::path& folder) {
    return {std::stoi(read_file(folder / "helper")), std::stoi(read_file(folder / "leftover"))};
}

bool leftover_gone(int pid, std::chrono::milliseconds limit) {
    // Signal 0 delivers nothing and only asks whether the pid exists. A zombie still exists, so
    // ESRCH also shows that the process was reaped.
    if (wait_until([pid] { return ::kill(pid, 0) != 0 && errno == ESRCH; }, limit)) return true;
    ::kill(pid, SIGKILL);
    return false;
}

namespace {

// Starts the daemon with `leave` before it, from a subshell that ends at once, and waits for its pid.
std::string orphaned_daemon(const std::string& leave) {
    // The subshell exits as soon as it has put the command in the background, which orphans the
    // daemon. `leave` stands directly before /bin/sh, so it has to end in a program that runs its
    // arguments, as setsid does.
    return "(" + leave +
           " /bin/sh -c 'echo $$ > \"$0.part\" && /bin/mv \"$0.part\" \"$0\"; exec /bin/sleep 300' \"$ZD\" "
           "</dev/null >/dev/null 2>&1 &)\n"
           "while [ ! -e \"$ZD\" ]; do /bin/sleep 0.01; done\n";
}

}  // namespace

std::optional<std::size_t> process_status_kib(pid_t pid, const std::string& name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // Matching at position 0 with the colon included keeps a longer field name, or the name
        // inside another line, from being taken. From "VmHWM:   5120 kB" the extraction below
        // skips the blanks, reads 5120 and leaves the unit.
        if (line.rfind(name + ":", 0) != 0) continue;
        std::istringstream value(line.substr(name.size() + 1));
        std::size_t kib = 0;
        if (value >> kib) return kib;
    }
    return std::nullopt;
}

const std::vector<DaemonShape>& daemon_shapes() {
    // Built on the first call and kept until the program ends, so the reference stays valid. In
    // the Python shape sys.argv[1] is the /bin/sh that orphaned_daemon appends: the process
    // changes its group and then becomes that shell under the same pid.
    static const std::vector<DaemonShape> shapes = {
        {"double fork holding no pipe", orphaned_daemon("/usr/bin/setsid")},
        {"double fork a while after the start", "/bin/sleep 1.2\n" + orphaned_daemon("/usr/bin/setsid")},
        {"new group whose parent has gone",
         orphaned_daemon(
             "/usr/bin/python3 -c 'import os, sys; os.setpgid(0, 0); os.execv(sys.argv[1], sys.argv[1:])'")},
        {"double fork ignoring SIGTERM", orphaned_daemon("trap '' TERM; /usr/bin/setsid")},
    };
    return shapes;
}

std::string daemon_commands(const DaemonShape& shape, const std::filesystem::path& pid_file) {
    std::string quoted = "'";
    for (const char c : pid_file.string()) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    // ZD is set first because the shape's commands name the pid file only through it.
    return "ZD=" + quoted + "\n" + shape.commands;
}

::testing::AssertionResult daemon_gone(const std::filesystem::path& pid_file, std::chrono::milliseconds limit) {
    const std::string text = read_file(pid_file);
    // Without a pid there is nothing to probe, and std::stoi would throw on the empty text.
    if (text.empty()) return ::testing::AssertionFailure() << "no daemon pid in " << pid_file;
    const int pid = std::stoi(text);
    if (leftover_gone(pid, limit)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the daemon " << pid << " lives on or was left unreaped";
}

std::string supervisor_fate_commands(SupervisorFate fate, const std::filesystem::path& folder,
                                     const std::string& program, const std::string& supervisor) {
    std::string quoted = "'";
    for (const char c : folder.string()) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    // The helper holds the program's output: a reader that waited for the output's end would wait
    // for the helper too.
    const std::string held = program == "$$" ? "" : " >/proc/$ZV_PROGRAM/fd/1 2>/proc/$ZV_PROGRAM/fd/2";
    // The supervisor lets go of the program's output once it has reported the program's start,
    // which the start of the program waits for: a supervisor stopped or killed before that fails
    // the start instead.
    std::string commands = "ZV_FOLDER=" + quoted + "\nZV_PROGRAM=" + program + "\nZV_SUPERVISOR=" + supervisor +
                           "\nwhile [ \"$(/usr/bin/readlink /proc/$ZV_SUPERVISOR/fd/1)\" != /dev/null ]; do "
                           "/bin/sleep 0.01; done\n"
                           "/bin/sleep 300" +
                           held +
                           " &\n"
                           "echo $! > \"$ZV_FOLDER/helper\"\n"
                           "echo $ZV_PROGRAM > \"$ZV_FOLDER/program\"\n"
                           "echo $ZV_SUPERVISOR > \"$ZV_FOLDER/supervisor\"\n";
    // This step comes last because a program does not outlive the killing of its supervisor, so
    // the pids must be on disk before it. The `stopped` file appears only if the signal could be
    // sent, and supervised_child_gone asks for it.
    commands += fate == SupervisorFate::Stopped ? "kill -STOP $ZV_SUPERVISOR && : > \"$ZV_FOLDER/stopped\"\n"
                                                : "kill -9 $ZV_SUPERVISOR\n";
    return commands;
}

::testing::AssertionResult supervised_child_gone(SupervisorFate fate, const std::filesystem::path& folder,
                                                 std::chrono::milliseconds limit) {
    const auto pid_in = [&](const char* name) {
        const std::string text = read_file(folder / name);
        return text.empty() ? 0 : std::stoi(text);
    };
    const pid_t supervisor = pid_in("supervisor");
    const pid_t program = pid_in("program");
    const pid_t helper = pid_in("helper");
    // A missing file gives 0. It must not reach kill, where 0 means the caller's own process group
    // and a negative number another group or more.
    if (supervisor <= 0 || program <= 0 || helper <= 0) {
        return ::testing::AssertionFailure() << "the program did not write its pids into " << folder;
    }
    auto result = ::testing::AssertionSuccess();
    if (fate == SupervisorFate::Stopped && !std::filesystem::exists(folder / "stopped")) {
        result = ::testing::AssertionFailure() << "the program did not get to stop its supervisor; ";
    }
    const auto gone = [](pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; };
    // Probed once, without waiting: the owner should have reaped its supervisor before this check
    // is called.
    if (!gone(supervisor)) {
        ::kill(supervisor, SIGKILL);
        // Text streamed into a success leaves it a success, so the result is turned into a failure
        // once; later findings are added to the same message.
        if (result) result = ::testing::AssertionFailure();
        result << "the supervisor " << supervisor << " was not reaped; ";
    }
    for (const auto& [name, pid] : {std::pair<const char*, pid_t>{"program", program}, {"helper", helper}}) {
        if (wait_until(
                [&, pid = pid] {
                    // Orphans adopted by this process stay zombies until it waits for them, so
                    // each poll reaps before it probes.
                    reap_adopted_children();
                    return gone(pid);
                },
                limit)) {
            continue;
        }
        ::kill(pid, SIGKILL);
        if (result) result = ::testing::AssertionFailure();
        result << "the " << name << " " << pid << " lives on or was left unreaped; ";
    }
    return result;
}

bool ResidentPeak::reset() {
    // A fixed threshold also ends the allocator's habit of raising it after each large free, which
    // would let the next large block come from freed heap that is still resident.
    (void)::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    std::ofstream clear("/proc/self/clear_refs");
    // "5" makes the resident size now the peak.
    if (!(clear << "5" << std::flush)) return false;
    const auto peak = process_status_kib(::getpid(), "VmHWM");
    if (!peak) return false;
    start_kib_ = *peak;
    return true;
}

std::optional<std::size_t> ResidentPeak::growth() const {
    const auto peak = process_status_kib(::getpid(), "VmHWM");
    if (!peak) return std::nullopt;
    // The subtraction is unsigned, so a peak below the start is clamped to no growth instead of
    // wrapping. A start of 5000 KiB and a peak of 5200 give 200 * 1024 = 204800 bytes.
    return (*peak - std::min(*peak, start_kib_)) * 1024;
}

}  // namespace zelk::test
