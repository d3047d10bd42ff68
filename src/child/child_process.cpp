#include "child/child_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <thread>
#include <utility>

#include "base/os_error.h"
#include "child/children.h"

namespace zelk {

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

ExitStatus exit_status_of(const siginfo_t& info) {
    ExitStatus status;
    if (info.si_code == CLD_EXITED) {
        status.code = info.si_status;
    } else {
        status.signal = info.si_status;
    }
    return status;
}

tl::unexpected<ChildError> trouble(ChildTrouble kind, std::string message) {
    return tl::unexpected(ChildError{kind, std::move(message)});
}

tl::unexpected<ChildError> look_failed(int error) { return trouble(ChildTrouble::LookFailed, os_error_text(error)); }

// Reads the records waiting in a supervisor's report (non-blocking, one packet each); answers the
// program's wait status when the supervisor reported the program's end.
std::optional<int> reported_end(int report) {
    std::optional<int> end;
    supervisor::Report record;
    while (true) {
        const ssize_t got = ::recv(report, &record, sizeof record, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 || got == 0) return end;
        if (got == static_cast<ssize_t>(sizeof record) && record.kind == supervisor::REPORT_ENDED) end = record.value;
    }
}

// Whether the supervisor ended as it reported its program did: a supervisor ends with its program's
// exit code, or killed by its program's signal. Anything else ended it before its own end.
bool ended_as_reported(int reported, const siginfo_t& supervisor_end) {
    if (WIFEXITED(reported))
        return supervisor_end.si_code == CLD_EXITED && supervisor_end.si_status == WEXITSTATUS(reported);
    if (WIFSIGNALED(reported)) {
        return (supervisor_end.si_code == CLD_KILLED || supervisor_end.si_code == CLD_DUMPED) &&
               supervisor_end.si_status == WTERMSIG(reported);
    }
    return false;
}

}  // namespace

std::string supervisor_lost_text(const ExitStatus& status) {
    std::string how = status.signal ? "killed by signal " + std::to_string(*status.signal)
                                    : "ended with code " + std::to_string(status.code.value_or(-1));
    return "the program's supervisor was " + how +
           " before the program ended; the program and what it started in its process group were ended";
}

ChildProcess::~ChildProcess() { release_process(); }

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      supervised_(std::exchange(other.supervised_, false)),
      own_group_(std::exchange(other.own_group_, false)),
      stopped_(std::exchange(other.stopped_, false)),
      lost_(std::exchange(other.lost_, false)),
      killed_here_(std::exchange(other.killed_here_, false)),
      program_group_(std::exchange(other.program_group_, 0)),
      program_started_(std::exchange(other.program_started_, 0)),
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
        program_started_ = std::exchange(other.program_started_, 0);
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
    // Ended and collected by now, or never started, or given up: what is left is to let go of it.
    leave_running();
}

void ChildProcess::leave_running() {
    if (pid_ > 0) give_up_owned_child(pid_);
    pid_ = 0;
    supervised_ = false;
    own_group_ = false;
    stopped_ = false;
    lost_ = false;
    killed_here_ = false;
    program_group_ = 0;
    program_started_ = 0;
    status_.reset();
    stdin_.reset();
    stdout_.reset();
    stderr_.reset();
    report_.reset();
    pidfd_.reset();
}

std::optional<int> ChildProcess::program_end_of(const siginfo_t& supervisor_end) {
    // Everything the supervisor wrote is in its report: it closed its end as it died.
    const std::optional<int> reported = reported_end(report_.get());
    report_.reset();
    const bool as_reported = reported && ended_as_reported(*reported, supervisor_end);
    if (killed_here_) return as_reported ? reported : std::nullopt;
    if (as_reported) return reported;
    // Killed from outside: the program died with it, but what it started was adopted by this
    // process (or, once out of the group, by whoever). What is still in the program's group is
    // ended now, while the supervisor's pid, and with it the group of a program in its group, is
    // still reserved for it.
    lost_ = true;
    kill_program_group();
    return std::nullopt;
}

void ChildProcess::kill_program_group() const {
    if (program_group_ <= 0) return;
    // The supervisor's own group, which a program started in it shares: its id stays reserved until
    // the supervisor is reaped.
    if (program_group_ == pid_) {
        ::kill(-program_group_, SIGKILL);
        return;
    }
    // A group of the program's own: only while its leader is still the very process the supervisor
    // started, and the supervisor's child or (the supervisor gone) this process's.
    const auto program = parentage_of(program_group_);
    if (!program || program->group != program_group_ || program->started != program_started_) return;
    if (program->parent != pid_ && program->parent != ::getpid()) return;
    ::kill(-program_group_, SIGKILL);
}

ChildResult<std::optional<ExitStatus>> ChildProcess::try_wait() {
    if (status_) {
        if (lost_) return trouble(ChildTrouble::SupervisorLost, supervisor_lost_text(*status_));
        return status_;
    }
    if (pid_ <= 0) return look_failed(ECHILD);
    // First only whether it has ended: until it is collected, its pid (and with it the process
    // group of a program in the supervisor's group) stays reserved for it.
    const auto seen = look_at_owned_child(pid_, false);
    if (!seen) return look_failed(seen.error());
    if (!seen->ended) return std::optional<ExitStatus>();
    const std::optional<int> program_end = supervised_ ? program_end_of(seen->info) : std::nullopt;
    const auto collected = look_at_owned_child(pid_, true);
    if (!collected) return look_failed(collected.error());
    // Seen as ended a moment ago; it is collected at the next look.
    if (!collected->ended) return std::optional<ExitStatus>();
    pidfd_.reset();
    status_ = program_end ? ExitStatus::from_wait_status(*program_end) : exit_status_of(collected->info);
    program_group_ = 0;
    if (lost_) {
        // What the program's group held is this process's now: it is reaped as it ends.
        adopt_children_now();
        return trouble(ChildTrouble::SupervisorLost, supervisor_lost_text(*status_));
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

ChildResult<ExitStatus> ChildProcess::wait_until(std::chrono::steady_clock::time_point deadline) {
    while (true) {
        auto ended = try_wait();
        if (!ended) return tl::unexpected(std::move(ended.error()));
        if (*ended) return **ended;
        if (std::chrono::steady_clock::now() >= deadline) {
            return trouble(ChildTrouble::TimedOut, "the program still runs");
        }
        wait_for_end(deadline);
    }
}

ChildResult<ExitStatus> ChildProcess::wait(std::chrono::milliseconds limit) {
    stdin_.reset();
    return wait_until(std::chrono::steady_clock::now() + limit);
}

void ChildProcess::kill_outright() {
    if (pid_ <= 0 || status_) return;
    killed_here_ = true;
    if (supervised_) {
        // The pid is still reserved for the supervisor, and with it the group of a program in its
        // group; a program in a group of its own is still the supervisor's child (or, should the
        // supervisor be gone, this process's), so its pid is reserved as well.
        kill_program_group();
        ::kill(pid_, SIGKILL);
        return;
    }
    if (own_group_) ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
}

ChildResult<ExitStatus> ChildProcess::stop_and_reap(std::chrono::milliseconds grace) {
    return stop_and_reap_by(std::chrono::steady_clock::now() + grace);
}

ChildResult<ExitStatus> ChildProcess::stop_and_reap_by(std::chrono::steady_clock::time_point deadline) {
    kill_process_group(*this);
    if (!status_ && pid_ > 0 && supervised_) {
        // Told already by an earlier stop: a supervisor stopped since then is continued again.
        ::kill(pid_, SIGCONT);
    }
    stdin_.reset();
    auto ended = wait_until(deadline);
    if (ended || ended.error().trouble != ChildTrouble::TimedOut) return ended;
    // It did not end when told to: stopped again and again by something it holds, or stuck.
    kill_outright();
    ended = wait_until(std::chrono::steady_clock::now() + CHILD_KILL_GRACE);
    if (ended || ended.error().trouble != ChildTrouble::TimedOut) return ended;
    // Stuck in the kernel: it is given up to the reaper, which collects it once it has ended.
    leave_running();
    return trouble(ChildTrouble::NotEnded, "the program did not end when it was killed");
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
        if (child.program_group_ != child.pid_) child.kill_program_group();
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

ChildResult<void> wait_looking_at(ChildProcess& child, const std::function<bool()>& done,
                                  std::chrono::steady_clock::time_point deadline) {
    constexpr auto look_interval = std::chrono::milliseconds(20);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        auto looked = child.try_wait();
        if (!looked) return tl::unexpected(std::move(looked.error()));
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(look_interval, deadline - std::chrono::steady_clock::now()));
    }
    return {};
}

}  // namespace zelk
