// The messages of the Codex app server as its connection sorts them: answers to the requests it
// waits for, notifications of its turn and requests for the user, one JSON line each, in any
// mix. For any output the reader ends (a line too long ends it too); every request it waited for
// gets exactly one outcome; every approval or question it passes on is one the page can answer,
// until the output ends; and what it writes back to the app server is one line of JSON per
// message.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/json.h"
#include "codex/connection.h"
#include "codex/interactions.h"

namespace {

constexpr std::uint64_t WAITING_REQUESTS = 3;

int memory_file(const char* name) {
    const int fd = ::memfd_create(name, MFD_CLOEXEC);
    if (fd < 0) std::abort();
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const int output = memory_file("codex-output");
    static const int input = memory_file("codex-input");
    if (::ftruncate(output, 0) != 0 || ::pwrite(output, data, size, 0) != static_cast<ssize_t>(size) ||
        ::lseek(output, 0, SEEK_SET) != 0 || ::ftruncate(input, 0) != 0 || ::lseek(input, 0, SEEK_SET) != 0) {
        std::abort();
    }

    auto environment = std::make_shared<zelk::CodexEnvironment>();
    environment->prefers_swedish = [size] { return size % 2 == 0; };
    std::shared_ptr<zelk::CodexConnection> connection;
    bool unknown_interaction = false;
    auto sink = [&connection, &unknown_interaction](std::uint64_t, zelk::CodexSessionEvent event) {
        std::string request_id;
        if (const auto* approval = std::get_if<zelk::CodexSessionEvent::Approval>(&event.value)) {
            request_id = approval->request_id;
        } else if (const auto* question = std::get_if<zelk::CodexSessionEvent::Question>(&event.value)) {
            request_id = question->request_id;
        } else {
            return;
        }
        std::lock_guard lock(connection->pending_interactions_mutex);
        if (connection->pending_interactions.count(request_id) == 0) unknown_interaction = true;
    };
    connection = std::make_shared<zelk::CodexConnection>(1, environment, sink, size % 5 == 0, std::nullopt);
    connection->stdin_fd.reset(::fcntl(input, F_DUPFD_CLOEXEC, 0));
    // The stderr collector has nothing to wait for.
    connection->stderr_tail->finished = true;
    // A turn of thread "thr_1": bound to turn "turn_1", still waiting for its id, or none.
    if (size % 3 != 0) {
        zelk::ActiveTurn turn;
        turn.thread_id = "thr_1";
        if (size % 3 == 1) turn.turn_id = "turn_1";
        turn.last_progress = environment->now();
        connection->active_turn = std::move(turn);
    }
    std::vector<std::shared_ptr<zelk::CodexRequestWaiter>> waiters;
    for (std::uint64_t id = 1; id <= WAITING_REQUESTS; ++id) {
        waiters.push_back(std::make_shared<zelk::CodexRequestWaiter>());
        connection->pending_requests[id] = waiters.back();
    }
    connection->next_request_id = WAITING_REQUESTS + 1;

    // Some outputs are read with a small cap on a line, so that a line too long ends the connection.
    const std::size_t cap = size % 7 == 0 ? 64 : zelk::CODEX_LINE_MAX_BYTES;
    zelk::CodexLineReader reader(zelk::UniqueFd(::fcntl(output, F_DUPFD_CLOEXEC, 0)), nullptr, cap);
    zelk::dispatch_codex_messages(*connection, reader);

    if (unknown_interaction) std::abort();
    for (const auto& waiter : waiters) {
        std::lock_guard lock(waiter->mutex);
        if (!waiter->outcome) std::abort();
    }
    {
        std::lock_guard lock(connection->pending_interactions_mutex);
        if (!connection->pending_interactions.empty()) std::abort();
    }
    // Every answer written back is one line of JSON.
    std::string written(static_cast<std::size_t>(::lseek(input, 0, SEEK_END)), '\0');
    if (::pread(input, written.data(), written.size(), 0) != static_cast<ssize_t>(written.size())) std::abort();
    std::size_t start = 0;
    while (start < written.size()) {
        const std::size_t end = written.find('\n', start);
        if (end == std::string::npos) std::abort();
        auto line = zelk::parse_json(std::string_view(written).substr(start, end - start));
        if (!line || !line->is_object() || !line->contains("id")) std::abort();
        start = end + 1;
    }
    connection->stdin_fd.reset();
    return 0;
}
