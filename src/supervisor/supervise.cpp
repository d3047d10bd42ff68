#include "supervisor/supervise.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace zelk::supervisor {

namespace {

// The number at `text` (no sign); none (-1) when there is none.
long read_number(const char*& text, const char* end) {
    long value = -1;
    while (text < end && *text >= '0' && *text <= '9') value = (value < 0 ? 0 : value * 10) + (*text++ - '0');
    return value;
}

// The whole of `text` as a number; none (-1) when it is anything else or too long to be one.
long whole_number(const char* text) {
    const std::size_t length = std::strlen(text);
    if (length == 0 || length > 18) return -1;
    const char* at = text;
    const long value = read_number(at, text + length);
    return at == text + length ? value : -1;
}

// Writes a whole record to the report, one packet. A starter that has gone reads nothing, which is
// fine.
void report(ReportKind kind, std::int32_t value) {
    const Report record{kind, value};
    ssize_t written;
    do {
        written = ::send(REPORT_FD, &record, sizeof record, MSG_NOSIGNAL);
    } while (written < 0 && errno == EINTR);
}

// In the program's process: tells the starter why the program could not start, through the
// program's report, and ends.
[[noreturn]] void fail_exec(int error) {
    (void)!::send(PROGRAM_REPORT_FD, &error, sizeof error, MSG_NOSIGNAL);
    ::_exit(127);
}

// In the program's process, with the descriptors and dispositions set up.
[[noreturn]] void exec_program(const Start& start) {
    if (start.group == Group::Terminal) {
        if (::setsid() < 0 || ::ioctl(0, TIOCSCTTY, 0) < 0) fail_exec(errno);
    } else if (start.group == Group::New) {
        if (::setpgid(0, 0) < 0) fail_exec(errno);
    }
    if (start.working_dir != nullptr && ::chdir(start.working_dir) != 0) fail_exec(errno);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(start.path, start.argv, start.envp);
    fail_exec(errno);
}

// ---------------------------------------------------------------------------------------------
// The process table, read from /proc

// Writes the decimal digits of `value` at `out` and answers the end.
char* put_number(char* out, unsigned long value) {
    char digits[24];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0) *out++ = digits[--count];
    return out;
}

char* put_text(char* out, const char* text) {
    while (*text != '\0') *out++ = *text++;
    return out;
}

// "/proc/<pid><tail>" into `path`, which holds 64 bytes.
void proc_path(char* path, pid_t pid, const char* tail) {
    char* end = put_text(path, "/proc/");
    end = put_number(end, static_cast<unsigned long>(pid));
    end = put_text(end, tail);
    *end = '\0';
}

struct ProcessStat {
    char state = '?';
    pid_t parent = 0;
    pid_t group = 0;
};

bool read_stat(pid_t pid, ProcessStat& stat) {
    char path[64];
    proc_path(path, pid, "/stat");
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char line[512];
    const ssize_t got = ::read(fd, line, sizeof line);
    ::close(fd);
    if (got <= 0) return false;
    // The command name stands in parentheses and may hold any byte: the fields start after the
    // last ')'. A name has at most 15 bytes, so the fields needed here are in what was read.
    const char* end = line + got;
    const char* close = nullptr;
    for (const char* at = line; at < end; ++at) {
        if (*at == ')') close = at;
    }
    if (close == nullptr || end - close < 4) return false;
    const char* at = close + 2;
    stat.state = *at;
    at += 2;
    const long parent = read_number(at, end);
    ++at;
    const long group = read_number(at, end);
    if (parent < 0 || group < 0) return false;
    stat.parent = static_cast<pid_t>(parent);
    stat.group = static_cast<pid_t>(group);
    return true;
}

// Calls `visit(name)` for every entry of the folder open at `dir`, . and .. aside.
template <typename Visit>
void for_each_entry(int dir, Visit visit) {
    alignas(dirent64) char buffer[4096];
    while (true) {
        const ssize_t got = ::getdents64(dir, buffer, sizeof buffer);
        if (got <= 0) return;
        for (ssize_t at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
            at += entry->d_reclen;
            if (entry->d_name[0] != '.') visit(entry->d_name);
        }
    }
}

bool holds_pipe(pid_t pid, const Start& start) {
    if (start.pipe_count == 0) return false;
    char path[64];
    proc_path(path, pid, "/fd");
    const int dir = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    bool found = false;
    for_each_entry(dir, [&](const char* name) {
        char target[64];
        const ssize_t length = ::readlinkat(dir, name, target, sizeof target);
        static constexpr char prefix[] = "pipe:[";
        constexpr long prefix_length = sizeof prefix - 1;
        if (found || length <= prefix_length) return;
        for (long i = 0; i < prefix_length; ++i) {
            if (target[i] != prefix[i]) return;
        }
        const char* at = target + prefix_length;
        const long inode = read_number(at, target + length);
        for (std::size_t i = 0; i < start.pipe_count; ++i) {
            if (inode >= 0 && static_cast<unsigned long>(inode) == start.pipe_inodes[i]) found = true;
        }
    });
    ::close(dir);
    return found;
}

// ---------------------------------------------------------------------------------------------
// The tree's end

struct Tree {
    const Start& start;
    pid_t self;
    pid_t program;
    // The program's process group: its own, or this process's.
    pid_t group;
};

bool ends_with_program(const Tree& tree, pid_t pid, const ProcessStat& stat) {
    if (tree.start.reach == Reach::Everything) return true;
    return stat.group == tree.group || holds_pipe(pid, tree.start);
}

// Calls `visit(pid)` for each pid in the kernel's list of children at `path`
// (/proc/<pid>/task/<tid>/children); false when the list cannot be opened.
template <typename Visit>
bool for_each_listed(const char* path, Visit visit) {
    const int list = ::open(path, O_RDONLY | O_CLOEXEC);
    if (list < 0) return false;
    // Read in pieces: a number cut at the end of one piece goes on in the next.
    char piece[4096];
    long pid = -1;
    ssize_t got;
    while ((got = ::read(list, piece, sizeof piece)) > 0) {
        for (ssize_t i = 0; i < got; ++i) {
            const char c = piece[i];
            if (c >= '0' && c <= '9') {
                pid = (pid < 0 ? 0 : pid * 10) + (c - '0');
            } else if (pid > 0) {
                visit(static_cast<pid_t>(pid));
                pid = -1;
            }
        }
    }
    if (pid > 0) visit(static_cast<pid_t>(pid));
    ::close(list);
    return true;
}

// Calls `visit(child)` for every child of `parent`. The kernel lists a process's children by the
// thread that is their parent, in /proc/<pid>/task/<tid>/children, so every thread's list is read.
// False when the kernel keeps no such lists, or `parent` is gone.
template <typename Visit>
bool for_each_child_of(pid_t parent, Visit visit) {
    char path[64];
    proc_path(path, parent, "/task");
    const int tasks = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tasks < 0) return false;
    bool listed = false;
    for_each_entry(tasks, [&](const char* name) {
        const char* at = name;
        const long tid = read_number(at, name + 16);
        if (tid <= 0 || *at != '\0') return;
        char list[96];
        char* end = put_text(list, path);
        end = put_text(end, "/");
        end = put_number(end, static_cast<unsigned long>(tid));
        end = put_text(end, "/children");
        *end = '\0';
        listed = for_each_listed(list, visit) || listed;
    });
    ::close(tasks);
    return listed;
}

// The processes met on the way down the tree and still to be ended, a fixed number at a time: what
// does not fit is ended in a later pass, once it has come to this process.
struct Pending {
    static constexpr int CAPACITY = 4096;
    pid_t pids[CAPACITY];
    int count = 0;
    bool push(pid_t pid) {
        if (count == CAPACITY) return false;
        pids[count++] = pid;
        return true;
    }
};

// Kills everything this process holds that ends with the program: its children, and what descends
// from each child that ends, found from the kernel's lists of children all the way down, so that a
// chain of processes, each the parent of the next, ends in one pass and not one generation after
// another as each comes to this process. Answers how many of this process's own children are to be
// reaped now: those killed and those that have ended already.
int kill_held_children(const Tree& tree) {
    static Pending pending;
    pending.count = 0;
    int to_reap = 0;
    const auto take_child = [&](pid_t pid) {
        ProcessStat stat;
        // Read again: the child may have been reaped meanwhile, and its number given to another.
        if (!read_stat(pid, stat) || stat.parent != tree.self) return;
        if (stat.state == 'Z' || stat.state == 'X') {
            ++to_reap;
        } else if (ends_with_program(tree, pid, stat)) {
            ++to_reap;
            pending.push(pid);
        }
    };
    if (!for_each_child_of(tree.self, take_child)) {
        // Without the kernel's lists, every process of the machine is looked at, one generation of
        // children a pass.
        const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (proc < 0) return 0;
        for_each_entry(proc, [&](const char* name) {
            const char* at = name;
            const long pid = read_number(at, name + 16);
            if (pid > 0 && *at == '\0') take_child(static_cast<pid_t>(pid));
        });
        ::close(proc);
    }
    // Each process's own children are found before it is killed: once it has died they are this
    // process's, found by the next pass.
    while (pending.count > 0) {
        const pid_t pid = pending.pids[--pending.count];
        (void)for_each_child_of(pid, [&](pid_t child) {
            ProcessStat stat;
            if (!read_stat(child, stat) || stat.parent != pid || stat.state == 'Z' || stat.state == 'X') return;
            if (tree.start.reach == Reach::Everything || ends_with_program(tree, child, stat)) pending.push(child);
        });
        ::kill(pid, SIGKILL);
    }
    return to_reap;
}

// Whether `sender` is in the program's process group: a signal sent to that whole group, by the
// program or what it started, reaches the supervisor too when the program shares its group.
bool sent_by_the_group(const Tree& tree, pid_t sender) {
    ProcessStat stat;
    return sender > 0 && read_stat(sender, stat) && stat.group == tree.group;
}

// Ends the way the program ended: with its exit code, or killed by its signal.
[[noreturn]] void end_like(int status) {
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        // The program's crash is no crash of this process: it leaves no core.
        ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        ::sigaction(signal, &action, nullptr);
        ::kill(::getpid(), signal);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, signal);
        ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 127);
}

// How long the end waits for what it killed (child/supervisor_protocol.h).
constexpr long END_LIMIT_NS = std::chrono::nanoseconds(END_LIMIT).count();

timespec monotonic_now() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

// Waits until a child of this process ends, at most `wait_ns` and not past `deadline`. False once
// the deadline has passed.
bool wait_for_a_child(const timespec& deadline, long wait_ns) {
    const timespec now = monotonic_now();
    long left_ns = (deadline.tv_sec - now.tv_sec) * 1'000'000'000L + (deadline.tv_nsec - now.tv_nsec);
    if (left_ns <= 0) return false;
    if (left_ns > wait_ns) left_ns = wait_ns;
    const timespec wait{left_ns / 1'000'000'000L, left_ns % 1'000'000'000L};
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    // Every signal is blocked here, so SIGCHLD waits until it is taken.
    ::sigtimedwait(&child, nullptr, &wait);
    return true;
}

// Kills the program (unless it has been reaped) and what this process holds, as far as the reach
// goes, until nothing of it is left, reaping all of it; then ends like the program. A killed
// process's children come to this process as it dies, so each round reaches further down; the
// reach GroupAndPipes leaves the children that stay to this process's parent.
[[noreturn]] void end_tree(const Tree& tree, bool program_reaped, int status) {
    if (!program_reaped) {
        if (tree.group == tree.program) ::kill(-tree.program, SIGKILL);
        ::kill(tree.program, SIGKILL);
    }
    timespec deadline = monotonic_now();
    deadline.tv_nsec += END_LIMIT_NS % 1'000'000'000L;
    deadline.tv_sec += END_LIMIT_NS / 1'000'000'000L + deadline.tv_nsec / 1'000'000'000L;
    deadline.tv_nsec %= 1'000'000'000L;
    int misses = 0;
    while (true) {
        int wait_status = 0;
        pid_t ended;
        while ((ended = ::waitpid(-1, &wait_status, WNOHANG)) > 0) {
            if (ended == tree.program) {
                status = wait_status;
                program_reaped = true;
            }
        }
        if (ended < 0) break;  // no child left at all
        long wait_ns = END_LIMIT_NS;
        if (kill_held_children(tree) == 0) {
            // What is left stays; or, with everything to end, a child has just come from a parent
            // that died while the table was read, and shows in the next look.
            if (tree.start.reach != Reach::Everything || ++misses > 200) break;
            wait_ns = 1'000'000;
        } else {
            misses = 0;
        }
        if (!wait_for_a_child(deadline, wait_ns)) break;
    }
    while (!program_reaped) {
        if (::waitpid(tree.program, &status, WNOHANG) == tree.program) {
            program_reaped = true;
        } else if (!wait_for_a_child(deadline, END_LIMIT_NS)) {
            // Killed, but not gone in time: it ends as killed.
            status = SIGKILL;
            break;
        }
    }
    // The starter learns that this end is the program's, and not a supervisor killed from outside.
    report(REPORT_ENDED, status);
    end_like(status);
}

}  // namespace

bool read_arguments(int argc, char** argv, char** envp, Start& start) {
    // The supervisor's name and the five fixed arguments, then the path and at least the program's
    // argv[0].
    constexpr int fixed = 6;
    if (argc < fixed + 2) return false;
    const char* reach = argv[1];
    if (std::strcmp(reach, REACH_EVERYTHING) == 0) {
        start.reach = Reach::Everything;
    } else if (std::strcmp(reach, REACH_GROUP_AND_PIPES) == 0) {
        start.reach = Reach::GroupAndPipes;
    } else {
        return false;
    }
    const char* group = argv[2];
    if (std::strcmp(group, GROUP_SAME) == 0) {
        start.group = Group::Same;
    } else if (std::strcmp(group, GROUP_NEW) == 0) {
        start.group = Group::New;
    } else if (std::strcmp(group, GROUP_TERMINAL) == 0) {
        start.group = Group::Terminal;
    } else {
        return false;
    }
    start.working_dir = argv[3][0] != '\0' ? argv[3] : nullptr;
    const char* pipes = argv[4];
    const char* pipes_end = pipes + std::strlen(pipes);
    start.pipe_count = 0;
    while (pipes < pipes_end) {
        const long inode = read_number(pipes, pipes_end);
        if (inode < 0 || start.pipe_count == MAX_PIPES) return false;
        start.pipe_inodes[start.pipe_count++] = static_cast<unsigned long>(inode);
        if (pipes < pipes_end && *pipes++ != ',') return false;
    }
    const long starter = whole_number(argv[5]);
    if (starter <= 0) return false;
    start.starter = static_cast<pid_t>(starter);
    start.path = argv[fixed];
    start.argv = argv + fixed + 1;
    start.envp = envp;
    return true;
}

void fail_start(int error) {
    report(REPORT_FAILED, error);
    ::_exit(127);
}

void supervise(const Start& start) {
    if (::prctl(PR_SET_PDEATHSIG, PARENT_GONE_SIGNAL, 0, 0, 0) != 0) fail_start(errno);
    // Gone before the request took hold: nothing has started yet.
    if (::getppid() != start.starter) ::_exit(127);
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) fail_start(errno);
    const pid_t self = ::getpid();
    // The program waits until its pid has been reported, so that the starter knows it before the
    // program can do anything, stopping its supervisor included.
    int go[2];
    if (::pipe2(go, O_CLOEXEC) != 0) fail_start(errno);
    const pid_t program = ::fork();
    if (program < 0) fail_start(errno);
    if (program == 0) {
        // The report is this process's to write, never the program's.
        ::close(REPORT_FD);
        ::close(go[1]);
        // The program does not outlive its supervisor.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) fail_exec(errno);
        if (::getppid() != self) ::_exit(127);
        char ignored;
        while (::read(go[0], &ignored, 1) < 0 && errno == EINTR) {}
        exec_program(start);
    }
    ::close(go[0]);
    // The program's report is the program's: the starter reads its end as the program runs.
    ::close(PROGRAM_REPORT_FD);
    report(REPORT_STARTED, program);
    ::close(go[1]);
    // From here on this process holds nothing of the program's: no stream. It keeps its report.
    const int null = ::open("/dev/null", O_RDWR);
    for (int stream = 0; stream < 3; ++stream) {
        if (null >= 0) {
            ::dup2(null, stream);
        } else {
            ::close(stream);
        }
    }
    if (null > 2) ::close(null);

    const pid_t group = start.group == Group::Same ? ::getpgrp() : program;
    const Tree tree{start, self, program, group};
    sigset_t all;
    sigfillset(&all);
    while (true) {
        siginfo_t info{};
        const int signal = ::sigwaitinfo(&all, &info);
        if (signal == SIGCHLD) {
            // The program or an orphan it left: the program's end is the tree's.
            int wait_status = 0;
            pid_t ended;
            while ((ended = ::waitpid(-1, &wait_status, WNOHANG)) > 0) {
                if (ended == program) end_tree(tree, true, wait_status);
            }
        } else if (signal == end_signal()) {
            break;
        } else if (signal == PARENT_GONE_SIGNAL) {
            // The application's end of the thread that started this process, or anyone's SIGCONT:
            // the tree ends only with the application itself.
            if (::getppid() != start.starter) break;
        } else if (signal > 0 && info.si_code <= 0 && !sent_by_the_group(tree, info.si_pid)) {
            // What a process sends the supervisor (the application, `kill` or `pkill` of its name)
            // is meant for the program, as with any process supervisor; the program's end then ends
            // the tree. A signal from the program's own process group reached the program already.
            ::kill(program, signal);
        }
    }
    end_tree(tree, false, 0);
}

}  // namespace zelk::supervisor
