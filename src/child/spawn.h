// Starting a child process: exact arguments, environment, working folder, standard streams and an
// optional process group of its own, under a supervisor of its own (child/child_process.h) unless
// what it starts is meant to outlive it.
//
// The supervisor program is found once, the first time it is needed (the application asks at its
// start, `resolve_supervisor_program`): the file beside this process's own executable, unless
// `set_supervisor_program` named another. From then on the file is held open and every supervisor
// runs from that very file, so a running application keeps starting the supervisor of its own
// version after an update has replaced or removed its folder. When the file cannot be found, only
// the starts of supervised children fail, with a text that names it.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "child/child_process.h"

namespace zelk {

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

// How long a supervisor may take to report that the program runs, or why it could not start it.
inline constexpr std::chrono::milliseconds SUPERVISOR_START_LIMIT{20000};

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
// error text; a supervisor program that cannot be found or run, or that reports a program that is
// not its child, with a text that names it. A supervised start while the application ends
// (`stop_every_child`) fails with SpawnFailure::Ending. The child stays owned (child/children.h)
// until it is reaped. Thread-safe (the calling thread owns the result).
SpawnResult spawn_process(const SpawnOptions& options);

// The spawned child, or the spawn error's display text as the error. Thread-safe.
Result<ChildProcess> spawn_result_or_error(SpawnResult result);

}  // namespace zelk
