// Restarting into the installed update: the single-instance socket is let go first, so the new
// program becomes the running instance, then the new program replaces this process.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"

namespace zelk {

// Replaces the process with `program`, given `argv` (argv[0] included); returns only on failure.
using ExecStep = std::function<Status(const std::filesystem::path& program, const std::vector<std::string>& argv)>;

struct RestartSteps {
    // Lets go of the single-instance socket; empty when this process holds none.
    std::function<void()> release_single_instance;
    // Empty: `exec_program`.
    ExecStep exec;
};

// The real step: every descriptor above 2 is marked close-on-exec (so nothing this process opened
// leaks into the new one), the signal mask is cleared, then execv. On failure the mask is restored.
Status exec_program(const std::filesystem::path& program, const std::vector<std::string>& argv);

// Releases the socket, then runs the program of `install_dir` without arguments: the links the
// process was started with were handled already. Returns only when the exec step fails.
Status restart_into(const std::filesystem::path& install_dir, const RestartSteps& steps);

}  // namespace zelk
