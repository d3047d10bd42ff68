#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

#include "base/child_start.h"
#include "base/descendants.h"
#include "base/supervisor_protocol.h"

extern char** environ;

namespace zelk {

// ---------------------------------------------------------------------------------------------
// UniqueFd

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        reset(other.release());
    }
    return *this;
}

int UniqueFd::release() { return std::exchange(fd_, -1); }

void UniqueFd::reset(int fd) {
    int old = std::exchange(fd_, fd);
    if (old >= 0 && old != fd) {
        // close() is not retried on EINTR: on Linux the descriptor is gone either way, and a
        // retry could close a descriptor another thread has just been given.
        ::close(old);
    }
}

Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// ExitStatus

ExitStatus ExitStatus::from_wait_status(int wait_status) {
    ExitStatus status;
    if (WIFEXITED(wait_status)) {
        status.code = WEXITSTATUS(wait_status);
    } else if (WIFSIGNALED(wait_status)) {
        status.signal = WTERMSIG(wait_status);
    }
    return status;
}

namespace {

// Looks, without blocking, whether the child `pid` has ended (with `flags` such as WNOWAIT added);
// false with errno set when the look fails. What it saw is in `info`.
bool wait_for_exit(pid_t pid, siginfo_t& info, int flags) {
    info = siginfo_t{};
    int checked;
    do {
        checked = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | flags);
    } while (checked < 0 && errno == EINTR);
    return checked == 0;
}

// Whether `info` tells of an end: a child traced by this process also reports its tracing stops.
bool has_exited(const siginfo_t& info) {
    return info.si_pid != 0 && (info.si_code == CLD_EXITED || info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED);
}

ExitStatus exit_status_of(const siginfo_t& info) {
    ExitStatus status;
    if (info.si_code == CLD_EXITED) {
        status.code = info.si_status;
    } else {
        status.signal = info.si_status;
    }
    return status;
}

// The children that run under a supervisor, by pid, for `stop_every_child`. A child leaves it in
// the same step as it is reaped (under the same lock), so a pid here is never one that the system
// may already have given to another process.
struct RunningChildren {
    std::mutex mutex;
    std::set<pid_t> supervised;
    bool starts_refused = false;
};

RunningChildren& running_children() {
    // Never destroyed: a child may be reaped while the process exits.
    static auto* children = new RunningChildren();
    return *children;
}

void forget_running(pid_t pid) {
    RunningChildren& running = running_children();
    std::lock_guard lock(running.mutex);
    running.supervised.erase(pid);
}

// Tells a supervisor to end its program with everything it holds, continuing it first should it
// have been stopped: it takes the end signal once it runs again.
void tell_supervisor_to_end(pid_t supervisor_pid) {
    ::kill(supervisor_pid, supervisor::end_signal());
    ::kill(supervisor_pid, SIGCONT);
}

std::string_view spawn_ending_text() { return "the application is ending and starts no more programs"; }

int process_descriptor(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Reads the records waiting in a supervisor's report (non-blocking); answers the program's wait
// status when the supervisor reported the program's end.
std::optional<int> reported_end(int report) {
    std::optional<int> end;
    supervisor::Report record;
    while (true) {
        const ssize_t got = ::read(report, &record, sizeof record);
        if (got < 0 && errno == EINTR) continue;
        if (got != static_cast<ssize_t>(sizeof record)) return end;
        if (record.kind == supervisor::REPORT_ENDED) end = record.value;
    }
}

}  // namespace

std::string supervisor_lost_text(const ExitStatus& status) {
    std::string how = status.signal ? "killed by signal " + std::to_string(*status.signal)
                                    : "ended with code " + std::to_string(status.code.value_or(-1));
    return "the program's supervisor was " + how +
           " before the program ended; the program and what it started in its process group were ended";
}

// ---------------------------------------------------------------------------------------------
// ChildProcess

ChildProcess::~ChildProcess() { release_process(); }

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      supervised_(std::exchange(other.supervised_, false)),
      own_group_(std::exchange(other.own_group_, false)),
      stopped_(std::exchange(other.stopped_, false)),
      lost_(std::exchange(other.lost_, false)),
      killed_here_(std::exchange(other.killed_here_, false)),
      program_group_(std::exchange(other.program_group_, 0)),
      status_(std::exchange(other.status_, std::nullopt)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      report_(std::move(other.report_)),
      pidfd_(std::move(other.pidfd_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        release_process();
        pid_ = std::exchange(other.pid_, 0);
        supervised_ = std::exchange(other.supervised_, false);
        own_group_ = std::exchange(other.own_group_, false);
        stopped_ = std::exchange(other.stopped_, false);
        lost_ = std::exchange(other.lost_, false);
        killed_here_ = std::exchange(other.killed_here_, false);
        program_group_ = std::exchange(other.program_group_, 0);
        status_ = std::exchange(other.status_, std::nullopt);
        stdin_ = std::move(other.stdin_);
        stdout_ = std::move(other.stdout_);
        stderr_ = std::move(other.stderr_);
        report_ = std::move(other.report_);
        pidfd_ = std::move(other.pidfd_);
    }
    return *this;
}

void ChildProcess::release_process() {
    // Still running, or ended and not yet collected, and nobody will look after it any more: it
    // is stopped with everything it started and reaped, so it stays behind neither running nor
    // as a zombie.
    if (pid_ > 0 && !status_) (void)stop_and_reap();
    // Ended and collected by now, or never started, or left to the reaper: what is left is to let
    // go of it.
    leave_running();
}

void ChildProcess::leave_running() {
    if (pid_ > 0) {
        forget_running(pid_);
        release_owned_child(pid_);
    }
    pid_ = 0;
    supervised_ = false;
    own_group_ = false;
    stopped_ = false;
    lost_ = false;
    killed_here_ = false;
    program_group_ = 0;
    status_.reset();
    stdin_.reset();
    stdout_.reset();
    stderr_.reset();
    report_.reset();
    pidfd_.reset();
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
    if (status_) {
        if (lost_) return fail(supervisor_lost_text(*status_));
        return status_;
    }
    if (pid_ <= 0) {
        return fail(os_error_text(ECHILD));
    }
    // First only whether it has ended: until it is collected, its pid (and with it the process
    // group of a program in the supervisor's group) stays reserved for it.
    siginfo_t info{};
    if (!wait_for_exit(pid_, info, WNOWAIT)) {
        return fail(os_error_text(errno));
    }
    if (!has_exited(info)) {
        return std::optional<ExitStatus>();
    }
    std::optional<int> program_end;
    if (supervised_) {
        // Everything the supervisor wrote is in the pipe: it closed its end as it died.
        program_end = reported_end(report_.get());
        report_.reset();
        if (!program_end && !killed_here_) {
            // Killed from outside: the program died with it, but what it started was adopted by
            // this process (or, once out of the group, by whoever). What is still in the program's
            // group is ended now, and what of it has ended is reaped.
            lost_ = true;
            if (program_group_ > 0) ::kill(-program_group_, SIGKILL);
        }
    }
    bool reaped;
    {
        RunningChildren& running = running_children();
        std::lock_guard lock(running.mutex);
        if (!wait_for_exit(pid_, info, 0)) {
            return fail(os_error_text(errno));
        }
        reaped = has_exited(info);
        if (reaped) running.supervised.erase(pid_);
    }
    if (!reaped) {
        // Seen as ended a moment ago; it is collected at the next look.
        return std::optional<ExitStatus>();
    }
    release_owned_child(pid_);
    pidfd_.reset();
    status_ = program_end ? ExitStatus::from_wait_status(*program_end) : exit_status_of(info);
    if (lost_) {
        reap_adopted_children();
        return fail(supervisor_lost_text(*status_));
    }
    return status_;
}

void ChildProcess::wait_for_end(std::chrono::steady_clock::time_point deadline) const {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    if (pidfd_) {
        pollfd entry{pidfd_.get(), POLLIN, 0};
        ::poll(&entry, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        return;
    }
    // Without a process descriptor the child is looked at every few milliseconds.
    ::usleep(static_cast<useconds_t>(std::min<long long>(left, 5) * 1000));
}

Result<ExitStatus> ChildProcess::wait(std::chrono::milliseconds limit) {
    stdin_.reset();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        auto ended = try_wait();
        if (!ended) return fail(ended.error());
        if (*ended) return **ended;
        if (std::chrono::steady_clock::now() >= deadline) return fail("timed_out");
        wait_for_end(deadline);
    }
}

void ChildProcess::kill_outright() {
    if (pid_ <= 0 || status_) return;
    killed_here_ = true;
    if (supervised_) {
        // The pid is still reserved for the supervisor, and with it the group of a program in its
        // group; a program in a group of its own is still the supervisor's child (or, should the
        // supervisor be gone, this process's), so its pid is reserved as well.
        if (program_group_ > 0) ::kill(-program_group_, SIGKILL);
        ::kill(pid_, SIGKILL);
        return;
    }
    if (own_group_) ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
}

Result<ExitStatus> ChildProcess::stop_and_reap(std::chrono::milliseconds grace) {
    kill_process_group(*this);
    if (!status_ && pid_ > 0 && supervised_) {
        // Told already by an earlier stop: a supervisor stopped since then is continued again.
        ::kill(pid_, SIGCONT);
    }
    auto ended = wait(grace);
    if (ended || ended.error() != "timed_out") return ended;
    // It did not end when told to: stopped again and again by something it holds, or stuck.
    kill_outright();
    ended = wait(CHILD_KILL_GRACE);
    if (ended || ended.error() != "timed_out") return ended;
    // Stuck in the kernel: it is left to the reaper of adopted children, which collects it once
    // it has ended.
    const std::string text =
        "the program did not end within " + std::to_string((grace + CHILD_KILL_GRACE).count()) + " ms of being stopped";
    leave_running();
    return fail(text);
}

Status ChildProcess::kill(int signal) {
    if (status_) {
        return {};
    }
    if (pid_ <= 0) {
        return fail(os_error_text(ESRCH));
    }
    if (supervised_ && signal == SIGKILL) {
        // The supervisor passes every other signal on to the program; SIGKILL would end the
        // supervisor alone and leave what it holds to this process.
        tell_supervisor_to_end(pid_);
        return {};
    }
    if (::kill(pid_, signal) != 0) {
        return fail(os_error_text(errno));
    }
    return {};
}

UniqueFd ChildProcess::take_stdin() { return std::move(stdin_); }

UniqueFd ChildProcess::take_stdout() { return std::move(stdout_); }

UniqueFd ChildProcess::take_stderr() { return std::move(stderr_); }

// ---------------------------------------------------------------------------------------------
// Spawning

struct ChildProcessFactory {
    // A child that has just started: its pid is still its own, so a process descriptor opened now
    // is the child's.
    static ChildProcess make(pid_t pid, bool supervised, bool own_group) {
        ChildProcess child;
        child.pid_ = pid;
        child.supervised_ = supervised;
        child.own_group_ = own_group;
        child.pidfd_.reset(process_descriptor(pid));
        return child;
    }
    static void set_streams(ChildProcess& child, UniqueFd in, UniqueFd out, UniqueFd err) {
        child.stdin_ = std::move(in);
        child.stdout_ = std::move(out);
        child.stderr_ = std::move(err);
    }
    static void kill_outright(ChildProcess& child) { child.kill_outright(); }
    static void set_program(ChildProcess& child, UniqueFd report, pid_t program_group) {
        child.report_ = std::move(report);
        child.program_group_ = program_group;
    }
};

namespace {

tl::unexpected<SpawnError> spawn_failure(int errno_value) {
    return tl::unexpected<SpawnError>(SpawnError{errno_value, os_error_text(errno_value)});
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Moves a descriptor to 3 or above, keeping close-on-exec. A process started with some of 0-2
// closed gets those numbers back from pipe2(), and a pipe end sitting on a standard stream's
// number would collide with the child's stream set-up.
tl::expected<UniqueFd, int> above_standard_streams(UniqueFd fd) {
    if (fd.get() > 2) {
        return fd;
    }
    int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) {
        return tl::unexpected(errno);
    }
    return UniqueFd(moved);
}

struct Pipe {
    UniqueFd read_end;
    UniqueFd write_end;
};

// The two ends of a new pipe or terminal, moved above the standard streams.
tl::expected<Pipe, int> both_above_standard_streams(UniqueFd first, UniqueFd second) {
    auto first_moved = above_standard_streams(std::move(first));
    if (!first_moved) {
        return tl::unexpected(first_moved.error());
    }
    auto second_moved = above_standard_streams(std::move(second));
    if (!second_moved) {
        return tl::unexpected(second_moved.error());
    }
    return Pipe{std::move(*first_moved), std::move(*second_moved)};
}

tl::expected<Pipe, int> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return tl::unexpected(errno);
    }
    return both_above_standard_streams(UniqueFd(fds[0]), UniqueFd(fds[1]));
}

// The path to hand to exec for `options.program`, found the way execvp finds it, but in
// the PATH of the child's own environment. A relative PATH entry is looked up from the child's
// working folder, where the child will resolve it too.
tl::expected<std::string, int> resolve_program(const SpawnOptions& options) {
    const std::string& program = options.program;
    if (program.empty()) {
        return tl::unexpected(ENOENT);
    }
    if (program.find('/') != std::string::npos) {
        return program;
    }

    std::string search_path = "/bin:/usr/bin";
    if (options.environment) {
        auto found = options.environment->find("PATH");
        if (found != options.environment->end()) {
            search_path = found->second;
        }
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
        if (dir.empty()) {
            dir = ".";
        }
        std::string candidate = dir + "/" + program;
        std::string checked = candidate;
        if (options.working_dir && dir.front() != '/') {
            checked = (*options.working_dir / candidate).string();
        }

        struct stat info {};
        if (::stat(checked.c_str(), &info) == 0) {
            if (S_ISREG(info.st_mode) && ::access(checked.c_str(), X_OK) == 0) {
                return candidate;
            }
            error = EACCES;
        } else if (errno == EACCES) {
            error = EACCES;
        }

        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return tl::unexpected(error);
}

// A new pseudo-terminal whose sides are both close-on-exec and above the standard streams: the
// master for this process, the other side for the program.
tl::expected<Pipe, int> make_terminal() {
    int master = -1;
    int other = -1;
    winsize size{24, 80, 0, 0};
    if (::openpty(&master, &other, nullptr, nullptr, &size) != 0) {
        return tl::unexpected(errno);
    }
    UniqueFd master_fd(master);
    UniqueFd other_fd(other);
    if (::fcntl(master, F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(other, F_SETFD, FD_CLOEXEC) != 0) {
        return tl::unexpected(errno);
    }
    return both_above_standard_streams(std::move(master_fd), std::move(other_fd));
}

// Reads one whole record of `fd` (a pipe written in records), waiting until `deadline`: the number
// of bytes read (0 at the end of the pipe), or -1 with errno set (ETIMEDOUT past the deadline).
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
        const ssize_t got = ::read(fd, record, size);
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

}  // namespace

SpawnResult spawn_process(const SpawnOptions& options) {
    if (options.descendants != DescendantReach::Nothing && child_starts_refused()) {
        return tl::unexpected(SpawnError{ECANCELED, std::string(spawn_ending_text()), SpawnFailure::Ending});
    }
    // Texts with NUL bytes cannot be passed to exec; refuse them instead of cutting them short.
    if (has_nul(options.program)) {
        return spawn_failure(EINVAL);
    }
    for (const auto& arg : options.args) {
        if (has_nul(arg)) {
            return spawn_failure(EINVAL);
        }
    }
    std::vector<std::string> environment_entries;
    if (options.environment) {
        for (const auto& [key, value] : *options.environment) {
            if (key.empty() || key.find('=') != std::string::npos || has_nul(key) || has_nul(value)) {
                return spawn_failure(EINVAL);
            }
            environment_entries.push_back(key + "=" + value);
        }
    }
    std::string working_dir;
    if (options.working_dir) {
        working_dir = options.working_dir->string();
        if (working_dir.empty() || has_nul(working_dir)) {
            return spawn_failure(options.working_dir->empty() ? ENOENT : EINVAL);
        }
    }

    auto path = resolve_program(options);
    if (!path) {
        return spawn_failure(path.error());
    }

    ChildStart start;
    // Pipes for the streams that ask for one; index 0-2 is the child's stream number.
    UniqueFd child_ends[3];
    UniqueFd parent_ends[3];
    if (options.terminal) {
        auto terminal = make_terminal();
        if (!terminal) {
            return spawn_failure(terminal.error());
        }
        child_ends[0] = std::move(terminal->write_end);
        parent_ends[1] = std::move(terminal->read_end);
        start.streams[0] = start.streams[1] = start.streams[2] = child_ends[0].get();
    } else {
        const StdioMode modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
        for (int stream = 0; stream < 3; ++stream) {
            if (modes[stream] == StdioMode::Null) {
                start.streams[stream] = STREAM_NULL;
            }
            if (modes[stream] != StdioMode::Pipe) {
                continue;
            }
            auto pipe = make_pipe();
            if (!pipe) {
                return spawn_failure(pipe.error());
            }
            if (stream == 0) {
                child_ends[stream] = std::move(pipe->read_end);
                parent_ends[stream] = std::move(pipe->write_end);
            } else {
                child_ends[stream] = std::move(pipe->write_end);
                parent_ends[stream] = std::move(pipe->read_end);
            }
            start.streams[stream] = child_ends[stream].get();
        }
    }
    // The pipes by which a process that holds one is known as the program's.
    std::vector<unsigned long> pipe_inodes;
    for (const UniqueFd& end : parent_ends) {
        struct stat info {};
        if (end && ::fstat(end.get(), &info) == 0 && S_ISFIFO(info.st_mode)) {
            pipe_inodes.push_back(static_cast<unsigned long>(info.st_ino));
        }
    }
    const bool supervised = options.descendants != DescendantReach::Nothing;
    // The supervisor's report and the program's. Their write ends are put on the supervisor's
    // descriptors 3 and 4, so they must not be there already.
    Pipe report;
    Pipe program_report;
    if (supervised) {
        for (Pipe* made : {&report, &program_report}) {
            auto pipe = make_pipe();
            if (!pipe) {
                return spawn_failure(pipe.error());
            }
            *made = std::move(*pipe);
            if (made->write_end.get() <= supervisor::PROGRAM_REPORT_FD) {
                UniqueFd moved(::fcntl(made->write_end.get(), F_DUPFD_CLOEXEC, supervisor::PROGRAM_REPORT_FD + 1));
                if (!moved) {
                    return spawn_failure(errno);
                }
                made->write_end = std::move(moved);
            }
        }
    }

    std::vector<char*> argv;
    argv.reserve(options.args.size() + 2);
    argv.push_back(const_cast<char*>(options.program.c_str()));
    for (const auto& arg : options.args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);

    std::vector<char*> envp;
    char** child_environment = environ;
    if (options.environment) {
        envp.reserve(environment_entries.size() + 1);
        for (auto& entry : environment_entries) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        child_environment = envp.data();
    }

    start.path = path->c_str();
    start.argv = argv.data();
    start.envp = child_environment;
    start.working_dir = options.working_dir ? working_dir.c_str() : nullptr;
    start.new_group = options.new_process_group;
    start.terminal = options.terminal;
    start.reach = options.descendants;
    start.pipe_inodes = pipe_inodes.data();
    start.pipe_count = pipe_inodes.size();
    start.report_fd = report.write_end.get();
    start.program_report_fd = program_report.write_end.get();

    // Orphans that ended since the last start are reaped here, so that they do not pile up.
    reap_adopted_children();
    // The child is registered as it starts, so the reaper of orphans never takes its exit from its
    // owner.
    std::optional<SpawnError> start_error;
    const pid_t pid = start_owned_child([&] {
        auto started = start_child(start);
        if (started) return *started;
        start_error = std::move(started.error());
        return pid_t{-1};
    });
    if (start_error) {
        return tl::unexpected(std::move(*start_error));
    }
    // The child ends of the pipes are closed here, so the parent sees end of file once the program
    // and everything it started have closed theirs.
    for (UniqueFd& end : child_ends) {
        end.reset();
    }
    ChildProcess child = ChildProcessFactory::make(pid, supervised, options.new_process_group || options.terminal);
    if (supervised) {
        report.write_end.reset();
        program_report.write_end.reset();
        auto program = read_start_report(report.read_end.get(), program_report.read_end.get());
        ::fcntl(report.read_end.get(), F_SETFL, O_NONBLOCK);
        if (!program) {
            // The supervisor ends by itself after a failed start, and is killed when it did not
            // report in time; either way it goes with `child`, which reaps it.
            SpawnError error = std::move(program.error());
            ChildProcessFactory::set_program(child, std::move(report.read_end), 0);
            if (error.os_error == ETIMEDOUT) ChildProcessFactory::kill_outright(child);
            return tl::unexpected(std::move(error));
        }
        // The program's group: its own, or the supervisor's, which leads one of its own.
        const pid_t program_group = options.new_process_group || options.terminal ? *program : pid;
        ChildProcessFactory::set_program(child, std::move(report.read_end), program_group);
        RunningChildren& running = running_children();
        std::lock_guard lock(running.mutex);
        running.supervised.insert(pid);
        // Refused while it started: it is ended at once, as the others were.
        if (running.starts_refused) tell_supervisor_to_end(pid);
    }
    ChildProcessFactory::set_streams(child, std::move(parent_ends[0]), std::move(parent_ends[1]),
                                     std::move(parent_ends[2]));
    return child;
}

Result<ChildProcess> spawn_result_or_error(SpawnResult result) {
    if (!result) {
        return fail(std::move(result.error().message));
    }
    return std::move(*result);
}

Result<UniqueFd> take_child_stdin(ChildProcess& child) {
    UniqueFd fd = child.take_stdin();
    if (!fd) {
        return fail("Kunde inte öppna lokal AI-input");
    }
    return fd;
}

Result<UniqueFd> take_child_stdout(ChildProcess& child) {
    UniqueFd fd = child.take_stdout();
    if (!fd) {
        return fail("Kunde inte läsa lokal AI-output");
    }
    return fd;
}

std::optional<UniqueFd> take_child_stderr(ChildProcess& child) {
    UniqueFd fd = child.take_stderr();
    if (!fd) {
        return std::nullopt;
    }
    return fd;
}

void stop_every_child(LaterStarts later) {
    RunningChildren& running = running_children();
    std::lock_guard lock(running.mutex);
    if (later == LaterStarts::Refused) running.starts_refused = true;
    for (const pid_t pid : running.supervised) tell_supervisor_to_end(pid);
}

void allow_child_starts() {
    RunningChildren& running = running_children();
    std::lock_guard lock(running.mutex);
    running.starts_refused = false;
}

bool child_starts_refused() {
    RunningChildren& running = running_children();
    std::lock_guard lock(running.mutex);
    return running.starts_refused;
}

void kill_process_group(ChildProcess& child) {
    if (child.stopped_) {
        return;
    }
    child.stopped_ = true;
    if (child.pid_ <= 0) {
        // Without a real pid there is nobody to signal; kill(0) or kill(-1) would hit this
        // process's own group or every process of the user.
        return;
    }
    if (child.supervised_) {
        // Once the supervisor's exit has been collected, nothing of the program is left.
        if (child.status_) return;
        // The program's own group is killed from here at once, whatever state the supervisor is
        // in; the supervisor then ends what else it holds. A program in the supervisor's group is
        // left to the supervisor, which that group's kill would take too.
        if (child.program_group_ > 0 && child.program_group_ != child.pid_) ::kill(-child.program_group_, SIGKILL);
        tell_supervisor_to_end(child.pid_);
        return;
    }
    // The child leads its own group, so the group signal reaches everything it started, even
    // after the child itself has been reaped.
    ::kill(-child.pid_, SIGKILL);
    // Once reaped, the pid may belong to someone else; before that it is still ours.
    if (!child.status_) {
        ::kill(child.pid_, SIGKILL);
    }
}

Status wait_looking_at(ChildProcess& child, const std::function<bool()>& done,
                       std::chrono::steady_clock::time_point deadline) {
    constexpr auto look_interval = std::chrono::milliseconds(20);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        auto looked = child.try_wait();
        if (!looked) return fail(looked.error());
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(look_interval, deadline - std::chrono::steady_clock::now()));
    }
    return {};
}

Result<std::string> read_all_with_deadline(int fd, std::chrono::steady_clock::time_point deadline,
                                           std::size_t max_bytes, int wake_fd) {
    std::string bytes;
    char buffer[16384];
    while (bytes.size() < max_bytes) {
        auto now = std::chrono::steady_clock::now();
        int timeout_ms = 0;
        if (now < deadline) {
            auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            timeout_ms = static_cast<int>(std::min<long long>(remaining, INT_MAX));
        }
        // A negative wake descriptor is skipped by poll.
        pollfd entries[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        const pollfd& entry = entries[0];
        int ready = ::poll(entries, 2, timeout_ms);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(os_error_text(errno));
        }
        if (ready == 0) {
            // Past the deadline only data that is already waiting is taken.
            if (timeout_ms == 0) {
                return fail("timed_out");
            }
            continue;
        }
        if (entries[1].revents != 0) {
            return fail("stopped");
        }
        if (entry.revents & POLLNVAL) {
            return fail(os_error_text(EBADF));
        }
        std::size_t wanted = std::min(sizeof buffer, max_bytes - bytes.size());
        ssize_t count = ::read(fd, buffer, wanted);
        if (count < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return fail(os_error_text(errno));
        }
        if (count == 0) {
            return bytes;
        }
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
    return bytes;
}

}  // namespace zelk
