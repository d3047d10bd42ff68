#include "base/descendants.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "base/os_error.h"

namespace zelk {

namespace {

std::atomic<bool> g_subreaper{false};

// Guards the registry, and makes a start and its registration one step for the reaper.
std::mutex& owned_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::set<pid_t>& owned_children() {
    static auto* children = new std::set<pid_t>();
    return *children;
}

struct ProcessEntry {
    pid_t pid = 0;
    char state = '?';
    pid_t parent = 0;
    pid_t group = 0;
    unsigned long long start = 0;  // clock ticks after boot: with the pid, one process for good
};

std::optional<ProcessEntry> read_entry(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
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
    const char* cursor = close + 1;
    // state ppid pgrp session, then 15 fields up to the start time (field 22 of the line).
    if (std::sscanf(cursor, " %c %d %d", &entry.state, &entry.parent, &entry.group) != 3) return std::nullopt;
    int field = 0;
    for (const char* p = cursor; *p != '\0'; ++p) {
        if (*p == ' ' && ++field == 20) {
            entry.start = std::strtoull(p + 1, nullptr, 10);
            return entry;
        }
    }
    return std::nullopt;
}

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

using Members = std::map<pid_t, unsigned long long>;

bool is_member(const Members& members, const ProcessEntry& entry) {
    const auto found = members.find(entry.pid);
    return found != members.end() && found->second == entry.start;
}

// Adds every descendant of a member that `admit` (when given) lets in, answering whether any was new.
bool add_descendants(Members& members, const std::vector<ProcessEntry>& table,
                     const std::function<bool(const ProcessEntry&)>& admit = nullptr) {
    bool added = false;
    bool grew = true;
    while (grew) {
        grew = false;
        for (const ProcessEntry& entry : table) {
            if (is_member(members, entry)) continue;
            const auto parent = members.find(entry.parent);
            if (parent == members.end()) continue;
            // A process is younger than its parent; an older one holds a recycled parent pid.
            if (entry.start < parent->second) continue;
            if (admit && !admit(entry)) continue;
            members[entry.pid] = entry.start;
            grew = added = true;
        }
    }
    return added;
}

bool holds_pipe(pid_t pid, const std::vector<unsigned long>& inodes) {
    if (inodes.empty()) return false;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return false;
    bool found = false;
    while (const dirent* item = ::readdir(dir)) {
        if (item->d_name[0] == '.') continue;
        char target[64];
        const ssize_t length = ::readlinkat(::dirfd(dir), item->d_name, target, sizeof target - 1);
        if (length <= 0) continue;
        target[length] = '\0';
        unsigned long inode = 0;
        if (std::sscanf(target, "pipe:[%lu]", &inode) == 1 &&
            std::find(inodes.begin(), inodes.end(), inode) != inodes.end()) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

bool is_owned(pid_t pid) { return owned_children().count(pid) != 0; }

// Reaps `pid` when it is an ended child of ours that nobody else waits for.
void reap_if_unowned(pid_t pid) {
    std::lock_guard lock(owned_mutex());
    if (is_owned(pid)) return;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) < 0 && errno == EINTR) {}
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
    const pid_t self = ::getpid();
    const pid_t own_group = ::getpgrp();
    for (const ProcessEntry& entry : process_table()) {
        if (entry.parent == self && entry.state == 'Z' && entry.group != own_group) reap_if_unowned(entry.pid);
    }
}

DescendantTracker::DescendantTracker(pid_t root, const std::vector<int>& pipe_fds, DescendantReach reach)
    : root_(root), reach_(reach) {
    if (auto entry = read_entry(root)) root_start_ = entry->start;
    for (const int fd : pipe_fds) {
        struct stat info {};
        if (fd >= 0 && ::fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode)) {
            pipe_inodes_.push_back(static_cast<unsigned long>(info.st_ino));
        }
    }
}

void DescendantTracker::note() {
    const auto now = std::chrono::steady_clock::now();
    if (last_note_ != std::chrono::steady_clock::time_point{} && now - last_note_ < std::chrono::seconds(1)) return;
    last_note_ = now;
    if (root_ <= 0 || reach_ != DescendantReach::Everything) return;
    const std::vector<ProcessEntry> table = process_table();
    Members members = noted_;
    members[root_] = root_start_;
    add_descendants(members, table);
    members.erase(root_);
    // Only what still runs is kept: an ended process needs no end.
    noted_.clear();
    for (const ProcessEntry& entry : table) {
        if (is_member(members, entry)) noted_[entry.pid] = entry.start;
    }
}

void DescendantTracker::end_all(std::chrono::milliseconds limit) {
    if (root_ <= 0) return;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const pid_t self = ::getpid();
    const pid_t own_group = ::getpgrp();

    Members members = noted_;
    members[root_] = root_start_;
    // The members of the root's group and the holders of its pipes among this process's children:
    // descendants whose parent has died. Nothing of ours that we started ourselves is among them.
    const auto adopt = [&](const std::vector<ProcessEntry>& table) {
        bool added = false;
        for (const ProcessEntry& entry : table) {
            if (entry.parent != self || entry.pid == root_ || is_member(members, entry)) continue;
            if (entry.group == own_group || entry.start < root_start_) continue;
            {
                std::lock_guard lock(owned_mutex());
                if (is_owned(entry.pid)) continue;
            }
            if (entry.group == root_ || holds_pipe(entry.pid, pipe_inodes_)) {
                members[entry.pid] = entry.start;
                added = true;
            }
        }
        return added;
    };

    // What a narrower reach lets in: the group's members and the holders of the pipes.
    std::function<bool(const ProcessEntry&)> admit;
    if (reach_ == DescendantReach::GroupAndPipes) {
        admit = [this](const ProcessEntry& entry) {
            return entry.group == root_ || holds_pipe(entry.pid, pipe_inodes_);
        };
    }

    // Stop every member, then look again for what joined in the meantime, until nothing new comes:
    // a stopped process starts nothing, so the set is complete once it no longer grows.
    std::set<pid_t> stopped;
    std::vector<ProcessEntry> table = process_table();
    for (int round = 0; round < 50; ++round) {
        const bool adopted = adopt(table);
        const bool descended = add_descendants(members, table, admit);
        bool signalled = false;
        for (const ProcessEntry& entry : table) {
            if (entry.pid == root_ || !is_member(members, entry) || stopped.count(entry.pid)) continue;
            ::kill(entry.pid, SIGSTOP);
            stopped.insert(entry.pid);
            signalled = true;
        }
        if (round > 0 && !adopted && !descended && !signalled) break;
        table = process_table();
    }

    for (const ProcessEntry& entry : table) {
        if (entry.pid == root_ || !is_member(members, entry) || entry.state == 'Z') continue;
        ::kill(entry.pid, SIGKILL);
    }

    // The killed ones end as children of this process (their parents are killed too); reap them.
    while (true) {
        bool left = false;
        for (const ProcessEntry& entry : process_table()) {
            if (entry.pid == root_ || !is_member(members, entry)) continue;
            if (entry.parent == self && entry.state == 'Z') {
                reap_if_unowned(entry.pid);
            } else if (entry.state != 'Z' || entry.parent != root_) {
                left = true;
            }
            // An ended child of the root is the root's to reap, or this process's once the root's
            // owner has reaped the root: waiting for it here would only wait out the limit.
        }
        if (!left || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    noted_.clear();
}

namespace {

// Holds the leader and its group still, so that nothing of them starts more while the rest ends.
void freeze(pid_t leader, bool own_group) {
    if (own_group) ::kill(-leader, SIGSTOP);
    ::kill(leader, SIGSTOP);
}

}  // namespace

void end_process_tree(ChildProcess& child, DescendantTracker& descendants, std::chrono::milliseconds limit) {
    // Until its exit is collected the pid stays reserved even after the child has ended, so the
    // group id still names the child's own group.
    const bool unreaped = child.pid() > 0 && !child.exit_status();
    if (unreaped) freeze(child.pid(), child.leads_process_group());
    descendants.end_all(limit);
    if (unreaped) kill_process_group(child);
}

Result<ExitStatus> end_and_reap_process_tree(ChildProcess& child, DescendantTracker& descendants,
                                             std::chrono::milliseconds limit) {
    end_process_tree(child, descendants, limit);
    Result<ExitStatus> status = child.wait();
    // The members of its group that ended under the child are this process's to reap now.
    reap_adopted_children();
    return status;
}

void end_process_tree(ChildProcess& child, std::chrono::milliseconds limit) {
    // A reaped child's pid may name another process by now, whose descendants are not ours.
    if (child.pid() <= 0 || child.exit_status()) return;
    DescendantTracker descendants(child.pid(), {});
    end_process_tree(child, descendants, limit);
}

void end_process_tree(pid_t leader, DescendantTracker& descendants, std::chrono::milliseconds limit) {
    if (leader > 0) freeze(leader, true);
    descendants.end_all(limit);
    if (leader > 0) {
        ::kill(-leader, SIGKILL);
        ::kill(leader, SIGKILL);
    }
}

}  // namespace zelk
