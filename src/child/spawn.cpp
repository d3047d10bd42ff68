#include "child/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "base/os_error.h"
#include "child/child_start.h"
#include "child/children.h"
#include "child/supervisor_protocol.h"

extern char** environ;

namespace zelk {

// The one way the start gets at the inside of a ChildProcess.
struct ChildProcessFactory {
    // A child that has just started: its pid is still its own, so a process descriptor opened now
    // is the child's.
    static ChildProcess make(pid_t pid, bool supervised, bool own_group) {
        ChildProcess child;
        child.pid_ = pid;
        child.supervised_ = supervised;
        child.own_group_ = own_group;
        child.pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        return child;
    }
    static void set_streams(ChildProcess& child, UniqueFd in, UniqueFd out, UniqueFd err) {
        child.stdin_ = std::move(in);
        child.stdout_ = std::move(out);
        child.stderr_ = std::move(err);
    }
    static void kill_outright(ChildProcess& child) { child.kill_outright(); }
    static void set_program(ChildProcess& child, UniqueFd report, pid_t program_group, unsigned long long started) {
        child.report_ = std::move(report);
        child.program_group_ = program_group;
        child.program_started_ = started;
    }
};

namespace {

tl::unexpected<SpawnError> spawn_failure(int errno_value) {
    return tl::unexpected<SpawnError>(SpawnError{errno_value, os_error_text(errno_value)});
}

tl::unexpected<SpawnError> ending() {
    return tl::unexpected(
        SpawnError{ECANCELED, "the application is ending and starts no more programs", SpawnFailure::Ending});
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Moves a descriptor to `lowest` or above, keeping close-on-exec. A process started with some of 0-2
// closed gets those numbers back from pipe2(), and a descriptor sitting on a number the child's
// set-up puts something else on would collide with it.
tl::expected<UniqueFd, int> at_or_above(UniqueFd fd, int lowest) {
    if (fd.get() >= lowest) return fd;
    UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, lowest));
    if (!moved) return tl::unexpected(errno);
    return moved;
}

struct Ends {
    UniqueFd ours;
    UniqueFd theirs;
};

// Both ends moved to `lowest` or above.
tl::expected<Ends, int> both_at_or_above(UniqueFd ours, UniqueFd theirs, int lowest) {
    auto ours_moved = at_or_above(std::move(ours), lowest);
    if (!ours_moved) return tl::unexpected(ours_moved.error());
    auto theirs_moved = at_or_above(std::move(theirs), lowest);
    if (!theirs_moved) return tl::unexpected(theirs_moved.error());
    return Ends{std::move(*ours_moved), std::move(*theirs_moved)};
}

// A new pipe: `reading` tells whether this process reads from it (the child writes).
tl::expected<Ends, int> make_pipe(bool reading) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return tl::unexpected(errno);
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    if (reading) return both_at_or_above(std::move(read_end), std::move(write_end), 3);
    return both_at_or_above(std::move(write_end), std::move(read_end), 3);
}

// A new pseudo-terminal whose sides are both close-on-exec and above the standard streams: the
// master for this process, the other side for the program.
tl::expected<Ends, int> make_terminal() {
    int master = -1;
    int other = -1;
    winsize size{24, 80, 0, 0};
    if (::openpty(&master, &other, nullptr, nullptr, &size) != 0) return tl::unexpected(errno);
    UniqueFd master_fd(master);
    UniqueFd other_fd(other);
    if (::fcntl(master, F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(other, F_SETFD, FD_CLOEXEC) != 0) {
        return tl::unexpected(errno);
    }
    return both_at_or_above(std::move(master_fd), std::move(other_fd), 3);
}

// A report channel between this process and a supervisor: a socket pair of sequenced packets, whose
// records arrive whole and which, unlike a pipe, no other process can open again through /proc. The
// supervisor's end goes on its descriptor 3 or 4, so neither end may sit there already.
tl::expected<Ends, int> make_report() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return tl::unexpected(errno);
    return both_at_or_above(UniqueFd(fds[0]), UniqueFd(fds[1]), supervisor::PROGRAM_REPORT_FD + 1);
}

// The path to hand to exec for `options.program`, found the way execvp finds it, but in
// the PATH of the child's own environment. A relative PATH entry is looked up from the child's
// working folder, where the child will resolve it too.
tl::expected<std::string, int> resolve_program(const SpawnOptions& options) {
    const std::string& program = options.program;
    if (program.empty()) return tl::unexpected(ENOENT);
    if (program.find('/') != std::string::npos) return program;

    std::string search_path = "/bin:/usr/bin";
    if (options.environment) {
        auto found = options.environment->find("PATH");
        if (found != options.environment->end()) search_path = found->second;
    } else if (const char* inherited = std::getenv("PATH")) {
        search_path = inherited;
    }

    int error = ENOENT;
    std::size_t start = 0;
    while (true) {
        std::size_t end = search_path.find(':', start);
        std::string dir = search_path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // An empty entry means the current folder, as for execvp. execve does no search,
        // so that folder is written out as ".".
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + program;
        std::string checked = candidate;
        if (options.working_dir && dir.front() != '/') checked = (*options.working_dir / candidate).string();

        struct stat info {};
        if (::stat(checked.c_str(), &info) == 0) {
            if (S_ISREG(info.st_mode) && ::access(checked.c_str(), X_OK) == 0) return candidate;
            error = EACCES;
        } else if (errno == EACCES) {
            error = EACCES;
        }

        if (end == std::string::npos) break;
        start = end + 1;
    }
    return tl::unexpected(error);
}

// What the options give the exec: texts without NUL bytes (exec would cut them short), and the
// environment as "KEY=value" entries.
struct ExecTexts {
    std::vector<std::string> environment;
    std::string working_dir;
};

tl::expected<ExecTexts, int> check_texts(const SpawnOptions& options) {
    if (has_nul(options.program)) return tl::unexpected(EINVAL);
    for (const auto& arg : options.args) {
        if (has_nul(arg)) return tl::unexpected(EINVAL);
    }
    ExecTexts texts;
    if (options.environment) {
        for (const auto& [key, value] : *options.environment) {
            if (key.empty() || key.find('=') != std::string::npos || has_nul(key) || has_nul(value)) {
                return tl::unexpected(EINVAL);
            }
            texts.environment.push_back(key + "=" + value);
        }
    }
    if (options.working_dir) {
        texts.working_dir = options.working_dir->string();
        if (texts.working_dir.empty()) return tl::unexpected(ENOENT);
        if (has_nul(texts.working_dir)) return tl::unexpected(EINVAL);
    }
    return texts;
}

// The child's standard streams: for each of 0-2 the end the child gets (what `ChildStart` puts
// there) and the end this process keeps.
struct Streams {
    UniqueFd child_ends[3];
    UniqueFd parent_ends[3];
    int sources[3] = {STREAM_INHERIT, STREAM_INHERIT, STREAM_INHERIT};
    // The inode numbers of the pipes, by which a process that holds one is known as the program's.
    std::vector<unsigned long> pipe_inodes;
};

tl::expected<Streams, int> make_streams(const SpawnOptions& options) {
    Streams streams;
    if (options.terminal) {
        auto terminal = make_terminal();
        if (!terminal) return tl::unexpected(terminal.error());
        streams.child_ends[0] = std::move(terminal->theirs);
        streams.parent_ends[1] = std::move(terminal->ours);
        streams.sources[0] = streams.sources[1] = streams.sources[2] = streams.child_ends[0].get();
        return streams;
    }
    const StdioMode modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
    for (int stream = 0; stream < 3; ++stream) {
        if (modes[stream] == StdioMode::Null) streams.sources[stream] = STREAM_NULL;
        if (modes[stream] != StdioMode::Pipe) continue;
        auto pipe = make_pipe(stream != 0);
        if (!pipe) return tl::unexpected(pipe.error());
        streams.child_ends[stream] = std::move(pipe->theirs);
        streams.parent_ends[stream] = std::move(pipe->ours);
        streams.sources[stream] = streams.child_ends[stream].get();
        struct stat info {};
        if (::fstat(streams.parent_ends[stream].get(), &info) == 0 && S_ISFIFO(info.st_mode)) {
            streams.pipe_inodes.push_back(static_cast<unsigned long>(info.st_ino));
        }
    }
    return streams;
}

// Waits until `fd` has a packet, reads it into `record`: the number of bytes read (0 at the end),
// or -1 with errno set (ETIMEDOUT past the deadline).
ssize_t read_record(int fd, void* record, std::size_t size, std::chrono::steady_clock::time_point deadline) {
    while (true) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            errno = ETIMEDOUT;
            return -1;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        if (ready < 0 && errno != EINTR) return -1;
        if (ready <= 0) continue;
        const ssize_t got = ::recv(fd, record, size, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return got;
    }
}

SpawnError supervisor_start_error(std::string what) {
    return SpawnError{0, "child programs cannot be started: their supervisor " + std::move(what),
                      SpawnFailure::Supervisor};
}

// How a supervised start went: the program's pid once the program runs, or why it did not. The
// supervisor reports the pid before it lets the program go on; the program itself reports a start
// that failed, or that it runs (its report closes at its exec). A supervisor that reports nothing
// within SUPERVISOR_START_LIMIT fails with ETIMEDOUT.
tl::expected<pid_t, SpawnError> read_start_report(int report, int program_report) {
    const auto deadline = std::chrono::steady_clock::now() + SUPERVISOR_START_LIMIT;
    const auto late = [] {
        SpawnError error = supervisor_start_error("did not start the program within " +
                                                  std::to_string(SUPERVISOR_START_LIMIT.count() / 1000) + " s");
        error.os_error = ETIMEDOUT;
        return tl::unexpected(std::move(error));
    };
    supervisor::Report record;
    const ssize_t got = read_record(report, &record, sizeof record, deadline);
    if (got < 0 && errno == ETIMEDOUT) return late();
    if (got < 0) return spawn_failure(errno);
    if (got == static_cast<ssize_t>(sizeof record) && record.kind == supervisor::REPORT_FAILED) {
        return spawn_failure(record.value);
    }
    if (got != static_cast<ssize_t>(sizeof record) || record.kind != supervisor::REPORT_STARTED || record.value <= 0) {
        return tl::unexpected(supervisor_start_error("ended without starting the program"));
    }
    int error = 0;
    const ssize_t failed = read_record(program_report, &error, sizeof error, deadline);
    if (failed < 0 && errno == ETIMEDOUT) return late();
    if (failed < 0) return spawn_failure(errno);
    if (failed == static_cast<ssize_t>(sizeof error)) return spawn_failure(error);
    return static_cast<pid_t>(record.value);
}

// Starts the child (the supervisor, or the program itself) and enters it in the table of children
// in the same step; the ends meant for it are closed here once it holds them, so that this process
// sees the end of each pipe once the program and what it started have closed theirs.
tl::expected<pid_t, SpawnError> start_and_own(const ChildStart& start, ChildKind kind, Streams& streams, Ends* report,
                                              Ends* program_report) {
    // Orphans that ended since the last start are reaped here, so that they do not pile up.
    reap_adopted_children();
    std::optional<SpawnError> start_error;
    const std::optional<pid_t> pid = start_owned_child(kind, [&] {
        auto started = start_child(start);
        if (started) return *started;
        start_error = std::move(started.error());
        return pid_t{-1};
    });
    if (!pid) return ending();
    if (start_error) return tl::unexpected(std::move(*start_error));
    for (UniqueFd& end : streams.child_ends) end.reset();
    if (report != nullptr) report->theirs.reset();
    if (program_report != nullptr) program_report->theirs.reset();
    return *pid;
}

// The rest of a supervised start: the supervisor's report of the program, read in time.
tl::expected<void, SpawnError> take_program(ChildProcess& child, const SpawnOptions& options, Ends report,
                                            Ends program_report) {
    auto program = read_start_report(report.ours.get(), program_report.ours.get());
    if (!program) {
        // The supervisor ends by itself after a failed start, and is killed when it did not report
        // in time; either way it goes with `child`, which reaps it.
        SpawnError error = std::move(program.error());
        ChildProcessFactory::set_program(child, std::move(report.ours), 0, 0);
        if (error.os_error == ETIMEDOUT) ChildProcessFactory::kill_outright(child);
        return tl::unexpected(std::move(error));
    }
    if (!options.new_process_group && !options.terminal) {
        // In the supervisor's group, which leads one of its own.
        ChildProcessFactory::set_program(child, std::move(report.ours), child.pid(), 0);
        return {};
    }
    // In a group of its own, which this process may signal only as long as the program that leads
    // it is the one the supervisor started: a process the supervisor names that is not its child
    // (none that the real supervisor would name) has its group left alone, and so does a program
    // that has ended already (the supervisor ends what was in its group).
    const auto parentage = parentage_of(*program);
    if (!parentage || parentage->parent != child.pid() || parentage->group != *program) {
        ChildProcessFactory::set_program(child, std::move(report.ours), 0, 0);
        return {};
    }
    ChildProcessFactory::set_program(child, std::move(report.ours), *program, parentage->started);
    return {};
}

// The argument and environment lists that exec takes, pointing into the options and their texts.
struct ExecLists {
    std::vector<char*> argv;
    std::vector<char*> envp;
    char** environment = environ;
};

ExecLists exec_lists(const SpawnOptions& options, ExecTexts& texts) {
    ExecLists lists;
    lists.argv.reserve(options.args.size() + 2);
    lists.argv.push_back(const_cast<char*>(options.program.c_str()));
    for (const auto& arg : options.args) lists.argv.push_back(const_cast<char*>(arg.c_str()));
    lists.argv.push_back(nullptr);
    if (options.environment) {
        lists.envp.reserve(texts.environment.size() + 1);
        for (auto& entry : texts.environment) lists.envp.push_back(entry.data());
        lists.envp.push_back(nullptr);
        lists.environment = lists.envp.data();
    }
    return lists;
}

// What the start of the child is told, pointing into the lists, texts and streams given.
ChildStart child_start(const SpawnOptions& options, const std::string& path, ExecLists& lists, const ExecTexts& texts,
                       const Streams& streams) {
    ChildStart start;
    start.path = path.c_str();
    start.argv = lists.argv.data();
    start.envp = lists.environment;
    start.working_dir = options.working_dir ? texts.working_dir.c_str() : nullptr;
    std::copy(std::begin(streams.sources), std::end(streams.sources), std::begin(start.streams));
    start.new_group = options.new_process_group;
    start.terminal = options.terminal;
    start.reach = options.descendants;
    start.pipe_inodes = streams.pipe_inodes.data();
    start.pipe_count = streams.pipe_inodes.size();
    return start;
}

}  // namespace

SpawnResult spawn_process(const SpawnOptions& options) {
    const bool supervised = options.descendants != DescendantReach::Nothing;
    if (supervised && child_starts_refused()) return ending();
    auto texts = check_texts(options);
    if (!texts) return spawn_failure(texts.error());
    auto path = resolve_program(options);
    if (!path) return spawn_failure(path.error());
    auto streams = make_streams(options);
    if (!streams) return spawn_failure(streams.error());
    Ends report;
    Ends program_report;
    if (supervised) {
        for (Ends* made : {&report, &program_report}) {
            auto pair = make_report();
            if (!pair) return spawn_failure(pair.error());
            *made = std::move(*pair);
        }
    }
    ExecLists lists = exec_lists(options, *texts);
    ChildStart start = child_start(options, *path, lists, *texts, *streams);
    start.report_fd = report.theirs.get();
    start.program_report_fd = program_report.theirs.get();

    const auto pid = start_and_own(start, supervised ? ChildKind::Supervised : ChildKind::Plain, *streams,
                                   supervised ? &report : nullptr, supervised ? &program_report : nullptr);
    if (!pid) return tl::unexpected(pid.error());
    ChildProcess child = ChildProcessFactory::make(*pid, supervised, options.new_process_group || options.terminal);
    if (supervised) {
        auto taken = take_program(child, options, std::move(report), std::move(program_report));
        if (!taken) return tl::unexpected(std::move(taken.error()));
    }
    ChildProcessFactory::set_streams(child, std::move(streams->parent_ends[0]), std::move(streams->parent_ends[1]),
                                     std::move(streams->parent_ends[2]));
    return child;
}

Result<ChildProcess> spawn_result_or_error(SpawnResult result) {
    if (!result) return fail(std::move(result.error().message));
    return std::move(*result);
}

}  // namespace zelk
