// What the window benchmarks share: starting a program with fresh data folders as the leader of
// its own process group, waiting for its "ready" line, measuring the memory of its process tree,
// ending it and waiting until every process it left behind is gone, and the figures printed.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pairs.h"

extern char** environ;

namespace zelk::bench {

using Steady = std::chrono::steady_clock;

// Makes this process the reaper of its descendants' orphans: the web and network processes a
// program started outlive it for a moment, and are then ours to wait for.
inline void become_subreaper() { (void)::prctl(PR_SET_CHILD_SUBREAPER, 1); }

// A started program: its pid (also its process group) and the read end of its standard output.
struct Started {
    pid_t pid = -1;
    int output = -1;
    Steady::time_point at{};
};

// Starts `program args...` with HOME and the XDG folders under `home` (emptied first), as the
// leader of a new process group, its standard output a pipe to us.
inline std::optional<Started> start_program(const std::string& program, const std::vector<std::string>& args,
                                            const std::filesystem::path& home) {
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home / "runtime");
    std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home / "runtime").c_str(), 1);
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    Started started;
    started.at = Steady::now();
    const int error = posix_spawn(&started.pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(pipe_fds[1]);
    if (error != 0) {
        ::close(pipe_fds[0]);
        return std::nullopt;
    }
    started.output = pipe_fds[0];
    return started;
}

// Waits up to `limit` for the program's first line; answers the moment it came when it began
// with "ready".
inline std::optional<Steady::time_point> wait_ready(const Started& started, std::chrono::seconds limit) {
    std::string output;
    const auto deadline = Steady::now() + limit;
    char buffer[256];
    while (output.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd entry{started.output, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(left)) <= 0) continue;
        const ssize_t n = ::read(started.output, buffer, sizeof buffer);
        if (n <= 0) return std::nullopt;
        output.append(buffer, static_cast<std::size_t>(n));
    }
    if (output.rfind("ready", 0) != 0) return std::nullopt;
    return Steady::now();
}

// The pid, parent pid and process group of every process now.
struct ProcessEntry {
    pid_t pid = 0;
    pid_t parent = 0;
    pid_t group = 0;
};

inline std::vector<ProcessEntry> all_processes() {
    std::vector<ProcessEntry> out;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // "pid (comm) state ppid pgrp ...": the name may hold spaces and parentheses.
        const std::size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        ProcessEntry process;
        process.pid = static_cast<pid_t>(std::stol(name));
        rest >> state >> process.parent >> process.group;
        out.push_back(process);
    }
    return out;
}

// The process and all its descendants.
inline std::vector<pid_t> process_tree(pid_t root) {
    const std::vector<ProcessEntry> processes = all_processes();
    std::vector<pid_t> tree{root};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        for (const ProcessEntry& process : processes) {
            if (process.parent == tree[i] && std::find(tree.begin(), tree.end(), process.pid) == tree.end()) {
                tree.push_back(process.pid);
            }
        }
    }
    return tree;
}

// What /proc/PID/smaps_rollup says of a process, in KiB: its proportional set size, and its private
// pages (which no other process shares, so they do not move with what else runs on the machine).
struct Memory {
    std::uint64_t pss = 0;
    std::uint64_t private_kib = 0;
};

inline Memory memory_of(pid_t pid) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    Memory memory;
    std::string key;
    std::string rest;
    while (rollup >> key) {
        std::uint64_t value = 0;
        if (key == "Pss:") {
            rollup >> memory.pss;
        } else if (key == "Private_Clean:" || key == "Private_Dirty:") {
            rollup >> value;
            memory.private_kib += value;
        }
        std::getline(rollup, rest);
    }
    return memory;
}

// The program's name of a process, for the per-process lines.
inline std::string process_name(pid_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// Ends the program's process group and waits until the program and every process it left behind
// is gone (reaped by us, as their subreaper): the next run starts on a quiet machine.
inline void end_and_wait(Started& started) {
    if (started.output >= 0) ::close(started.output);
    started.output = -1;
    if (started.pid <= 0) return;
    const auto group_alive = [&] { return ::kill(-started.pid, 0) == 0 || errno != ESRCH; };
    (void)::kill(-started.pid, SIGTERM);
    const auto kill_at = Steady::now() + std::chrono::seconds(10);
    bool killed = false;
    while (group_alive()) {
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {}
        if (!killed && Steady::now() > kill_at) {
            (void)::kill(-started.pid, SIGKILL);
            killed = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Orphans that left the group are ours too: wait until no child is left at all.
    const auto give_up_at = Steady::now() + std::chrono::seconds(10);
    while (true) {
        const pid_t reaped = ::waitpid(-1, nullptr, WNOHANG);
        if (reaped < 0 && errno == ECHILD) break;
        if (reaped > 0) continue;
        if (Steady::now() > give_up_at) {
            for (const ProcessEntry& process : all_processes()) {
                if (process.parent == ::getpid()) (void)::kill(process.pid, SIGKILL);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    started.pid = -1;
}

}  // namespace zelk::bench
