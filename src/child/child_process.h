// A started child process (child/spawn.h starts one): non-blocking waits and waits with a bound,
// and stopping it together with everything it started.
//
// A child whose descendants end with it runs under a supervisor of its own: the small program
// `zelk-vaskor-supervisor` (src/supervisor), which leads a process group of its own, makes itself
// the child subreaper of the program's tree, starts the program and waits for it. Whatever the
// program starts and leaves behind, in whatever session or process group, becomes the supervisor's
// child when its parent dies, never this process's. When the program ends, or when it is stopped
// from here, the supervisor kills what it holds (as far as the reach goes) until nothing is left,
// reaps it, reports the program's end and then ends the way the program ended: the same exit code,
// or the same signal. Its pid is the one this process knows the child by; the program itself has a
// pid of its own, which the supervisor reports, and leads its own process group when asked to. The
// supervisor also ends the tree when this process dies.
//
// The supervisor is a process like any other, which anything the program started may stop or kill:
// - Every wait on a child here has a bound. A supervisor that does not end when told to (one that
//   was stopped is continued first) is killed, and the program's process group with it.
// - A supervisor that ends without reporting the program's end, or otherwise than it reported, was
//   killed from outside. The program dies with it (it is started with a parent-death signal), what
//   it started in its process group is ended from here as soon as this is seen and reaped as it
//   ends, and the child's owner gets `ChildTrouble::SupervisorLost` instead of an exit status.
//   What left that group before is out of this process's reach.
//
// Writing to a child's standard input after the child has gone raises SIGPIPE in this process
// unless the process ignores that signal; with it ignored, the write fails with EPIPE.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/descriptors.h"
#include "base/result.h"
#include "child/supervisor_protocol.h"

namespace zelk {

// How a child ended: by exiting with a code, or by a signal.
struct ExitStatus {
    std::optional<int> code;
    std::optional<int> signal;

    // Exited with code 0.
    bool success() const { return code.has_value() && *code == 0; }
    // Decodes a status word of waitpid.
    static ExitStatus from_wait_status(int wait_status);

    bool operator==(const ExitStatus&) const = default;
};

// How long a child is given to end once it has been told to, before it is killed outright: a
// supervisor ends its program and what that started in a few milliseconds, unless something
// stopped it.
inline constexpr std::chrono::milliseconds CHILD_END_GRACE = supervisor::STARTER_END_GRACE;
// How long a killed child is then waited for before it is left to the reaper (child/children.h):
// only a process stuck in the kernel takes that long.
inline constexpr std::chrono::milliseconds CHILD_KILL_GRACE{1000};
// The bound of `ChildProcess::wait` when the caller gives none.
inline constexpr std::chrono::milliseconds CHILD_WAIT_LIMIT{60000};

// Why a look at a child, or a wait for it, gave no exit status.
enum class ChildTrouble {
    // The wait's limit passed while the child still runs (it runs on).
    TimedOut,
    // Its supervisor was killed from outside before the program ended: how the program ended is
    // unknown, and what it started in its process group has been ended.
    SupervisorLost,
    // It was killed outright and had not ended even then (stuck in the kernel): it is left to the
    // reaper.
    NotEnded,
    // The look itself failed, or there is no child to look at.
    LookFailed,
};

// A child's trouble with a display text for diagnostics and for owners that pass it on.
struct ChildError {
    ChildTrouble trouble = ChildTrouble::LookFailed;
    std::string message;
};

template <typename T>
using ChildResult = tl::expected<T, ChildError>;

// A started child process: its pid, the parent's ends of its pipes, its exit status once
// collected, and the once-only stopped flag of `kill_process_group`. Move-only.
//
// Thread-safety: a ChildProcess is not synchronised. Exactly one thread may use it at a time;
// a run keeps it behind its controller lock, and every method below is to be called under
// that lock.
//
// Destruction: a child whose exit has not been collected is stopped and reaped as
// `stop_and_reap` does, so no zombie and no running child is left behind; that takes at most
// CHILD_END_GRACE and CHILD_KILL_GRACE together. A child that has already exited is only reaped.
// Its pipe ends are closed.
class ChildProcess {
public:
    // An empty object without a process (pid 0), as left behind by a move.
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The child's process id: that of the program's supervisor when it has one; 0 for an empty
    // object. Not synchronised (see above).
    pid_t pid() const { return pid_; }

    // Checks without blocking whether the child has exited. Answers the exit status (collecting
    // it the first time), none while the child runs, or the trouble: SupervisorLost for a
    // supervisor killed from outside (the program's process group is then ended, and every later
    // call answers the same), LookFailed when the check itself fails. Not synchronised.
    ChildResult<std::optional<ExitStatus>> try_wait();
    // Waits at most `limit` until the child exits by itself and answers its status; TimedOut when
    // it still runs then (it runs on), or the trouble of `try_wait`. The parent's end of the child's
    // standard input is closed first, so a child that reads its input to the end can finish.
    // Blocks: never call it while holding a lock that a stopper needs. Not synchronised.
    ChildResult<ExitStatus> wait(std::chrono::milliseconds limit = CHILD_WAIT_LIMIT);
    // Stops the child with everything it started (`kill_process_group`, unless that was done
    // already) and collects its exit, within a bound: a child that has not ended after `grace`
    // is killed outright, under a supervisor with the program's process group, and waited for
    // CHILD_KILL_GRACE more; one that has not ended even then is given up to the reaper, and the
    // call answers NotEnded. Answers the exit status, or the trouble of `try_wait`. Not
    // synchronised.
    ChildResult<ExitStatus> stop_and_reap(std::chrono::milliseconds grace = CHILD_END_GRACE);
    // The same, with the grace ending at `deadline`: a stop of many children that tells them all
    // first and then collects each by one shared deadline waits the grace once, not once each.
    ChildResult<ExitStatus> stop_and_reap_by(std::chrono::steady_clock::time_point deadline);
    // Sends `signal` to the program alone. Under a supervisor, which passes on what this process
    // sends it, SIGKILL instead ends the program with everything it started as far as its reach
    // goes (as `kill_process_group` does, and continuing a stopped supervisor so that it can), and
    // SIGSTOP, which nothing can pass on, would stop the supervisor rather than the program. Once
    // the exit status has been collected the pid may belong to another process, so nothing is sent
    // and the call succeeds. Not synchronised.
    Status kill(int signal);
    // The collected exit status, if any. Not synchronised.
    const std::optional<ExitStatus>& exit_status() const { return status_; }
    // Whether `kill_process_group` has already stopped this child. Not synchronised.
    bool stopped() const { return stopped_; }
    // Gives the child up without stopping or waiting for it: it is neither killed nor reaped here,
    // its ownership ends (child/children.h: the reaper collects it once it has ended) and its pipe
    // ends are closed; the object is left empty. For a program meant to outlive whoever started it
    // (started with the reach Nothing), such as a URL opener still running at quit. Not
    // synchronised.
    void leave_running();
    // Whether the child was started under a supervisor. Not synchronised.
    bool supervised() const { return supervised_; }

    // Take the parent's end of a piped standard stream out of the child; an empty UniqueFd when
    // the stream was not a pipe or was already taken. Not synchronised.
    UniqueFd take_stdin();
    UniqueFd take_stdout();
    UniqueFd take_stderr();

private:
    friend struct ChildProcessFactory;
    friend void kill_process_group(ChildProcess& child);

    void release_process();
    // Waits for the child's end until `deadline`, without collecting it.
    void wait_for_end(std::chrono::steady_clock::time_point deadline) const;
    // Waits until `deadline` for the child's end and collects it; TimedOut when it still runs.
    ChildResult<ExitStatus> wait_until(std::chrono::steady_clock::time_point deadline);
    // Kills the child outright: the supervisor and the program's process group, or the program
    // (with its group when it leads one).
    void kill_outright();
    // Kills the program's process group when it is one of its own, and only while the program that
    // leads it is still the supervisor's child (or, the supervisor gone, this process's): a group
    // whose leader is gone may have been given to a stranger.
    void kill_program_group() const;
    // How the supervisor's end, seen now, is to be taken: the program's end that it reported, or
    // its loss (the program's group is then ended).
    std::optional<int> program_end_of(const siginfo_t& supervisor_end);

    pid_t pid_ = 0;
    bool supervised_ = false;
    bool own_group_ = false;
    bool stopped_ = false;
    // Under a supervisor: it was killed from outside (see `try_wait`).
    bool lost_ = false;
    // It was killed here, outright (`stop_and_reap`): its end is no loss.
    bool killed_here_ = false;
    // Under a supervisor: the program's process group, ended from here when the supervisor cannot;
    // and, for a group of the program's own, when the program that leads it started (see
    // `kill_program_group`).
    pid_t program_group_ = 0;
    unsigned long long program_started_ = 0;
    std::optional<ExitStatus> status_;
    UniqueFd stdin_;
    UniqueFd stdout_;
    UniqueFd stderr_;
    // Under a supervisor: this process's end of its report (child/supervisor_protocol.h),
    // non-blocking.
    UniqueFd report_;
    // Readable once the child has ended; none where the system has no process descriptors.
    UniqueFd pidfd_;
};

// Why a supervisor's end is not its program's end, for an owner's error: `status` is how the
// supervisor itself ended.
std::string supervisor_lost_text(const ExitStatus& status);

// Takes the child's standard-input pipe; "Kunde inte öppna lokal AI-input" when it has none.
// Call under the controller's lock.
Result<UniqueFd> take_child_stdin(ChildProcess& child);
// Takes the child's standard-output pipe; "Kunde inte läsa lokal AI-output" when it has none.
// Call under the controller's lock.
Result<UniqueFd> take_child_stdout(ChildProcess& child);
// Takes the child's standard-error pipe; none when it has none (runs go on without a stderr
// reader then). Call under the controller's lock.
std::optional<UniqueFd> take_child_stderr(ChildProcess& child);

// Stops the child with everything it started, once: the first call sets the stopped flag and,
// unless the child's exit status has already been collected, sends SIGKILL to the program's process
// group (when it is not the supervisor's) and has the supervisor kill the program and everything else
// it holds (as far as the reach goes), continuing the supervisor should it have been stopped; the
// child then ends as the program did, killed by SIGKILL. A child without a supervisor gets SIGKILL
// sent to the process group whose id is its pid (even once collected: what it started in its group
// holds that id), then to itself unless its exit has been collected. Errors of the signals are
// ignored. Later calls do nothing. Nothing is waited
// for: the exit is collected by whoever polls the child (`stop_and_reap` waits with a bound). The
// caller holds the controller's lock, which makes "once" hold across threads.
void kill_process_group(ChildProcess& child);

// Waits until `done` holds or `deadline` passes, looking at the child every few milliseconds
// meanwhile: a supervisor killed from outside leaves what the program started holding its output,
// so whoever waits for that output would wait to the deadline, while the look that finds the
// supervisor gone ends the program's group at once. Fails with that look's trouble
// (`ChildProcess::try_wait`); a child that ended by itself is no reason to stop waiting. Not
// synchronised, as ChildProcess; `done` may be called from here at any time.
ChildResult<void> wait_looking_at(ChildProcess& child, const std::function<bool()>& done,
                                  std::chrono::steady_clock::time_point deadline);

}  // namespace zelk
