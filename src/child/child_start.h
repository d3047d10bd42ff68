// How a child process starts (child/spawn.h and child/child_process.h describe what the callers get): with posix_spawn,
// under the supervisor program (src/supervisor, child/supervisor_protocol.h) unless its reach is
// Nothing.
//
// glibc's posix_spawn starts the child with a vfork-like clone that shares this process's memory
// until the exec, so, unlike a fork, nothing of this process's memory is copied or kept, and no
// library's fork handlers run. The child only puts the standard streams and the report in
// place, leads a process group of its own, and executes the supervisor, with the program's environment as its own;
// everything else (the program's working folder, its process group or session and controlling terminal, its signal mask
// and dispositions, the exec and its failure report, the reach) the supervisor is told in its arguments and does
// itself.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "child/spawn.h"

namespace zelk {

// Where a child's standard stream comes from, besides a descriptor of this process (>= 3).
inline constexpr int STREAM_NULL = -1;     // the null device
inline constexpr int STREAM_INHERIT = -2;  // this process's own

// A program to start.
struct ChildStart {
    const char* path = nullptr;  // as exec takes it
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* working_dir = nullptr;  // none: this process's
    // For each of the streams 0-2: a descriptor (>= 3) to put there, STREAM_NULL or STREAM_INHERIT.
    int streams[3] = {STREAM_INHERIT, STREAM_INHERIT, STREAM_INHERIT};
    bool new_group = false;
    // The streams are the other side of a pseudo-terminal, which becomes the program's controlling
    // terminal in a session of its own.
    bool terminal = false;
    DescendantReach reach = DescendantReach::Everything;
    // The inode numbers of the program's pipes (at most three), for the reach GroupAndPipes.
    const unsigned long* pipe_inodes = nullptr;
    std::size_t pipe_count = 0;
    // Under a supervisor: close-on-exec pipes' write ends (>= 3), the supervisor's report and the
    // program's (child/supervisor_protocol.h).
    int report_fd = -1;
    int program_report_fd = -1;
};

// Starts the child: the supervisor, which starts the program, or the program itself when the reach
// is Nothing. Answers the child's pid, or why it could not start: for a program without a
// supervisor, every failure up to its exec; under a supervisor, the failure to start the
// supervisor (the later ones come through the report). Thread-safe.
tl::expected<pid_t, SpawnError> start_child(const ChildStart& start);

}  // namespace zelk
