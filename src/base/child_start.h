// What runs in a new child between the fork and the program's exec, and the supervisor that holds a
// program's descendants together (base/process.h describes what it does for the callers).
//
// This process has many threads, and a fork copies only the one that forks: in the child nothing but
// async-signal-safe calls may run, with no memory allocated and no lock taken. Everything the child
// needs is therefore made before the fork and handed over in a ChildStart.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "base/process.h"

namespace zelk {

// Where a child's standard stream comes from, besides a descriptor of this process (>= 3).
inline constexpr int STREAM_NULL = -1;     // the null device
inline constexpr int STREAM_INHERIT = -2;  // this process's own

// A program to start, all of it ready before the fork.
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
    // The inode numbers of the program's pipes, for the reach GroupAndPipes.
    const unsigned long* pipe_inodes = nullptr;
    std::size_t pipe_count = 0;
    // A close-on-exec pipe's write end (>= 3): a start that fails writes its errno there. It reads
    // as closed once the program runs.
    int report_fd = -1;
};

// Forks the child, which starts the program (under its supervisor unless the reach is Nothing).
// Answers the child's pid, or -1 with errno set. Thread-safe.
pid_t fork_child(const ChildStart& start);

// The signal that has a supervisor end its program with everything it holds. Thread-safe.
int supervisor_end_signal();

}  // namespace zelk
