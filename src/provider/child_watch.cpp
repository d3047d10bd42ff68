#include "provider/child_watch.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "base/owned_threads.h"
#include "base/utf8.h"
#include "child/children.h"

namespace zelk {

namespace {

constexpr std::size_t READ_BUFFER_BYTES = 8 * 1024;
constexpr int READ_POLL_MS = 50;

using Clock = std::chrono::steady_clock;

// The readers' stop time as ticks of the monotonic clock; max while the child runs.
struct StopTime {
    std::atomic<Clock::rep> at{Clock::time_point::max().time_since_epoch().count()};
    bool passed() const { return Clock::now().time_since_epoch().count() >= at.load(); }
    void set(Clock::time_point when) { at.store(when.time_since_epoch().count()); }
};

// What the child wrote before it ended is in the pipe already; it is taken even when this thread
// only runs after the drain time (a busy machine), but only so much that a helper that keeps
// writing cannot hold the reader.
constexpr int FINAL_READS = 64;

void read_ready_rest(int fd, const ChunkSink& sink, char* buffer) {
    for (int i = 0; i < FINAL_READS; ++i) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 0) != 1) return;
        const ssize_t n = ::read(fd, buffer, READ_BUFFER_BYTES);
        if (n <= 0) return;
        if (!sink(std::string_view(buffer, static_cast<std::size_t>(n)))) return;
    }
}

void read_pipe(UniqueFd fd, const ChunkSink& sink, const StopTime& stop) {
    char buffer[READ_BUFFER_BYTES];
    while (true) {
        if (stop.passed()) {
            read_ready_rest(fd.get(), sink, buffer);
            return;
        }
        pollfd entry{fd.get(), POLLIN, 0};
        const int ready = ::poll(&entry, 1, READ_POLL_MS);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (ready == 0) continue;
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return;  // EIO from a terminal whose other side closed ends it too
        }
        if (n == 0) return;
        if (!sink(std::string_view(buffer, static_cast<std::size_t>(n)))) return;
    }
}

}  // namespace

WatchOutcome watch_command(ChildProcess& child, std::vector<std::pair<UniqueFd, ChunkSink>> pipes,
                           const WatchLimits& limits) {
    StopTime stop;
    // Declared after what the readers use, so that they are joined on every way out while it is
    // still there.
    OwnedThreads readers;
    WatchOutcome outcome;
    for (auto& pipe : pipes) {
        if (!pipe.first) continue;
        // Named plainly: clang 14 cannot capture a structured binding.
        ChunkSink& sink = pipe.second;
        auto fd = std::make_shared<UniqueFd>(std::move(pipe.first));
        auto started = readers.start([fd, &sink, &stop] { read_pipe(std::move(*fd), sink, stop); });
        if (!started) {
            // A child whose output nobody reads may stall on it: it is stopped, and the readers
            // that did start end at once.
            stop.set(Clock::now());
            (void)child.stop_and_reap();
            outcome.error = started.error();
            return outcome;
        }
    }

    const auto deadline = Clock::now() + limits.run_limit;
    while (true) {
        auto checked = child.try_wait();
        if (!checked) {
            // The child is not known to have ended; it is stopped below with the rest.
            outcome.end = checked.error().trouble == ChildTrouble::SupervisorLost ? WatchEnd::Lost : WatchEnd::Failed;
            outcome.error = checked.error().message;
            break;
        }
        if (*checked) {
            outcome.end = WatchEnd::Exited;
            outcome.status = **checked;
            break;
        }
        if (Clock::now() >= deadline) {
            outcome.end = WatchEnd::TimedOut;
            break;
        }
        if (child_starts_refused()) {
            // The application ends and has told the child to end with the others: it is stopped
            // below within the stop's bound, not waited for until the run limit.
            outcome.end = WatchEnd::Ending;
            outcome.error = "stopped: the application is ending";
            break;
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(limits.poll, deadline - Clock::now()));
    }
    // A helper the child started goes with it; one that held a pipe no longer keeps its reader
    // waiting.
    (void)child.stop_and_reap();
    stop.set(Clock::now() + limits.drain);
    readers.join_all();
    return outcome;
}

bool LineSplitter::feed(std::string_view chunk) {
    while (!stopped_ && !chunk.empty()) {
        const auto feed_at = chunk.find('\n');
        const std::string_view part = chunk.substr(0, feed_at);
        if (!overflow_) {
            const std::size_t room = max_ - std::min(max_, line_.size());
            if (part.size() > room) {
                line_.append(part.substr(0, room));
                line_.resize(utf8_prefix_bytes(line_, max_).size());
                overflow_ = true;
            } else {
                line_.append(part);
            }
        }
        if (feed_at == std::string_view::npos) break;
        chunk.remove_prefix(feed_at + 1);
        if (!emit()) stopped_ = true;
    }
    return !stopped_;
}

bool LineSplitter::finish() {
    if (stopped_) return false;
    if (line_.empty() && !overflow_) return true;
    return emit();
}

bool LineSplitter::emit() {
    std::string line = std::move(line_);
    line_.clear();
    if (!overflow_ && !line.empty() && line.back() == '\r') line.pop_back();
    overflow_ = false;
    return handler_(std::move(line));
}

std::string utf8_lossy(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) utf8_append(out, utf8_decode_next(bytes, pos));
    return out;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace zelk
