#include "base/descendants.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/os_error.h"

namespace zelk {

namespace {

std::atomic<bool> g_subreaper{false};

// Guards the registry and the inherited children, and makes a start and its registration, and a
// reap and the end of an inherited child's entry, one step for the reaper.
std::mutex& owned_mutex() {
    static auto* mutex = new std::mutex();
    return *mutex;
}

std::set<pid_t>& owned_children() {
    static auto* children = new std::set<pid_t>();
    return *children;
}

// The inherited children not reaped yet. Only this file reaps them, under the lock, and takes a pid
// out as it reaps it: a pid here is always still this process's child, never a new process that
// took over the number.
std::set<pid_t>& inherited_children() {
    static auto* children = new std::set<pid_t>();
    return *children;
}

struct ProcessEntry {
    pid_t pid = 0;
    char state = '?';
    pid_t parent = 0;
    pid_t group = 0;
};

// Reads the whole of a file of /proc (at most about `limit` bytes) into `text`; false when it
// cannot be opened, as when the thread it describes has gone.
bool read_proc_file(int dir, const char* path, std::string& text, std::size_t limit) {
    const int fd = ::openat(dir, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    text.clear();
    char buffer[4096];
    while (text.size() < limit) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return true;
}

std::optional<ProcessEntry> read_entry(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // One read takes the whole line, which is far shorter than the buffer.
    char buffer[1024];
    ssize_t got;
    do {
        got = ::read(fd, buffer, sizeof buffer - 1);
    } while (got < 0 && errno == EINTR);
    ::close(fd);
    if (got <= 0) return std::nullopt;
    buffer[got] = '\0';
    // The command name stands in parentheses and may hold any byte, ')' included: the fields
    // start after the last one.
    const char* close = std::strrchr(buffer, ')');
    if (close == nullptr) return std::nullopt;
    ProcessEntry entry;
    entry.pid = pid;
    if (std::sscanf(close + 1, " %c %d %d", &entry.state, &entry.parent, &entry.group) != 3) return std::nullopt;
    return entry;
}

// Every process on the machine.
std::vector<ProcessEntry> process_table() {
    std::vector<ProcessEntry> table;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return table;
    while (const dirent* item = ::readdir(dir)) {
        char* end = nullptr;
        const long pid = std::strtol(item->d_name, &end, 10);
        if (pid <= 0 || end == item->d_name || *end != '\0') continue;
        if (auto entry = read_entry(static_cast<pid_t>(pid))) table.push_back(*entry);
    }
    ::closedir(dir);
    return table;
}

// Whether the kernel lists each thread's children in /proc/<pid>/task/<tid>/children (it does
// when built with CONFIG_PROC_CHILDREN, as the common distributions' kernels are). The calling
// thread's own file tells: that thread is certainly there.
bool kernel_lists_children() {
    static const bool listed = ::access("/proc/thread-self/children", R_OK) == 0;
    return listed;
}

// The pids the kernel lists as children of this process's threads. A child belongs to the thread
// that started it, and an adopted orphan to one of the threads of its subreaper, so every thread's
// list is read. A thread that ends hands its children to a thread still running, the main thread
// as a rule, whose list is therefore read last: children handed over while the others are read
// are found there. A thread that ends before its list is read is passed over, and a child that
// starts or ends meanwhile may be missed; the next reap finds what this one missed.
std::vector<pid_t> listed_children() {
    std::vector<pid_t> children;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return children;
    const pid_t main_thread = ::getpid();
    std::vector<pid_t> threads;
    while (const dirent* item = ::readdir(tasks)) {
        char* end = nullptr;
        const long tid = std::strtol(item->d_name, &end, 10);
        if (tid <= 0 || end == item->d_name || *end != '\0' || tid == main_thread) continue;
        threads.push_back(static_cast<pid_t>(tid));
    }
    threads.push_back(main_thread);
    std::string text;
    for (const pid_t tid : threads) {
        char path[64];
        std::snprintf(path, sizeof path, "%d/children", static_cast<int>(tid));
        if (!read_proc_file(::dirfd(tasks), path, text, std::size_t{1} << 20)) continue;
        const char* cursor = text.c_str();
        for (;;) {
            char* end = nullptr;
            const long pid = std::strtol(cursor, &end, 10);
            if (end == cursor) break;
            if (pid > 0) children.push_back(static_cast<pid_t>(pid));
            cursor = end;
        }
    }
    ::closedir(tasks);
    std::sort(children.begin(), children.end());
    children.erase(std::unique(children.begin(), children.end()), children.end());
    return children;
}

// This process's children with their state and group. Where the kernel keeps no lists of children
// (one built without CONFIG_PROC_CHILDREN), they are picked out of the whole process table, at a
// cost that grows with the processes on the machine.
std::vector<ProcessEntry> own_children() {
    const pid_t self = ::getpid();
    std::vector<ProcessEntry> children;
    if (kernel_lists_children()) {
        for (const pid_t pid : listed_children()) {
            // Read again: a listed child may have been reaped since, and its pid taken by another.
            if (auto entry = read_entry(pid); entry && entry->parent == self) children.push_back(*entry);
        }
    } else {
        for (const ProcessEntry& entry : process_table()) {
            if (entry.parent == self) children.push_back(entry);
        }
    }
    return children;
}

enum class ChildrenNow { None, NoneEnded, SomeEnded };

// Whether this process has children, and whether one of them has ended. A look that takes nothing:
// WNOWAIT leaves the ended child as it was, to be waited for by whoever waits for it.
ChildrenNow children_now() {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    int looked;
    do {
        looked = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
    } while (looked < 0 && errno == EINTR);
    if (looked < 0) return errno == ECHILD ? ChildrenNow::None : ChildrenNow::SomeEnded;
    return info.si_pid == 0 ? ChildrenNow::NoneEnded : ChildrenNow::SomeEnded;
}

// Reaps `pid` if it has ended, and ends its entry among the inherited children once it is gone.
// Call with the lock held.
void reap_locked(pid_t pid) {
    int status = 0;
    pid_t reaped;
    do {
        reaped = ::waitpid(pid, &status, WNOHANG);
    } while (reaped < 0 && errno == EINTR);
    if (reaped == pid || (reaped < 0 && errno == ECHILD)) inherited_children().erase(pid);
}

// A pidfd that becomes readable once the process ends (Linux 5.3); -1 where there is none.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

// The pidfds of the inherited children that have not ended yet.
class InheritedWatch {
public:
    InheritedWatch() = default;
    ~InheritedWatch() {
        for (const auto& [pid, fd] : pidfds_) ::close(fd);
    }
    InheritedWatch(const InheritedWatch&) = delete;
    InheritedWatch& operator=(const InheritedWatch&) = delete;

    // Reaps the inherited children that have ended and answers a descriptor to wait on for each of
    // the others, or nothing once none is left. `all_watched` tells whether every child left has
    // one.
    std::optional<std::vector<pollfd>> update(bool& all_watched) {
        std::lock_guard lock(owned_mutex());
        std::set<pid_t>& inherited = inherited_children();
        for (auto it = inherited.begin(); it != inherited.end();) reap_locked(*it++);
        // Those reaped here or by `reap_adopted_children` need no watching any more.
        for (auto it = pidfds_.begin(); it != pidfds_.end();) {
            if (inherited.count(it->first) != 0) {
                ++it;
                continue;
            }
            ::close(it->second);
            it = pidfds_.erase(it);
        }
        if (inherited.empty()) return std::nullopt;
        all_watched = true;
        std::vector<pollfd> waits;
        for (const pid_t pid : inherited) {
            auto it = pidfds_.find(pid);
            if (it == pidfds_.end()) {
                // Opened under the lock, while the pid is certainly still our unreaped child.
                const int fd = open_pidfd(pid);
                if (fd < 0) {
                    all_watched = false;
                    continue;
                }
                it = pidfds_.emplace(pid, fd).first;
            }
            waits.push_back({it->second, POLLIN, 0});
        }
        return waits;
    }

private:
    std::map<pid_t, int> pidfds_;
};

// Reaps the inherited children as they end, until none is left or `wake` is signalled.
void watch_inherited_children(int wake) {
    InheritedWatch watch;
    for (;;) {
        bool all_watched = true;
        std::optional<std::vector<pollfd>> waits = watch.update(all_watched);
        if (!waits) return;
        waits->push_back({wake, POLLIN, 0});
        // A child without a pidfd (a kernel before 5.3, or no descriptor to spare) is looked at
        // once a second instead.
        const int ready = ::poll(waits->data(), waits->size(), all_watched ? -1 : 1000);
        if (ready < 0 && errno != EINTR) return;
        if (waits->back().revents != 0) return;
    }
}

}  // namespace

Status become_child_subreaper() {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return fail(os_error_text(errno));
    g_subreaper.store(true);
    return {};
}

pid_t start_owned_child(const std::function<pid_t()>& start) {
    std::lock_guard lock(owned_mutex());
    const pid_t pid = start();
    if (pid > 0) owned_children().insert(pid);
    return pid;
}

void release_owned_child(pid_t pid) {
    std::lock_guard lock(owned_mutex());
    owned_children().erase(pid);
}

void reap_adopted_children() {
    if (!g_subreaper.load()) return;
    // Nothing has ended, nothing to reap: the common case costs one system call, a look that waits
    // for no child.
    if (children_now() != ChildrenNow::SomeEnded) return;
    const pid_t own_group = ::getpgrp();
    for (const ProcessEntry& child : own_children()) {
        if (child.state != 'Z') continue;
        // Reaped only when it is an ended child of ours that nobody else waits for.
        std::lock_guard lock(owned_mutex());
        if (owned_children().count(child.pid) != 0) continue;
        if (child.group == own_group && inherited_children().count(child.pid) == 0) continue;
        reap_locked(child.pid);
    }
}

InheritedChildren::InheritedChildren() {
    // A fresh start of the program has no children: one system call tells.
    if (children_now() == ChildrenNow::None) return;
    {
        std::lock_guard lock(owned_mutex());
        for (const ProcessEntry& child : own_children()) {
            if (owned_children().count(child.pid) == 0) inherited_children().insert(child.pid);
        }
        for (auto it = inherited_children().begin(); it != inherited_children().end();) reap_locked(*it++);
        if (inherited_children().empty()) return;
    }
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    // Without a descriptor to wake it or a thread of its own, the inherited children are left to
    // `reap_adopted_children`.
    if (wake_ < 0) return;
    const int wake = wake_;
    (void)threads_.start([wake] { watch_inherited_children(wake); },
                         [wake] {
                             const std::uint64_t one = 1;
                             (void)!::write(wake, &one, sizeof one);
                         });
}

InheritedChildren::~InheritedChildren() {
    threads_.join_all();
    if (wake_ >= 0) ::close(wake_);
}

}  // namespace zelk
