// Running a setup-like child to its end under a time limit: the install scripts, the sign-in and
// the MCP commands of the agent programs. These children may open a browser or start helpers that
// inherit their output pipes, so two things are bounded here: the child's own run (a time-out kills
// it with what it started) and the reading of its output after it has exited (a helper that the
// child's reach leaves running and that keeps a pipe open cannot hold the caller, or the setup
// guard, beyond a short drain time).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "child/child_process.h"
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
};

enum class WatchEnd {
    // The child ended by itself: `status` tells how.
    Exited,
    // It ran past its run limit and was stopped.
    TimedOut,
    // Its supervisor was killed from outside: how the program ended is not known (`error` says what
    // happened).
    Lost,
    // The application ends, and the child was stopped with every other.
    Ending,
    // The watch itself failed (`error`: the operating system's error text).
    Failed,
};

struct WatchOutcome {
    WatchEnd end = WatchEnd::Failed;
    ExitStatus status;  // for Exited
    std::string error;  // for Lost, Ending and Failed
};

// Reads every pipe on a thread of its own (8 KiB at a time) into its sink while the child runs;
// polls the child until it exits or the run limit passes; then ends the child if it still runs
// (with everything it started, as far as its reach goes) and reaps it; then gives the readers the
// drain time to reach the end of their pipes and joins them. Every pipe is closed when this
// returns, no thread is left running and nothing of the child outlives it but what its reach
// leaves. Blocks.
WatchOutcome watch_command(ChildProcess& child, std::vector<std::pair<UniqueFd, ChunkSink>> pipes,
                           const WatchLimits& limits);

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
