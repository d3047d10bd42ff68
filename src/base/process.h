// Child processes: spawning with exact arguments, environment, working folder, standard streams
// and an optional process group of their own; non-blocking waits and waits with a bound; stopping a
// child together with everything it started; and reading a pipe without being held hostage by a
// grandchild that keeps it open.
//
// A child whose descendants end with it (`SpawnOptions::descendants`) runs under a supervisor of its
// own: the small program `zelk-vaskor-supervisor` (src/supervisor), which this process starts with
// posix_spawn, so that it holds none of this process's memory. The supervisor leads a process group
// of its own, makes itself the child subreaper of the program's tree, starts the program and waits
// for it. Whatever the program starts and leaves behind, in whatever session or process group,
// becomes the supervisor's child when its parent dies, never this process's. When the program ends,
// or when it is stopped from here, the supervisor kills what it holds (as far as the reach goes)
// until nothing is left, reaps it, reports the program's end and then ends the way the program
// ended: the same exit code, or the same signal. Its pid is the one this process knows the child
// by; the program itself has a pid of its own, which the supervisor reports, and leads its own
// process group when asked to. The supervisor also ends the tree when this process dies.
//
// The supervisor is a process like any other, which anything the program started may stop or kill:
// - Every wait on a child here has a bound. A supervisor that does not end when told to (one that
//   was stopped is continued first) is killed, and the program's process group with it.
// - A supervisor that ends without reporting the program's end was killed from outside. The
//   program dies with it (it is started with a parent-death signal), what it started in its process
//   group is ended from here as soon as this is seen, and the child's owner gets an error instead of
//   an exit status. What left that group before is out of this process's reach.
//
// The supervisor program is found once, the first time it is needed (the application asks at its
// start, `resolve_supervisor_program`): the file beside this process's own executable, unless
// `set_supervisor_program` named another. From then on the file is held open and every supervisor
// runs from that very file, so a running application keeps starting the supervisor of its own
// version after an update has replaced or removed its folder. When the file cannot be found, only
// the starts of supervised children fail, with a text that names it.
//
// Writing to a child's standard input after the child has gone raises SIGPIPE in this process
// unless the process ignores that signal; with it ignored, the write fails with EPIPE.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/os_error.h"
#include "base/result.h"

namespace zelk {

// An owned file descriptor, closed when the owner goes away. Move-only. A single UniqueFd is not
// synchronised; distinct objects may be used from distinct threads.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    // The descriptor, or -1 when none is held.
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    // Gives up ownership without closing; returns the descriptor (or -1).
    int release();
    // Closes the held descriptor (if any) and takes ownership of `fd`.
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Writes every byte of `bytes` to a blocking descriptor, retrying after signals and short writes.
// Fails with the os error text of the first failed write; the rest is then left unwritten.
Status write_all(int fd, std::string_view bytes);

// How far the end of a child reaches among what descends from it.
enum class DescendantReach {
    // All of it, wherever it went: everything the program started ends with it.
    Everything,
    // The members of the program's process group and the processes that hold one of its pipes; a
    // process that left the group and holds none of its pipes, the way a program opens the user's
    // browser for a sign-in, stays, and so does what descends from it.
    GroupAndPipes,
    // Nothing: what the program starts outlives it (a URL opener's browser). The program runs
    // without a supervisor.
    Nothing,
};

// What a child's standard stream is connected to.
enum class StdioMode {
    Inherit,  // the same descriptor as this process's
    Null,     // the null device
    Pipe,     // a new pipe whose other end the ChildProcess holds
};

// Everything needed to start one child process.
struct SpawnOptions {
    // A path (anything containing '/', relative to the working folder when one is given), or a
    // bare name that is searched in the PATH of `environment` (this process's PATH when the
    // environment is inherited; "/bin:/usr/bin" when there is no PATH), the way execvp searches.
    std::string program;
    // The arguments after the program name, passed exactly as given, empty ones included. The
    // child's argv[0] is `program` as written.
    std::vector<std::string> args;
    // The child's working folder; absent keeps this process's.
    std::optional<std::filesystem::path> working_dir;
    // The child's complete environment; absent inherits this process's environment.
    std::optional<std::map<std::string, std::string>> environment;
    StdioMode stdin_mode = StdioMode::Inherit;
    StdioMode stdout_mode = StdioMode::Inherit;
    StdioMode stderr_mode = StdioMode::Inherit;
    // Start the program as the leader of a new process group (its group id is its own pid).
    bool new_process_group = false;
    // Run the program on a new pseudo-terminal: its three standard streams are the terminal, of
    // which it is the controlling process, in a session (and process group) of its own. The stdio
    // modes are not used then; this process's side of the terminal is the child's standard output
    // (`take_stdout`), where everything the program writes arrives.
    bool terminal = false;
    // What of the program's descendants ends with it.
    DescendantReach descendants = DescendantReach::Everything;
};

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
inline constexpr std::chrono::milliseconds CHILD_END_GRACE{2000};
// How long a killed child is then waited for before it is left to the reaper of adopted children
// (base/descendants.h): only a process stuck in the kernel takes that long.
inline constexpr std::chrono::milliseconds CHILD_KILL_GRACE{1000};
// How long a supervisor may take to report that the program runs, or why it could not start it.
inline constexpr std::chrono::milliseconds SUPERVISOR_START_LIMIT{20000};
// The bound of `ChildProcess::wait` when the caller gives none.
inline constexpr std::chrono::milliseconds CHILD_WAIT_LIMIT{60000};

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
    // it the first time), none while the child runs, or an error text when the check itself
    // fails. A supervisor that ended without reporting its program's end was killed from outside:
    // the program's process group is then ended, and this and every later call fail with a text
    // that says so (`supervisor_lost_text`). Not synchronised (see above).
    Result<std::optional<ExitStatus>> try_wait();
    // Waits at most `limit` until the child exits by itself and answers its status; "timed_out"
    // when it still runs then (it runs on), or the error of `try_wait`. The parent's end of the
    // child's standard input is closed first, so a child that reads its input to the end can
    // finish. Blocks: never call it while holding a lock that a stopper needs. Not synchronised.
    Result<ExitStatus> wait(std::chrono::milliseconds limit = CHILD_WAIT_LIMIT);
    // Stops the child with everything it started (`kill_process_group`, unless that was done
    // already) and collects its exit, within a bound: a child that has not ended after `grace`
    // is killed outright, under a supervisor with the program's process group, and waited for
    // CHILD_KILL_GRACE more; one that has not ended even then is left to the reaper of adopted
    // children, and the call fails. Answers the exit status, or the error of `try_wait`. Not
    // synchronised.
    Result<ExitStatus> stop_and_reap(std::chrono::milliseconds grace = CHILD_END_GRACE);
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
    // its registration as owned ends (base/descendants.h: the reaper of adopted children may
    // collect it once it has ended) and its pipe ends are closed; the object is left empty. For a
    // program meant to outlive whoever started it (started with the reach Nothing), such as a URL
    // opener still running at quit. Not synchronised.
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
    // Kills the child outright: the supervisor and the program's process group, or the program
    // (with its group when it leads one).
    void kill_outright();

    pid_t pid_ = 0;
    bool supervised_ = false;
    bool own_group_ = false;
    bool stopped_ = false;
    // Under a supervisor: it was killed from outside (see `try_wait`).
    bool lost_ = false;
    // It was killed here, outright (`stop_and_reap`): its end is no loss.
    bool killed_here_ = false;
    // Under a supervisor: the program's process group, ended from here when the supervisor cannot.
    pid_t program_group_ = 0;
    std::optional<ExitStatus> status_;
    UniqueFd stdin_;
    UniqueFd stdout_;
    UniqueFd stderr_;
    // Under a supervisor: the read end of its report (base/supervisor_protocol.h), non-blocking.
    UniqueFd report_;
    // Readable once the child has ended; none where the system has no process descriptors.
    UniqueFd pidfd_;
};

// Why a supervisor's end is not its program's end, for an owner's error: `status` is how the
// supervisor itself ended.
std::string supervisor_lost_text(const ExitStatus& status);

// Whose failure a failed start is.
enum class SpawnFailure {
    // The program's: it cannot be found or run, its working folder cannot be entered, the options
    // are unusable, the system is out of a resource.
    Program,
    // This application's own: the supervisor of its children is missing, cannot be run, or did not
    // start the program. The program itself may be fine.
    Supervisor,
    // The application is ending and starts no more children (`stop_every_child`).
    Ending,
};

// A failed start: the errno behind it (0 when the options themselves were unusable) and its
// display text in the os error form, or for the supervisor and the application's end a text that
// says so.
struct SpawnError {
    int os_error = 0;
    std::string message;
    SpawnFailure reason = SpawnFailure::Program;
};

using SpawnResult = tl::expected<ChildProcess, SpawnError>;

// Where the supervisor program is: `program` (a path to the file), opened at once and held open for
// every later start. A file that cannot be opened fails every later supervised start, with the
// answer's text. The application leaves it at its default (see above); tests set it to the one
// their build made. Thread-safe.
Status set_supervisor_program(const std::filesystem::path& program);

// Looks for the supervisor program beside this process's executable, unless it has been set or
// looked for already, and answers whether it is there (the error names the missing file). Call at
// start, before anything can replace the executable's folder. Thread-safe.
Status resolve_supervisor_program();

// Starts a child as `options` says, under a supervisor unless its reach is Nothing. Pipes are
// created close-on-exec, and the program keeps no descriptor of this process other than its
// standard streams 0-2; the supervisor keeps none at all, so a reader sees the end of a pipe once
// the program and what it started have closed theirs. The program starts with an empty signal
// mask and default signal dispositions. A program that cannot be found or run, a working folder
// that cannot be entered and similar failures of the start are reported here with the system's
// error text; a supervisor program that cannot be found or run, with a text that names it. The
// child stays registered as owned (base/descendants.h) until it is reaped. Thread-safe (the calling
// thread owns the result).
SpawnResult spawn_process(const SpawnOptions& options);

// The spawned child, or the spawn error's display text as the error. Thread-safe.
Result<ChildProcess> spawn_result_or_error(SpawnResult result);

// Whether later starts are refused by `stop_every_child`.
enum class LaterStarts { Allowed, Refused };

// The application's end: tells every child that runs under a supervisor to end, with everything it
// started (continuing a supervisor that was stopped), and waits for none of them; their owners see
// them end. With LaterStarts::Refused every later start fails (SpawnFailure::Ending) until
// `allow_child_starts`, so that nothing started after this call outlives the application.
// Children without a supervisor (reach Nothing) are meant to outlive it and are left alone.
// Thread-safe.
void stop_every_child(LaterStarts later);
// Lets children start again after `stop_every_child` refused them: for an application that was to
// end but goes on (a restart that failed). Thread-safe.
void allow_child_starts();
// Whether starts are refused: the application is ending. Thread-safe.
bool child_starts_refused();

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
// child then ends as the program did, killed by SIGKILL. A child without a supervisor gets SIGKILL sent to the process
// group whose id is its pid (when that pid is positive, even once collected), then to itself unless its exit has been
// collected. Errors of the signals are ignored. Later calls do nothing. Nothing is waited for: the
// exit is collected by whoever polls the child (`stop_and_reap` waits with a bound). The caller
// holds the controller's lock, which makes "once" hold across threads.
void kill_process_group(ChildProcess& child);

// Waits until `done` holds or `deadline` passes, looking at the child every few milliseconds
// meanwhile: a supervisor killed from outside leaves what the program started holding its output,
// so whoever waits for that output would wait to the deadline, while the look that finds the
// supervisor gone ends the program's group at once. Fails with that look's error
// (`ChildProcess::try_wait`); a child that ended by itself is no reason to stop waiting. Not
// synchronised, as ChildProcess; `done` may be called from here at any time.
Status wait_looking_at(ChildProcess& child, const std::function<bool()>& done,
                       std::chrono::steady_clock::time_point deadline);

// Reads `fd` until end of file, until `max_bytes` bytes have been read (the answer is then those
// first `max_bytes` bytes and the rest stays unread), or until `deadline` passes, which fails
// with "timed_out". A grandchild that keeps the write end open therefore cannot block the caller
// beyond the deadline. A read error fails with its os error text. The descriptor may be blocking
// or not; it is not closed. `wake_fd` (none when negative): once it is readable the read stops
// and fails with "stopped", so whoever owns the reading thread can end it before the deadline.
// Thread-safe.
Result<std::string> read_all_with_deadline(int fd, std::chrono::steady_clock::time_point deadline,
                                           std::size_t max_bytes, int wake_fd = -1);

}  // namespace zelk
