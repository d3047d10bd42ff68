// How long the agent waits for an answer from its loopback upload endpoint while another local
// process floods that endpoint with connections that carry no token. The flood (a child process,
// tests/upload/connection_flood.h) holds FLOOD connections, each silent or with one byte of a
// request head, and opens a new one for each the server closes; this process's descriptor limit is
// lowered to 1,024, as a desktop session gives it. Agents (a few threads, each a fresh connection
// per request, as an agent program opens one when its kept connection is gone) send a ping and time
// the whole exchange, from the connect to the last byte of the answer; a request not answered
// within 30 s counts as lost.
//
// The reference is a bare loopback HTTP server written here, with no project code, in a process of
// its own with the same descriptor limit: one thread,
// epoll, every connection accepted and served as soon as its request is whole, a connection that
// has not sent a whole request within REFERENCE_HEAD_LIMIT closed, and, as any server that expects
// its client to speak first may do, TCP_DEFER_ACCEPT on its listening socket. Each side has a flood
// of its own, started at the beginning and kept to the end, so both face it in the same state; the
// sides take turns in PAIRS pairs of REQUESTS requests each, which side goes first alternating.
//
//     endpoint_flood_bench [FLOOD] [REQUESTS] [PAIRS] [silent|one-byte]
//
// Prints each pair's p50, p99 and losses of both sides, the same over all requests, and last the
// per-pair ratio of the p99s (ours / reference):
//   endpoint_flood: ours X ms, reference Y ms, ratio M (min A, max B, N pairs)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pairs.h"
#include "base/json.h"
#include "base/owned_threads.h"
#include "upload/connection_flood.h"
#include "upload/loopback_endpoint.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto REQUEST_LIMIT = 30s;
constexpr auto REFERENCE_HEAD_LIMIT = 10s;
constexpr int AGENTS = 16;
constexpr auto AGENT_PERIOD = 100ms;
const std::string TOKEN(64, 'b');
constexpr const char* PING = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

int connect_to(std::uint16_t port, Clock::time_point deadline) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    pollfd writable{fd, POLLOUT, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    int error = 0;
    socklen_t length = sizeof error;
    if (left <= 0 || ::poll(&writable, 1, static_cast<int>(left)) != 1 ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One agent request on a fresh connection: the seconds from the connect to the whole answer, or a
// negative number when it was not answered with the ping's result within REQUEST_LIMIT.
double agent_request(std::uint16_t port) {
    const auto start = Clock::now();
    const auto deadline = start + REQUEST_LIMIT;
    const int fd = connect_to(port, deadline);
    if (fd < 0) return -1;
    const std::string body = PING;
    const std::string request =
        "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: Bearer " + TOKEN +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        ::close(fd);
        return -1;
    }
    std::string answer;
    for (;;) {
        const auto header_end = answer.find("\r\n\r\n");
        if (header_end != std::string::npos) {
            const auto length_at = answer.find("Content-Length: ");
            if (length_at != std::string::npos && length_at < header_end) {
                const std::size_t length = std::strtoul(answer.c_str() + length_at + 16, nullptr, 10);
                if (answer.size() >= header_end + 4 + length) break;
            }
        }
        pollfd readable{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        char buffer[4096];
        ssize_t n = 0;
        if (left <= 0 || ::poll(&readable, 1, static_cast<int>(left)) != 1 ||
            (n = ::recv(fd, buffer, sizeof buffer, 0)) <= 0) {
            ::close(fd);
            return -1;
        }
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const std::chrono::duration<double> took = Clock::now() - start;
    const bool pong = answer.rfind("HTTP/1.1 200", 0) == 0 && answer.find(R"("result":{})") != std::string::npos;
    return pong ? took.count() : -1;
}

// The reference: a bare HTTP server on 127.0.0.1 in a process of its own, with the same descriptor
// limit as this one (see the top of this file). Made before any thread of this process, and ended
// by its pid.
class BareServer {
public:
    BareServer() {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            serve_until_killed(ready[1]);
        }
        ::close(ready[1]);
        std::uint16_t port = 0;
        pollfd readable{ready[0], POLLIN, 0};
        if (pid_ > 0 && ::poll(&readable, 1, 10'000) == 1 && ::read(ready[0], &port, sizeof port) == sizeof port) {
            port_ = port;
        }
        ::close(ready[0]);
    }
    ~BareServer() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {}
    }
    BareServer(const BareServer&) = delete;
    BareServer& operator=(const BareServer&) = delete;

    std::uint16_t port() const { return port_; }

private:
    struct Client {
        Clock::time_point accepted;
        std::string received;
    };

    [[noreturn]] void serve_until_killed(int ready) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        const int deferral = static_cast<int>(REFERENCE_HEAD_LIMIT.count());
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::setsockopt(listener_, IPPROTO_TCP, TCP_DEFER_ACCEPT, &deferral, sizeof deferral) != 0 ||
            ::listen(listener_, SOMAXCONN) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ::_exit(1);
        }
        const std::uint16_t port = ntohs(address.sin_port);
        if (::write(ready, &port, sizeof port) != sizeof port) ::_exit(1);
        ::close(ready);
        poller_ = ::epoll_create1(EPOLL_CLOEXEC);
        watch(listener_);
        run();
    }

    void watch(int fd) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        ::epoll_ctl(poller_, EPOLL_CTL_ADD, fd, &event);
    }

    void drop(int fd) {
        ::close(fd);
        clients_.erase(fd);
    }

    [[noreturn]] void run() {
        epoll_event ready[256];
        auto accept_again = Clock::now();
        bool accepting = true;
        for (;;) {
            const int n = ::epoll_wait(poller_, ready, 256, 100);
            const auto now = Clock::now();
            for (int i = 0; i < n; ++i) {
                const int fd = ready[i].data.fd;
                if (fd == listener_) {
                    for (;;) {
                        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                        if (client >= 0) {
                            clients_[client] = Client{now, {}};
                            watch(client);
                            continue;
                        }
                        if (errno == EMFILE || errno == ENFILE) {
                            // No descriptor free: the listener rests until the next look.
                            ::epoll_ctl(poller_, EPOLL_CTL_DEL, listener_, nullptr);
                            accepting = false;
                            accept_again = now + 100ms;
                        }
                        break;
                    }
                    continue;
                }
                serve(fd);
            }
            if (!accepting && now >= accept_again) {
                watch(listener_);
                accepting = true;
            }
            for (auto it = clients_.begin(); it != clients_.end();) {
                const auto [fd, client] = *it;
                ++it;
                if (now - client.accepted > REFERENCE_HEAD_LIMIT) drop(fd);
            }
        }
    }

    // Reads what has come; answers a whole request and closes the connection, or closes it when
    // its client has ended it.
    void serve(int fd) {
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            if (n < 0 && errno == EAGAIN) return;
            return drop(fd);
        }
        std::string& received = clients_[fd].received;
        received.append(buffer, static_cast<std::size_t>(n));
        const auto head_end = received.find("\r\n\r\n");
        if (head_end == std::string::npos) return;
        const auto length_at = received.find("Content-Length: ");
        const std::size_t length =
            length_at < head_end ? std::strtoul(received.c_str() + length_at + 16, nullptr, 10) : 0;
        if (received.size() < head_end + 4 + length) return;
        static const std::string answer_body = R"({"id":1,"jsonrpc":"2.0","result":{}})";
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                   std::to_string(answer_body.size()) + "\r\nConnection: close\r\n\r\n" + answer_body;
        (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        drop(fd);
    }

    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    // In the server's process.
    int listener_ = -1;
    int poller_ = -1;
    std::map<int, Client> clients_;
};

struct Figures {
    std::vector<double> seconds;
    std::size_t lost = 0;
};

// AGENTS agents, each sending a request every AGENT_PERIOD (or at once after a slower one), until
// `requests` have been sent.
Figures run_agents(std::uint16_t port, int requests) {
    Figures figures;
    std::mutex mutex;
    std::atomic<int> next{0};
    std::vector<std::thread> agents;
    for (int a = 0; a < AGENTS; ++a) {
        agents.emplace_back([&, a] {
            // The agents start spread over one period.
            auto due = Clock::now() + AGENT_PERIOD * a / AGENTS;
            while (next++ < requests) {
                std::this_thread::sleep_until(due);
                due = Clock::now() + AGENT_PERIOD;
                const double took = agent_request(port);
                std::lock_guard lock(mutex);
                if (took < 0) {
                    ++figures.lost;
                } else {
                    figures.seconds.push_back(took);
                }
            }
        });
    }
    for (auto& agent : agents) agent.join();
    return figures;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size()))) - 1;
    return values[std::min(at, values.size() - 1)];
}

std::string summary(const Figures& f) {
    char text[128];
    std::snprintf(text, sizeof text, "p50 %.1f ms, p99 %.1f ms, lost %zu of %zu", percentile(f.seconds, 0.5) * 1000,
                  percentile(f.seconds, 0.99) * 1000, f.lost, f.lost + f.seconds.size());
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    const long flood_size = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1100;
    const int requests = argc > 2 ? std::atoi(argv[2]) : 100;
    const int pairs = argc > 3 ? std::atoi(argv[3]) : 5;
    const std::string kind = argc > 4 ? argv[4] : "silent";
    if (flood_size < 0 || requests < 1 || pairs < 1 || (kind != "silent" && kind != "one-byte")) {
        std::fprintf(stderr, "usage: endpoint_flood_bench [FLOOD] [REQUESTS] [PAIRS] [silent|one-byte]\n");
        return 2;
    }
    const auto sends = kind == "silent" ? zelk::test::FloodSends::Nothing : zelk::test::FloodSends::OneByte;

    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::min<rlim_t>(1024, files.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &files);

    // The reference's process first, while this process has no other thread.
    BareServer bare;
    if (bare.port() == 0) {
        std::fprintf(stderr, "the reference server did not start\n");
        return 1;
    }
    auto opened = zelk::open_upload_endpoint();
    if (!opened) {
        std::fprintf(stderr, "the endpoint did not open: %s\n", opened.error().c_str());
        return 1;
    }
    zelk::OwnedThreads threads;
    auto served = zelk::serve_upload_mcp(
        opened->endpoint, TOKEN,
        [](const zelk::Arguments&) {
            return zelk::Json{{"complete", true}};
        },
        threads);
    if (!served) return 1;
    const auto port = static_cast<std::uint16_t>(std::stoi(opened->address.substr(opened->address.find(':') + 1)));

    int exit_code = 1;
    {
        const auto count = static_cast<std::size_t>(flood_size);
        // A flood for each side, from a process of its own, kept for the whole run.
        zelk::test::ConnectionFlood our_flood(port, count, sends);
        zelk::test::ConnectionFlood bare_flood(bare.port(), count, sends);
        our_flood.wait_until_open(count, 20s);
        bare_flood.wait_until_open(count, 20s);
        std::printf("flood: %ld %s connections to each side (%zu and %zu open), descriptor limit %ld, %d agents\n",
                    flood_size, kind.c_str(), our_flood.open(), bare_flood.open(), static_cast<long>(files.rlim_cur),
                    AGENTS);
        std::fflush(stdout);
        // Unmeasured: the first connections of each side.
        (void)run_agents(port, AGENTS);
        (void)run_agents(bare.port(), AGENTS);
        Figures all_ours, all_bare;
        std::vector<double> our_p99s, bare_p99s, ratios;
        for (int pair = 0; pair < pairs; ++pair) {
            Figures ours, reference;
            if (pair % 2 == 0) {
                ours = run_agents(port, requests);
                reference = run_agents(bare.port(), requests);
            } else {
                reference = run_agents(bare.port(), requests);
                ours = run_agents(port, requests);
            }
            std::printf("  pair %d: ours %s; reference %s\n", pair + 1, summary(ours).c_str(),
                        summary(reference).c_str());
            std::fflush(stdout);
            for (auto [side, all] : {std::pair{&ours, &all_ours}, std::pair{&reference, &all_bare}}) {
                all->seconds.insert(all->seconds.end(), side->seconds.begin(), side->seconds.end());
                all->lost += side->lost;
            }
            const double our_p99 = percentile(ours.seconds, 0.99) * 1000;
            const double bare_p99 = percentile(reference.seconds, 0.99) * 1000;
            our_p99s.push_back(our_p99);
            bare_p99s.push_back(bare_p99);
            ratios.push_back(our_p99 / bare_p99);
        }
        std::printf("all: ours %s; reference %s\n", summary(all_ours).c_str(), summary(all_bare).c_str());
        std::printf("flood reopened: ours %zu, reference %zu\n", our_flood.reopened(), bare_flood.reopened());
        zelk::bench::print_last_line("endpoint_flood p99", our_p99s, bare_p99s, ratios, "ms", 1);
        exit_code = 0;
    }
    zelk::stop_upload_endpoint(*opened->endpoint);
    opened->endpoint.reset();
    threads.join_all();
    return exit_code;
}
