// zelk-vaskor-supervisor: the supervisor of one child program of Zelk Vaskor (supervise.h). The
// application starts it with posix_spawn, as the leader of a process group of its own, its standard
// streams already the program's, its report on descriptor 3 and its environment the program's;
// everything else it is told in its arguments (child/supervisor_protocol.h).
// It is not meant to be run by hand.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>

#include "supervisor/supervise.h"

int main(int argc, char** argv, char** envp) {
    using namespace zelk::supervisor;
    // No other process of the user may look into this one: its descriptors (the report among them)
    // are not handed out through /proc, and it cannot be traced. The program, once it runs, is a
    // process like any other again.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // The application starts it with every signal blocked; they stay so, and are taken in turn.
    sigset_t all;
    sigfillset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    // Nothing but the streams and the two reports: a descriptor that the application left open by
    // mistake would otherwise stay with the supervisor, and with the program.
    ::closefrom(PROGRAM_REPORT_FD + 1);
    // The report is the supervisor's own: the program never holds it. The program's report closes as
    // the program runs.
    if (::fcntl(REPORT_FD, F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(PROGRAM_REPORT_FD, F_SETFD, FD_CLOEXEC) != 0) {
        ::_exit(127);
    }
    // What the application ignores (SIGPIPE) is ignored after an exec too; the program starts with
    // default dispositions. Those that cannot be changed (SIGKILL, SIGSTOP, the C library's own)
    // refuse quietly.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &action, nullptr);
    // Started through a descriptor, the process would be named after its number: it takes the name
    // of its argv[0] instead, which ps and the system monitors show (child/supervisor_protocol.h says
    // why it is not the application's).
    ::prctl(PR_SET_NAME, PROCESS_NAME, 0, 0, 0);

    Start start;
    if (!read_arguments(argc, argv, envp, start)) fail_start(EINVAL);
    supervise(start);
}
