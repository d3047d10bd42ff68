// A local process of its own that holds many connections to a loopback port without a token: the
// flood that any local user can aim at the upload endpoint. Used by the endpoint's tests and by
// its benchmark.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <new>
#include <thread>

namespace zelk::test {

// What each of the flood's connections sends once it is made.
enum class FloodSends {
    // Nothing at all: the connection is made and held.
    Nothing,
    // One byte of a request head, and then nothing.
    OneByte,
};

// Keeps `count` connections to 127.0.0.1:`port` open from a child process, and opens a new one for
// each that the server closes, as fast as it can. The child is forked, not started from a program
// file, and does nothing but system calls, so that the threads of this process cannot hold a lock
// it needs. It has descriptors of its own (its own limit, raised as far as the system lets it) and
// ends with this object (killed by its pid), or with this process.
class ConnectionFlood {
public:
    ConnectionFlood(std::uint16_t port, std::size_t count, FloodSends sends) {
        void* shared = ::mmap(nullptr, sizeof(Counters), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED) return;
        counters_ = new (shared) Counters();
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) run_child(parent, port, count, sends, *counters_);
    }
    ~ConnectionFlood() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
        }
        if (counters_ != nullptr) ::munmap(counters_, sizeof(Counters));
    }
    ConnectionFlood(const ConnectionFlood&) = delete;
    ConnectionFlood& operator=(const ConnectionFlood&) = delete;

    bool started() const { return pid_ > 0; }
    // The connections made and not yet closed by the server.
    std::size_t open() const { return counters_ ? counters_->open.load() : 0; }
    // How many connections the server closed and the flood opened again.
    std::size_t reopened() const { return counters_ ? counters_->reopened.load() : 0; }
    // How many connections could not be made (no descriptor free, or the connect failed).
    std::size_t lost() const { return counters_ ? counters_->lost.load() : 0; }

    // Waits until `count` connections are open at once, at most `limit`; whether they are.
    bool wait_until_open(std::size_t count, std::chrono::milliseconds limit) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (open() < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    // Waits until the server has closed `count` more connections than `since`, at most `limit`.
    void wait_for_reopened(std::size_t since, std::size_t count, std::chrono::milliseconds limit) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (reopened() < since + count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

private:
    struct Counters {
        std::atomic<std::size_t> open{0};
        std::atomic<std::size_t> reopened{0};
        std::atomic<std::size_t> lost{0};
    };
    static_assert(std::atomic<std::size_t>::is_always_lock_free);

    // A connection's descriptor and whether its connect is still under way, in the poller's data.
    static constexpr std::uint64_t CONNECTING = std::uint64_t{1} << 32;

    [[noreturn]] static void run_child(pid_t parent, std::uint16_t port, std::size_t count, FloodSends sends,
                                       Counters& counters) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(0);
        // Nothing of the test process stays open here (its listening sockets and connections
        // among them).
        ::close_range(3, ~0U, 0);
        rlimit files{};
        ::getrlimit(RLIMIT_NOFILE, &files);
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
        const int poller = ::epoll_create1(EPOLL_CLOEXEC);
        if (poller < 0) ::_exit(1);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

        const auto open_one = [&] {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                ++counters.lost;
                return;
            }
            const int made = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
            if (made != 0 && errno != EINPROGRESS) {
                ::close(fd);
                ++counters.lost;
                return;
            }
            epoll_event watch{};
            watch.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
            watch.data.u64 = static_cast<std::uint64_t>(fd) | CONNECTING;
            ::epoll_ctl(poller, EPOLL_CTL_ADD, fd, &watch);
        };
        const auto made = [&](int fd) {
            int error = 0;
            socklen_t length = sizeof error;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
            if (error != 0 || (sends == FloodSends::OneByte && ::send(fd, "P", 1, MSG_NOSIGNAL) != 1)) return false;
            epoll_event watch{};
            watch.events = EPOLLIN | EPOLLRDHUP;
            watch.data.u64 = static_cast<std::uint64_t>(fd);
            ::epoll_ctl(poller, EPOLL_CTL_MOD, fd, &watch);
            ++counters.open;
            return true;
        };

        for (std::size_t i = 0; i < count; ++i) open_one();
        epoll_event ready[256];
        for (;;) {
            const int n = ::epoll_wait(poller, ready, 256, 100);
            for (int i = 0; i < n; ++i) {
                const int fd = static_cast<int>(ready[i].data.u64 & 0xffffffffu);
                if ((ready[i].data.u64 & CONNECTING) != 0) {
                    if ((ready[i].events & EPOLLOUT) != 0 && made(fd)) continue;
                    // The connect failed: another takes its place.
                    ::close(fd);
                    ++counters.lost;
                    open_one();
                    continue;
                }
                // The server sends nothing before a request: any event is its close.
                char byte = 0;
                const ssize_t got = ::recv(fd, &byte, 1, MSG_DONTWAIT);
                if (got > 0) continue;
                if (got < 0 && errno == EAGAIN && (ready[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0) continue;
                ::close(fd);
                --counters.open;
                ++counters.reopened;
                open_one();
            }
        }
    }

    Counters* counters_ = nullptr;
    pid_t pid_ = -1;
};

}  // namespace zelk::test
