// A crowd of sleeping processes for tests and benchmarks whose cost must not grow with the
// processes on the machine. Header only: the benchmarks use it without the test support library.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace zelk::test {

// Sleeping processes that are not this process's children: a leader in a process group of its own
// and its children, each blocked reading a pipe whose write end only this process holds. Letting go
// of that end ends them all (also when this process ends, however it ends); the leader reaps them
// and ends last, and the destructor waits for the leader by its pid. The leader is the small shell,
// so that its thousands of copies are made quickly whatever this process's size.
class ProcessCrowd {
public:
    explicit ProcessCrowd(int size) {
        int hold[2];
        int ready[2];
        if (::pipe2(hold, O_CLOEXEC) != 0) return;
        if (::pipe2(ready, O_CLOEXEC) != 0) {
            ::close(hold[0]);
            ::close(hold[1]);
            return;
        }
        const std::string count = std::to_string(size);
        leader_ = ::fork();
        if (leader_ == 0) lead(count.c_str(), hold, ready);
        ::close(hold[0]);
        ::close(ready[1]);
        hold_ = hold[1];
        // The leader writes how many it started once they all run.
        char started[16] = {};
        ssize_t got = 0;
        while (leader_ > 0 && got < static_cast<ssize_t>(sizeof started) - 1) {
            const ssize_t more = ::read(ready[0], started + got, sizeof started - 1 - got);
            if (more < 0 && errno == EINTR) continue;
            if (more <= 0) break;
            got += more;
        }
        size_ = std::atoi(started);
        ::close(ready[0]);
    }
    ~ProcessCrowd() {
        if (hold_ >= 0) ::close(hold_);
        if (leader_ > 0) {
            while (::waitpid(leader_, nullptr, 0) < 0 && errno == EINTR) {}
        }
    }
    ProcessCrowd(const ProcessCrowd&) = delete;
    ProcessCrowd& operator=(const ProcessCrowd&) = delete;

    // The processes started, the leader left out.
    int size() const { return size_; }

private:
    // The leader's side, after the fork: nothing but system calls until the exec.
    [[noreturn]] static void lead(const char* count, const int hold[2], const int ready[2]) {
        ::setpgid(0, 0);
        // The read end of the hold on 3, the report on 4, where dup2 puts them open across the exec
        // (moved away first, so that neither is already there, close-on-exec).
        const int hold_end = ::fcntl(hold[0], F_DUPFD, 10);
        const int ready_end = ::fcntl(ready[1], F_DUPFD, 10);
        if (hold_end < 0 || ready_end < 0 || ::dup2(hold_end, 3) < 0 || ::dup2(ready_end, 4) < 0) ::_exit(127);
        ::close(hold_end);
        ::close(ready_end);
        // Each member is a subshell that reads the hold with the shell's own `read`: a copy of the
        // small shell, which it makes in a fraction of a millisecond, and no program to start.
        static const char script[] =
            "i=0\n"
            "while [ \"$i\" -lt \"$1\" ]; do (read x <&3) 4>&- & i=$((i + 1)); done\n"
            "printf %s \"$i\" >&4\n"
            "exec 4>&- 3<&-\n"
            "wait\n";
        const char* argv[] = {"/bin/sh", "-c", script, "crowd", count, nullptr};
        ::execv("/bin/sh", const_cast<char* const*>(argv));
        ::_exit(127);
    }

    pid_t leader_ = -1;
    int hold_ = -1;
    int size_ = 0;
};

}  // namespace zelk::test
