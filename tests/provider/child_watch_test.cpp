#include "provider/child_watch.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "child/spawn.h"

namespace zelk {
namespace {

// The address space this process has mapped, in bytes; 0 when it cannot be read.
std::size_t mapped_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmSize:", 0) == 0) return std::stoul(line.substr(7)) * 1024;
    }
    return 0;
}

// Watches a child with two pipes where the address space has room for one reader's stack only,
// and exits 0 when the watch failed with a text and left the child collected.
[[noreturn]] void watch_with_room_for_one_reader() {
    SpawnOptions options;
    options.program = "/bin/sleep";
    options.args = {"300"};
    options.stdout_mode = StdioMode::Pipe;
    options.stderr_mode = StdioMode::Pipe;
    options.new_process_group = true;
    auto child = spawn_result_or_error(spawn_process(options));
    if (!child) std::_Exit(3);
    std::vector<std::pair<UniqueFd, ChunkSink>> pipes;
    pipes.emplace_back(child->take_stdout(), [](std::string_view) { return true; });
    pipes.emplace_back(child->take_stderr(), [](std::string_view) { return true; });
    const std::size_t stack = std::size_t{8} << 20;
    const rlim_t room = mapped_bytes() + stack + stack / 2;
    const rlimit limit{room, room};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(4);
    const WatchOutcome outcome = watch_command(*child, std::move(pipes), WatchLimits{});
    std::_Exit(outcome.end == WatchEnd::Failed && !outcome.error.empty() && child->exit_status() ? 0 : 5);
}

// A reader that cannot be started (here the address space has no room for the second reader's
// stack) leaves no thread unjoined, which would end the process: the child is stopped, the reader
// that did start is joined, and the watch fails with the system's text.
TEST(WatchChild, a_reader_that_cannot_start_stops_the_child_and_joins_the_others) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves far more address space than a limit on it leaves room for";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "AddressSanitizer reserves far more address space than a limit on it leaves room for";
#endif
#endif
    EXPECT_EXIT(watch_with_room_for_one_reader(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zelk
