#include "base/descendants.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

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
    if (std::sscanf(close + 1, " %c %d %d", &entry.state, &entry.parent, &entry.group) != 3) return std::nullopt;
    return entry;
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
        if (entry.parent != self || entry.state != 'Z' || entry.group == own_group) continue;
        // Reaped only when it is an ended child of ours that nobody else waits for.
        std::lock_guard lock(owned_mutex());
        if (owned_children().count(entry.pid) != 0) continue;
        int status = 0;
        while (::waitpid(entry.pid, &status, WNOHANG) < 0 && errno == EINTR) {}
    }
}

}  // namespace zelk
