// The supervision of one program: it starts the program, holds what the program leaves behind and
// ends all of it with the program (child/child_process.h says what this does for the application).
//
// The supervisor is a small program of its own, started by the application with posix_spawn, so it
// holds none of the application's memory. It is single-threaded and allocates nothing: everything
// below works on its arguments and on buffers of fixed size.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "child/supervisor_protocol.h"

namespace zelk::supervisor {

enum class Reach { Everything, GroupAndPipes };
enum class Group { Same, New, Terminal };

// The program to start, read from the supervisor's arguments.
struct Start {
    const char* path = nullptr;  // as exec takes it
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* working_dir = nullptr;  // none: the supervisor's
    Group group = Group::Same;
    Reach reach = Reach::Everything;
    // The inode numbers of the program's pipes, for the reach GroupAndPipes.
    unsigned long pipe_inodes[MAX_PIPES] = {};
    std::size_t pipe_count = 0;
    // The process that started the supervisor.
    pid_t starter = 0;
};

// Reads `argv` (laid out as child/supervisor_protocol.h says) into `start`, pointing into `argv`; the
// program's environment is `envp`. False when they do not fit that layout.
bool read_arguments(int argc, char** argv, char** envp, Start& start);

// Writes `error` to the report as FAILED and ends the supervisor.
[[noreturn]] void fail_start(int error);

// Starts the program, supervises it and ends the way it ended. Call with every signal blocked,
// default dispositions and the descriptors as the protocol says.
[[noreturn]] void supervise(const Start& start);

}  // namespace zelk::supervisor
