#include "child/children.h"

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
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/os_error.h"
#include "child/supervisor_protocol.h"

namespace zelk {

namespace {

std::atomic<bool> g_subreaper{false};

struct ChildTable {
    std::mutex mutex;
    // The children an owner waits for, until it reaps them.
    std::map<pid_t, ChildKind> owned;
    // The children nobody waits for, until they are reaped here: reaped whatever their group.
    std::set<pid_t> unowned;
    bool starts_refused = false;
    // The reaper's wake-up, when the process has a reaper.
    int reaper_wake = -1;
    bool reaper_stopping = false;
    // Until when the reaper looks for new orphans as well (see `adopt_children_now`).
    std::chrono::steady_clock::time_point adopt_until{};
};

// How long the reaper keeps looking for the orphans of a lost supervisor's program: what the
// program's group held dies within moments of the group's kill, and its children come to this
// process one generation after another as their parents die.
constexpr std::chrono::milliseconds ADOPTION_WINDOW{2000};

ChildTable& table() {
    // Never destroyed: a child may be reaped while the process exits.
    static auto* children = new ChildTable();
    return *children;
}

void wake_reaper_locked(const ChildTable& children) {
    if (children.reaper_wake < 0) return;
    const std::uint64_t one = 1;
    (void)!::write(children.reaper_wake, &one, sizeof one);
}

struct ProcessEntry {
    pid_t pid = 0;
    char state = '?';
    pid_t parent = 0;
    pid_t group = 0;
    unsigned long long started = 0;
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
    const int read =
        std::sscanf(close + 1, " %c %d %d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                    &entry.state, &entry.parent, &entry.group, &entry.started);
    if (read < 3) return std::nullopt;
    return entry;
}

// Every process on the machine.
std::vector<ProcessEntry> process_table() {
    std::vector<ProcessEntry> entries;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return entries;
    while (const dirent* item = ::readdir(dir)) {
        char* end = nullptr;
        const long pid = std::strtol(item->d_name, &end, 10);
        if (pid <= 0 || end == item->d_name || *end != '\0') continue;
        if (auto entry = read_entry(static_cast<pid_t>(pid))) entries.push_back(*entry);
    }
    ::closedir(dir);
    return entries;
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
// starts or ends meanwhile may be missed; the next look finds what this one missed.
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

// Reaps the unowned child `pid` if it has ended, and takes it out of the table once it is gone.
// Call with the lock held.
void reap_unowned_locked(ChildTable& children, pid_t pid) {
    int status = 0;
    pid_t reaped;
    do {
        reaped = ::waitpid(pid, &status, WNOHANG);
    } while (reaped < 0 && errno == EINTR);
    if (reaped == pid || (reaped < 0 && errno == ECHILD)) children.unowned.erase(pid);
}

// A process descriptor that becomes readable once the process ends; -1 where there is none.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

// Takes each of `listed` that nobody owns and that is not in this process's own group as unowned;
// answers whether any was new. Call with the lock held.
bool adopt_locked(ChildTable& children, const std::vector<ProcessEntry>& listed) {
    const pid_t own_group = ::getpgrp();
    bool added = false;
    for (const ProcessEntry& child : listed) {
        if (child.group == own_group || children.owned.count(child.pid) != 0) continue;
        added = children.unowned.insert(child.pid).second || added;
    }
    return added;
}

// The reaper's thread: reaps the unowned children as they end, waiting on a process descriptor for
// each of at most MAX_WATCHED of them and looking at the others every SWEEP_INTERVAL, until the
// reaper goes. For a while after a supervisor's loss it also looks for new orphans that often.
void run_reaper(int wake) {
    ChildTable& children = table();
    std::map<pid_t, int> pidfds;
    for (;;) {
        std::vector<pollfd> waits{{wake, POLLIN, 0}};
        bool unwatched = false;
        bool adopting = false;
        {
            std::unique_lock lock(children.mutex);
            if (children.reaper_stopping) break;
            adopting = std::chrono::steady_clock::now() < children.adopt_until;
            if (adopting) {
                lock.unlock();
                const std::vector<ProcessEntry> listed = own_children();
                lock.lock();
                adopt_locked(children, listed);
            }
            for (auto it = children.unowned.begin(); it != children.unowned.end();) {
                reap_unowned_locked(children, *it++);
            }
            for (auto it = pidfds.begin(); it != pidfds.end();) {
                if (children.unowned.count(it->first) != 0) {
                    ++it;
                    continue;
                }
                ::close(it->second);
                it = pidfds.erase(it);
            }
            for (const pid_t pid : children.unowned) {
                auto found = pidfds.find(pid);
                if (found == pidfds.end() && pidfds.size() < ChildReaper::MAX_WATCHED) {
                    // Opened under the lock, while the pid is certainly still an unreaped child.
                    const int fd = open_pidfd(pid);
                    if (fd >= 0) found = pidfds.emplace(pid, fd).first;
                }
                if (found == pidfds.end()) {
                    unwatched = true;
                    continue;
                }
                waits.push_back({found->second, POLLIN, 0});
            }
        }
        const int timeout = unwatched || adopting ? static_cast<int>(ChildReaper::SWEEP_INTERVAL.count()) : -1;
        const int ready = ::poll(waits.data(), waits.size(), timeout);
        if (ready < 0 && errno != EINTR) break;
        if (waits.front().revents != 0) {
            std::uint64_t count = 0;
            (void)!::read(wake, &count, sizeof count);
        }
    }
    for (const auto& [pid, fd] : pidfds) ::close(fd);
}

}  // namespace

Status become_child_subreaper() {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return fail(os_error_text(errno));
    g_subreaper.store(true);
    return {};
}

std::optional<pid_t> start_owned_child(ChildKind kind, const std::function<pid_t()>& start) {
    ChildTable& children = table();
    std::lock_guard lock(children.mutex);
    if (kind == ChildKind::Supervised && children.starts_refused) return std::nullopt;
    const pid_t pid = start();
    if (pid > 0) children.owned[pid] = kind;
    return pid;
}

tl::expected<ChildLook, int> look_at_owned_child(pid_t pid, bool collect) {
    ChildLook look;
    const auto wait_once = [&] {
        int checked;
        do {
            look.info = siginfo_t{};
            checked = ::waitid(P_PID, static_cast<id_t>(pid), &look.info, WEXITED | WNOHANG | (collect ? 0 : WNOWAIT));
        } while (checked < 0 && errno == EINTR);
        // A child traced by this process also reports its tracing stops: only an end counts.
        const int code = look.info.si_code;
        look.ended =
            checked == 0 && look.info.si_pid != 0 && (code == CLD_EXITED || code == CLD_KILLED || code == CLD_DUMPED);
        return checked == 0;
    };
    if (!collect) {
        if (!wait_once()) return tl::unexpected(errno);
        return look;
    }
    ChildTable& children = table();
    std::lock_guard lock(children.mutex);
    if (!wait_once()) return tl::unexpected(errno);
    if (look.ended) children.owned.erase(pid);
    return look;
}

void give_up_owned_child(pid_t pid) {
    ChildTable& children = table();
    std::lock_guard lock(children.mutex);
    // Reaped already when it is no longer owned: its pid is nobody's any more.
    if (children.owned.erase(pid) == 0) return;
    children.unowned.insert(pid);
    wake_reaper_locked(children);
}

void adopt_children_now() {
    if (!g_subreaper.load()) return;
    const std::vector<ProcessEntry> listed = own_children();
    ChildTable& children = table();
    std::lock_guard lock(children.mutex);
    adopt_locked(children, listed);
    children.adopt_until = std::chrono::steady_clock::now() + ADOPTION_WINDOW;
    wake_reaper_locked(children);
}

void reap_adopted_children() {
    if (!g_subreaper.load()) return;
    // Nothing has ended, nothing to reap: the common case costs one system call, a look that waits
    // for no child.
    if (children_now() != ChildrenNow::SomeEnded) return;
    const pid_t own_group = ::getpgrp();
    ChildTable& children = table();
    for (const ProcessEntry& child : own_children()) {
        if (child.state != 'Z') continue;
        // Reaped only when it is an ended child of ours that nobody else waits for.
        std::lock_guard lock(children.mutex);
        if (children.owned.count(child.pid) != 0) continue;
        if (child.group == own_group && children.unowned.count(child.pid) == 0) continue;
        children.unowned.insert(child.pid);
        reap_unowned_locked(children, child.pid);
    }
}

std::optional<Parentage> parentage_of(pid_t pid) {
    const auto entry = read_entry(pid);
    if (!entry) return std::nullopt;
    return Parentage{entry->parent, entry->group, entry->started};
}

void tell_supervisor_to_end(pid_t pid) {
    ::kill(pid, supervisor::end_signal());
    ::kill(pid, SIGCONT);
}

void stop_every_child(LaterStarts later) {
    ChildTable& children = table();
    std::lock_guard lock(children.mutex);
    if (later == LaterStarts::Refused) children.starts_refused = true;
    for (const auto& [pid, kind] : children.owned) {
        if (kind == ChildKind::Supervised) tell_supervisor_to_end(pid);
    }
}

void allow_child_starts() {
    ChildTable& children = table();
    std::lock_guard lock(children.mutex);
    children.starts_refused = false;
}

bool child_starts_refused() {
    ChildTable& children = table();
    std::lock_guard lock(children.mutex);
    return children.starts_refused;
}

ChildReaper::ChildReaper() {
    ChildTable& children = table();
    // A fresh start of the program has no children: one system call tells.
    if (children_now() != ChildrenNow::None) {
        const std::vector<ProcessEntry> listed = own_children();
        std::lock_guard lock(children.mutex);
        for (const ProcessEntry& child : listed) {
            if (children.owned.count(child.pid) == 0) children.unowned.insert(child.pid);
        }
        for (auto it = children.unowned.begin(); it != children.unowned.end();) {
            reap_unowned_locked(children, *it++);
        }
    }
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Without a descriptor to wake it or a thread of its own, the unowned children are left to
    // `reap_adopted_children`.
    if (wake_ < 0) return;
    {
        std::lock_guard lock(children.mutex);
        if (children.reaper_wake >= 0) {
            // Another reaper serves the process already.
            ::close(std::exchange(wake_, -1));
            return;
        }
        children.reaper_wake = wake_;
        children.reaper_stopping = false;
    }
    const int wake = wake_;
    const auto started = threads_.start([wake] { run_reaper(wake); },
                                        [wake] {
                                            const std::uint64_t one = 1;
                                            (void)!::write(wake, &one, sizeof one);
                                        });
    if (!started) {
        std::lock_guard lock(children.mutex);
        children.reaper_wake = -1;
    }
}

ChildReaper::~ChildReaper() {
    if (wake_ < 0) return;
    ChildTable& children = table();
    {
        std::lock_guard lock(children.mutex);
        children.reaper_stopping = true;
        if (children.reaper_wake == wake_) children.reaper_wake = -1;
    }
    threads_.join_all();
    ::close(wake_);
}

std::size_t ChildReaper::unowned_count() {
    ChildTable& children = table();
    std::lock_guard lock(children.mutex);
    return children.unowned.size();
}

}  // namespace zelk
