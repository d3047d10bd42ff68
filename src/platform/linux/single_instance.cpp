#include "platform/linux/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "base/ascii.h"
#include "base/owned_threads.h"
#include "base/descriptors.h"
#include "base/os_error.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view DEEP_LINK_SCHEME = "zelkvaskor:";
// The one byte by which the running instance confirms that it took a launch over.
constexpr char ACK = 'K';
// How long a departing listener tries for the claim lock before it leaves its socket file
// behind; a later launch recovers a stale socket anyway.
constexpr std::chrono::milliseconds DEPARTURE_LOCK_WAIT{1'000};
constexpr std::chrono::milliseconds RETRY_PAUSE{10};
// Launches served at the same time. Each has its own read limit, so a silent peer cannot make
// the launches behind it wait past their hand-over limit; more peers than this at once are
// hung up on.
constexpr std::size_t MAX_CONCURRENT_PEERS = 16;

void put_u32(std::string& out, std::uint32_t value) {
    out.push_back(static_cast<char>((value >> 24) & 0xff));
    out.push_back(static_cast<char>((value >> 16) & 0xff));
    out.push_back(static_cast<char>((value >> 8) & 0xff));
    out.push_back(static_cast<char>(value & 0xff));
}

std::uint32_t get_u32(std::string_view bytes) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[0])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[3]));
}

int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

enum class WaitOutcome { Ready, TimedOut, Woken, Failed };

// Waits until `fd` is ready for `events`, the deadline passes, or `wake_fd` (when given) becomes
// readable because the listener is being stopped.
WaitOutcome wait_for(int fd, short events, Clock::time_point deadline, int wake_fd = -1) {
    for (;;) {
        pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
        const int count = ::poll(fds, wake_fd >= 0 ? 2 : 1, remaining_ms(deadline));
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return WaitOutcome::Failed;
        }
        if (wake_fd >= 0 && fds[1].revents != 0) {
            return WaitOutcome::Woken;
        }
        if (fds[0].revents != 0) {
            return WaitOutcome::Ready;
        }
        if (Clock::now() >= deadline) {
            return WaitOutcome::TimedOut;
        }
    }
}

// Reads exactly `size` bytes from a non-blocking socket before the deadline.
bool read_exact(int fd, char* out, std::size_t size, Clock::time_point deadline, int wake_fd) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::recv(fd, out + done, size - done, 0);
        if (got > 0) {
            done += static_cast<std::size_t>(got);
            continue;
        }
        if (got == 0) {
            return false;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return false;
        }
        if (wait_for(fd, POLLIN, deadline, wake_fd) != WaitOutcome::Ready) {
            return false;
        }
    }
    return true;
}

bool write_all(int fd, std::string_view bytes, Clock::time_point deadline) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent > 0) {
            done += static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            return false;
        }
        if (wait_for(fd, POLLOUT, deadline) != WaitOutcome::Ready) {
            return false;
        }
    }
    return true;
}

Result<sockaddr_un> socket_address(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof(address.sun_path)) {
        return fail("The single-instance socket path is too long: " + text);
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

// The claim lock beside the socket. It is held only while a launch decides between handing over
// and listening, so two launches at the same moment cannot both take a stale socket for their
// own.
class ClaimLock {
public:
    static Result<ClaimLock> take(const fs::path& path, Clock::time_point deadline) {
        UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd) {
            return fail("Cannot open the single-instance lock " + path.string() + ": " + os_error_text(errno));
        }
        for (;;) {
            if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
                return ClaimLock(std::move(fd));
            }
            if (errno != EWOULDBLOCK && errno != EINTR) {
                return fail("Cannot lock " + path.string() + ": " + os_error_text(errno));
            }
            if (Clock::now() >= deadline) {
                return fail("Another launch of the application did not finish starting in time");
            }
            std::this_thread::sleep_for(RETRY_PAUSE);
        }
    }

    void release() { fd_.reset(); }

private:
    explicit ClaimLock(UniqueFd fd) : fd_(std::move(fd)) {}
    // Closing the descriptor releases the lock.
    UniqueFd fd_;
};

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// The launch message.

std::string encode_launch_message(const std::vector<std::string>& args, const std::string& cwd) {
    std::string body;
    put_u32(body, static_cast<std::uint32_t>(args.size()));
    for (const std::string& arg : args) {
        put_u32(body, static_cast<std::uint32_t>(arg.size()));
        body += arg;
    }
    put_u32(body, static_cast<std::uint32_t>(cwd.size()));
    body += cwd;
    std::string message;
    put_u32(message, static_cast<std::uint32_t>(body.size()));
    return message + body;
}

Result<LaunchMessage> decode_launch_body(std::string_view body) {
    std::size_t pos = 0;
    auto read_text = [&](std::string& out) -> bool {
        if (body.size() - pos < 4) {
            return false;
        }
        const std::uint32_t length = get_u32(body.substr(pos, 4));
        pos += 4;
        if (body.size() - pos < length) {
            return false;
        }
        out.assign(body.substr(pos, length));
        pos += length;
        return true;
    };
    if (body.size() < 4) {
        return fail("truncated launch message");
    }
    const std::uint32_t count = get_u32(body.substr(0, 4));
    pos = 4;
    // Every argument takes at least its 4-byte length, which bounds the count before any
    // memory is reserved for it.
    if (count > (body.size() - pos) / 4) {
        return fail("truncated launch message");
    }
    LaunchMessage message;
    message.args.resize(count);
    for (std::string& arg : message.args) {
        if (!read_text(arg)) {
            return fail("truncated launch message");
        }
    }
    if (!read_text(message.cwd)) {
        return fail("truncated launch message");
    }
    if (pos != body.size()) {
        return fail("trailing bytes after the launch message");
    }
    return message;
}

FittedLaunch fit_launch_message(const std::vector<std::string>& args, const std::string& cwd,
                                std::size_t max_body_bytes) {
    // The argument count and the folder's length take 4 bytes each, every argument 4 more than its
    // text.
    const std::string folder = 8 + cwd.size() <= max_body_bytes ? cwd : std::string();
    std::size_t size = 8 + folder.size();
    FittedLaunch fitted;
    std::vector<std::string> kept;
    for (const std::string& arg : args) {
        if (size + 4 + arg.size() <= max_body_bytes) {
            size += 4 + arg.size();
            kept.push_back(arg);
        } else {
            fitted.left_out.push_back(arg);
        }
    }
    fitted.message = encode_launch_message(kept, folder);
    return fitted;
}

std::string left_out_text(const std::vector<std::string>& left_out, std::size_t max_body_bytes) {
    const std::string limit = std::to_string(max_body_bytes / 1024) + " KiB";
    if (!deep_link_urls(left_out).empty()) {
        return "The link is too long to hand to the running instance (the limit is " + limit +
               "); it was not opened, and the running instance was brought to the front without it";
    }
    return "An argument is too long to hand to the running instance (the limit is " + limit +
           "); the running instance was brought to the front without it";
}

// ---------------------------------------------------------------------------------------------
// The running instance's listener.

struct SingleInstance::Impl {
    fs::path socket_path;
    fs::path lock_path;
    struct stat socket_identity {};
    UniqueFd listen_fd;
    UniqueFd wake_read;
    UniqueFd wake_write;
    SecondInstanceCallback callback;
    SingleInstanceOptions options;
    // Launches reach the callback one at a time, as they did when peers were served in turn.
    std::mutex callback_mutex;
    // One thread per peer being served (those that have ended are joined as the next one starts),
    // and the accept loop's thread. Last, so that they are joined before anything they use goes;
    // the listener joins them when it goes, the accept loop first, so that no peer starts after.
    OwnedThreads peers;
    OwnedThreads acceptor;

    void accept_loop();
    void serve(UniqueFd connection);
    // Makes the accept loop end, and a peer still being read give up: the pipe stays readable.
    void wake() const;
};

void SingleInstance::Impl::serve(UniqueFd connection) {
    // The socket's folder already keeps other users out; the peer's credentials are checked as
    // well, so a socket reached some other way still takes launches from this user only.
    ucred peer{};
    socklen_t peer_size = sizeof(peer);
    if (::getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &peer, &peer_size) != 0 || peer.uid != ::geteuid()) {
        return;
    }
    const auto deadline = Clock::now() + options.read_timeout;
    char header[4];
    if (!read_exact(connection.get(), header, sizeof(header), deadline, wake_read.get())) {
        return;
    }
    const std::uint32_t length = get_u32(std::string_view(header, sizeof(header)));
    if (length > options.max_message_bytes) {
        return;
    }
    std::string body(length, '\0');
    if (!read_exact(connection.get(), body.data(), body.size(), deadline, wake_read.get())) {
        return;
    }
    auto message = decode_launch_body(body);
    if (!message) {
        return;
    }
    // Confirming and handing over happen under one lock, so launches reach the callback in the
    // order they were confirmed.
    std::lock_guard lock(callback_mutex);
    // The launch is taken over only once its confirmation went out: a launch that did not get it
    // may not count on this instance, and must not find its links handled here as well.
    if (!write_all(connection.get(), std::string_view(&ACK, 1), Clock::now() + options.read_timeout)) {
        return;
    }
    // The later launch may end as soon as it has the confirmation; the callback runs after that.
    connection.reset();
    try {
        callback(std::move(message->args), std::move(message->cwd));
    } catch (...) {
        // A failing handler must not end the listener; the launch is simply lost.
    }
}

void SingleInstance::Impl::wake() const {
    const char byte = 1;
    (void)!::write(wake_write.get(), &byte, 1);
}

void SingleInstance::Impl::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{listen_fd.get(), POLLIN, 0}, {wake_read.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (fds[1].revents != 0) {
            return;
        }
        if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) {
            return;
        }
        if ((fds[0].revents & POLLIN) == 0) {
            continue;
        }
        UniqueFd connection(::accept4(listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!connection) {
            // Out of descriptors and the like: pause rather than spin on a socket that stays
            // readable.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            continue;
        }
        if (peers.running() >= MAX_CONCURRENT_PEERS) {
            continue;  // the connection closes unanswered
        }
        auto peer = std::make_shared<UniqueFd>(std::move(connection));
        // Without a thread the connection closes unanswered too.
        (void)peers.start([this, peer] { serve(std::move(*peer)); }, [this] { wake(); });
    }
}

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SingleInstance::~SingleInstance() {
    if (!impl_) {
        return;
    }
    // The wake pipe stays readable, so the accept loop ends and peers still being read give up at
    // once; a callback under way is waited for.
    impl_->acceptor.join_all();
    impl_->peers.join_all();
    impl_->listen_fd.reset();
    // The socket file is removed only while it is still the one this listener bound: a newer
    // instance may already have replaced it.
    auto lock = ClaimLock::take(impl_->lock_path, Clock::now() + DEPARTURE_LOCK_WAIT);
    struct stat now {};
    if (lock && ::lstat(impl_->socket_path.c_str(), &now) == 0 && same_file(now, impl_->socket_identity)) {
        ::unlink(impl_->socket_path.c_str());
    }
}

const fs::path& SingleInstance::socket_path() const { return impl_->socket_path; }

// ---------------------------------------------------------------------------------------------
// Claiming.

namespace {

enum class Probe { Listening, Absent };

// Connects to the socket when somebody listens there. A socket file nobody answers on is stale
// (its instance ended without removing it) and is removed here; the caller holds the claim lock.
Result<std::pair<Probe, UniqueFd>> probe_socket(const fs::path& path, const sockaddr_un& address,
                                                Clock::time_point deadline) {
    for (;;) {
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd) {
            return fail("Cannot create a socket: " + os_error_text(errno));
        }
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
            return std::make_pair(Probe::Listening, std::move(fd));
        }
        const int error = errno;
        if (error == ENOENT) {
            return std::make_pair(Probe::Absent, UniqueFd());
        }
        if (error == ECONNREFUSED) {
            struct stat info {};
            if (::lstat(path.c_str(), &info) != 0) {
                return std::make_pair(Probe::Absent, UniqueFd());
            }
            if (!S_ISSOCK(info.st_mode)) {
                return fail(path.string() + " is in the way of the single-instance socket (it is not a socket)");
            }
            if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
                return fail("Cannot remove the stale socket " + path.string() + ": " + os_error_text(errno));
            }
            return std::make_pair(Probe::Absent, UniqueFd());
        }
        // A full backlog: the running instance is busy with other launches.
        if ((error == EAGAIN || error == EINTR) && Clock::now() < deadline) {
            std::this_thread::sleep_for(RETRY_PAUSE);
            continue;
        }
        return fail("Cannot reach the running instance at " + path.string() + ": " + os_error_text(error));
    }
}

Status hand_over(UniqueFd connection, const std::string& message, Clock::time_point deadline) {
    if (!write_all(connection.get(), message, deadline)) {
        return fail("The running instance did not take this launch over");
    }
    // Once the whole message went out the running instance may still take it over after this
    // launch stopped waiting; starting a second instance then could handle the same links twice.
    // So the launch ends here whether or not the confirmation comes in time.
    char answer = 0;
    (void)read_exact(connection.get(), &answer, 1, deadline, -1);
    return {};
}

Result<std::unique_ptr<SingleInstance>> listen_on(const fs::path& socket_path, const fs::path& lock_path,
                                                  const sockaddr_un& address, SecondInstanceCallback callback,
                                                  const SingleInstanceOptions& options) {
    auto impl = std::make_unique<SingleInstance::Impl>();
    impl->socket_path = socket_path;
    impl->lock_path = lock_path;
    impl->callback = std::move(callback);
    impl->options = options;
    impl->listen_fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!impl->listen_fd) {
        return fail("Cannot create a socket: " + os_error_text(errno));
    }
    if (::bind(impl->listen_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        return fail("Cannot create the single-instance socket " + socket_path.string() + ": " + os_error_text(errno));
    }
    if (::chmod(socket_path.c_str(), 0600) != 0 || ::lstat(socket_path.c_str(), &impl->socket_identity) != 0 ||
        ::listen(impl->listen_fd.get(), 16) != 0) {
        const int error = errno;
        ::unlink(socket_path.c_str());
        return fail("Cannot listen on " + socket_path.string() + ": " + os_error_text(error));
    }
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) {
        const int error = errno;
        ::unlink(socket_path.c_str());
        return fail("Cannot create a pipe: " + os_error_text(error));
    }
    impl->wake_read.reset(wake[0]);
    impl->wake_write.reset(wake[1]);
    SingleInstance::Impl* raw = impl.get();
    const auto started = impl->acceptor.start([raw] { raw->accept_loop(); }, [raw] { raw->wake(); });
    if (!started) {
        ::unlink(socket_path.c_str());
        return fail("Cannot start the single-instance listener: " + started.error());
    }
    return std::make_unique<SingleInstance>(std::move(impl));
}

}  // namespace

Result<InstanceClaim> claim_single_instance(std::string_view identifier, const std::vector<std::string>& args,
                                            const std::string& cwd, SecondInstanceCallback on_second_instance,
                                            const SingleInstanceOptions& options) {
    fs::path dir = options.socket_dir;
    if (dir.empty()) {
        auto resolved = single_instance_dir(identifier);
        if (!resolved) {
            return fail(resolved.error());
        }
        dir = *resolved;
    }
    const fs::path socket_path = dir / (std::string(identifier) + ".sock");
    const fs::path lock_path = dir / (std::string(identifier) + ".lock");
    auto address = socket_address(socket_path);
    if (!address) {
        return fail(address.error());
    }

    const auto deadline = Clock::now() + options.answer_timeout;
    auto lock = ClaimLock::take(lock_path, deadline);
    if (!lock) {
        return fail(lock.error());
    }
    auto probe = probe_socket(socket_path, *address, deadline);
    if (!probe) {
        return fail(probe.error());
    }
    if (probe->first == Probe::Listening) {
        // The lock is no longer needed: the running instance stays put while it reads.
        lock->release();
        // What does not fit is left out rather than starting a second instance: any web page can
        // make a link of any length.
        FittedLaunch fitted = fit_launch_message(args, cwd, options.max_message_bytes);
        ZELK_TRY(hand_over(std::move(probe->second), fitted.message, deadline));
        return InstanceClaim{InstanceRole::Secondary, nullptr, std::move(fitted.left_out)};
    }
    auto listener = listen_on(socket_path, lock_path, *address, std::move(on_second_instance), options);
    if (!listener) {
        return fail(listener.error());
    }
    return InstanceClaim{InstanceRole::Primary, std::move(*listener), {}};
}

// ---------------------------------------------------------------------------------------------
// The socket's folder.

namespace {

bool private_folder_of_ours(const struct stat& info) {
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

}  // namespace

Result<fs::path> single_instance_dir(std::string_view identifier) {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
        struct stat info {};
        if (::stat(runtime, &info) == 0 && private_folder_of_ours(info)) {
            return fs::path(runtime);
        }
    }
    std::error_code error;
    const fs::path temp = fs::temp_directory_path(error);
    if (error) {
        return fail("No temporary folder for the single-instance socket: " + error.message());
    }
    const fs::path dir = temp / (std::string(identifier) + "-" + std::to_string(::geteuid()));
    if (::mkdir(dir.c_str(), 0700) == 0) {
        // The umask may have taken bits away; the folder must be exactly 0700.
        if (::chmod(dir.c_str(), 0700) != 0) {
            return fail("Cannot set up " + dir.string() + ": " + os_error_text(errno));
        }
    } else if (errno != EEXIST) {
        return fail("Cannot create " + dir.string() + ": " + os_error_text(errno));
    }
    // A folder that was already there may have been planted by someone else: it is used only when
    // it is a real folder (not a link), ours, and closed to everybody else.
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0) {
        return fail("Cannot inspect " + dir.string() + ": " + os_error_text(errno));
    }
    if (S_ISLNK(info.st_mode) || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
        (info.st_mode & 07777) != 0700) {
        return fail("The single-instance folder " + dir.string() +
                    " is not safe to use: it must be a folder of this user with mode 0700");
    }
    return dir;
}

std::vector<std::string> deep_link_urls(const std::vector<std::string>& args) {
    std::vector<std::string> urls;
    for (const std::string& arg : args) {
        if (arg.size() >= DEEP_LINK_SCHEME.size() &&
            ascii_lowercase(std::string_view(arg).substr(0, DEEP_LINK_SCHEME.size())) == DEEP_LINK_SCHEME) {
            urls.push_back(arg);
        }
    }
    return urls;
}

}  // namespace zelk
