// The page benchmarks' handle on their reference, bench_bare_page (bare_page.cpp), which runs as a
// program of its own: started with pipes to its standard input and output, asked one command a line
// and answered one line, and ended by closing its input.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace bench_bare {

class BareProgram {
public:
    // Starts `program args...` and waits for its "ready" line.
    BareProgram(const std::string& program, const std::vector<std::string>& args) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return;
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        const int error = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
        if (error != 0) {
            pid_ = -1;
            return;
        }
        ready_ = read_line(std::chrono::seconds(90)) == "ready";
    }
    BareProgram(const BareProgram&) = delete;
    BareProgram& operator=(const BareProgram&) = delete;
    // Closes its input, which ends it, and waits for it (killing it when it lingers).
    ~BareProgram() {
        if (input_ >= 0) ::close(input_);
        if (pid_ > 0) {
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            int status = 0;
            while (::waitpid(pid_, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > give_up) {
                    ::kill(pid_, SIGKILL);
                    (void)::waitpid(pid_, &status, 0);
                    break;
                }
                ::usleep(10'000);
            }
        }
        if (output_ >= 0) ::close(output_);
    }

    bool ready() const { return ready_; }

    // Sends one command and answers its reply line; none when it did not come within `limit`.
    std::optional<std::string> ask(const std::string& command, std::chrono::seconds limit) {
        const std::string line = command + "\n";
        if (::write(input_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return std::nullopt;
        return read_line(limit);
    }

private:
    std::optional<std::string> read_line(std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            const std::size_t end = buffered_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffered_.substr(0, end);
                buffered_.erase(0, end + 1);
                return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count();
            if (left <= 0) return std::nullopt;
            pollfd entry{output_, POLLIN, 0};
            const int polled = ::poll(&entry, 1, static_cast<int>(left));
            if (polled < 0 && errno == EINTR) continue;
            if (polled <= 0) continue;
            char chunk[256];
            const ssize_t got = ::read(output_, chunk, sizeof chunk);
            if (got <= 0) return std::nullopt;
            buffered_.append(chunk, static_cast<std::size_t>(got));
        }
    }

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string buffered_;
    bool ready_ = false;
};

}  // namespace bench_bare
