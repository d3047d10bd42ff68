// A supervisor program that lies to the application, for the tests of what the application
// believes of a supervisor's reports. It speaks the protocol (child/supervisor_protocol.h) but does
// what ZELK_LYING_SUPERVISOR says, read from its environment:
//   stranger:<pid>      reports <pid>, a process that is not its child, as the program's, lets the
//                       start go through, and ends without a report when told to end
//   ended-then-killed   starts a program of its own (in a group of its own) that waits, reports it,
//                       then reports its end with exit code 0 and kills itself with SIGKILL
// It starts nothing of the program it is given.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "child/supervisor_protocol.h"

namespace {

using namespace zelk::supervisor;

void report(ReportKind kind, int value) {
    const Report record{kind, value};
    (void)!::send(REPORT_FD, &record, sizeof record, MSG_NOSIGNAL);
}

// Waits for the application's end signal.
void wait_to_be_told() {
    sigset_t wanted;
    sigemptyset(&wanted);
    sigaddset(&wanted, end_signal());
    int signal = 0;
    ::sigwait(&wanted, &signal);
}

}  // namespace

int main() {
    const char* mode = std::getenv("ZELK_LYING_SUPERVISOR");
    if (mode == nullptr) return 2;
    if (std::strncmp(mode, "stranger:", 9) == 0) {
        report(REPORT_STARTED, std::atoi(mode + 9));
        ::close(PROGRAM_REPORT_FD);
        wait_to_be_told();
        return 0;
    }
    if (std::strcmp(mode, "ended-then-killed") == 0) {
        const pid_t program = ::fork();
        if (program == 0) {
            ::setpgid(0, 0);
            ::close(PROGRAM_REPORT_FD);
            ::close(REPORT_FD);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            for (;;) ::pause();
        }
        ::setpgid(program, program);
        report(REPORT_STARTED, program);
        ::close(PROGRAM_REPORT_FD);
        report(REPORT_ENDED, 0);
        ::kill(::getpid(), SIGKILL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (;;) ::pause();
    }
    return 2;
}
