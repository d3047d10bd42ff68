/*
 * Replaces the running process with the installed program. The single-instance hold is released
 * first, then descriptors and signal mask are prepared, because both would otherwise carry over
 * through execv; control comes back only with an error.
 */
#include "update/restart.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "update/install.h"

namespace zelk {
namespace {

// Marks descriptors instead of closing them, so they still work here if execv fails. Standard
// input, output and error stay open for the new program.
void mark_descriptors_close_on_exec() {
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    // Kernels before 5.11: one descriptor at a time.
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return;
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // Skips "." and "..", which are not numbers, and the descriptor of this listing, which
        // closedir closes.
        if (end == entry->d_name || *end != '\0' || fd <= 2 || fd == own) continue;
        const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
        if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
    ::closedir(dir);
}

}  // namespace

Status exec_program(const std::filesystem::path& program, const std::vector<std::string>& argv) {
    // Borrows the strings' buffers, so `argv` must stay unchanged until execv; the null pointer
    // ends the list.
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    mark_descriptors_close_on_exec();
    sigset_t none;
    sigset_t previous;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, &previous);
    ::execv(program.c_str(), args.data());
    // Saved at once, since later calls may overwrite errno.
    const int error = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return fail("the new version could not be started: " + std::string(std::strerror(error)));
}

Status restart_into(const std::filesystem::path& install_dir, const RestartSteps& steps) {
    if (steps.release_single_instance) steps.release_single_instance();
    const std::filesystem::path program = install_dir / APP_PROGRAM_FILE;
    const std::vector<std::string> argv{std::string(APP_PROGRAM_FILE)};
    return steps.exec ? steps.exec(program, argv) : exec_program(program, argv);
}

}  // namespace zelk
