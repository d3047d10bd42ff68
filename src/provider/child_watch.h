// Running a setup-like child to its end under a time limit: the install scripts, the sign-in and
// the MCP commands of the agent programs. These children may open a browser or start helpers that
// inherit their output pipes, so two things are bounded here: the child's own run (a time-out kills
// its whole process group) and the reading of its output after it has exited (a helper that keeps
// a pipe open cannot hold the caller, or the setup guard, beyond a short drain time).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/descendants.h"
#include "base/process.h"
#include "base/result.h"

namespace zelk {

// Takes one chunk of a pipe's bytes; answers false to stop reading that pipe (it is closed then).
using ChunkSink = std::function<bool(std::string_view chunk)>;

struct WatchLimits {
    // How long the child may run.
    std::chrono::milliseconds run_limit{std::chrono::seconds(300)};
    // How often the child is checked while it runs.
    std::chrono::milliseconds poll{150};
    // How long the readers may go on after the child has ended or was killed.
    std::chrono::milliseconds drain{std::chrono::seconds(2)};
    // What of the child's descendants ends with it: GroupAndPipes for a sign-in, whose program
    // opens the user's browser, which is the user's to close.
    DescendantReach reach = DescendantReach::Everything;
};

enum class WatchEnd { Exited, TimedOut, Failed };

struct WatchOutcome {
    WatchEnd end = WatchEnd::Failed;
    ExitStatus status;  // for Exited
    std::string error;  // for Failed: the operating system's error text
};

// The process operations the watcher needs, so that a child started through a pseudo-terminal
// is watched like any other.
struct WatchedProcess {
    // The child, which leads its own process group.
    pid_t pid = 0;
    // Checks without blocking; the status once the child has exited.
    std::function<Result<std::optional<ExitStatus>>()> try_wait;
    // Ends the child, unless it has exited, and everything it started (`end_process_tree` with
    // `descendants`, waiting at most `limit` for them), then reaps the child.
    std::function<void(DescendantTracker& descendants, std::chrono::milliseconds limit)> end_and_reap;
};

// Reads every pipe on a thread of its own (8 KiB at a time) into its sink while the child runs;
// polls the child until it exits or the run limit passes, noting what it starts; then ends the
// child if it still runs, and in any case everything it started, and reaps it; then gives the
// readers the drain time to reach the end of their pipes and joins them. Every pipe is closed when
// this returns, no thread is left running and nothing of the child outlives it. Blocks.
WatchOutcome watch_child(const WatchedProcess& process, std::vector<std::pair<UniqueFd, ChunkSink>> pipes,
                         const WatchLimits& limits);

// The watcher's view of a spawned child, which must lead its own process group.
WatchedProcess watched(ChildProcess& child);

// Splits a stream into lines: a line ends at a line feed, which is removed with a carriage return
// just before it; the rest at the end is a last line. A line longer than `max_line_bytes` keeps its
// first bytes (cut at a character boundary) and the rest up to its line feed is dropped. The
// handler answers false to stop. Not synchronised.
class LineSplitter {
public:
    using Handler = std::function<bool(std::string line)>;
    LineSplitter(Handler handler, std::size_t max_line_bytes = 64 * 1024)
        : handler_(std::move(handler)), max_(max_line_bytes) {}
    // Feeds bytes; false once the handler has asked to stop.
    bool feed(std::string_view chunk);
    // Hands over the unfinished last line, if any.
    bool finish();

private:
    bool emit();

    Handler handler_;
    std::size_t max_;
    std::string line_;
    bool overflow_ = false;
    bool stopped_ = false;
};

// Decodes bytes as UTF-8 with every invalid sequence replaced by U+FFFD. Thread-safe.
std::string utf8_lossy(std::string_view bytes);

// ASCII letters lowered, everything else as it is. Thread-safe.
std::string ascii_lower(std::string_view text);

}  // namespace zelk
