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
#include "agent/context.h"
#include "codex/connection.h"
#include "codex/interactions.h"
#include "services/locale_prompts.h"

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
    // The confirmation texts are in the language of the page's choice, which the agent context
    // (without a desktop) follows.
    static const zelk::AgentContext agent;
    zelk::set_locale_override(size % 2 == 0 ? "sv" : "en");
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
        if (!connection->interaction_pending(request_id)) unknown_interaction = true;
    };
    zelk::CodexConnectionSetup setup;
    setup.serial = 1;
    setup.sink = sink;
    setup.profile_mode = size % 5 == 0;
    setup.input.reset(::fcntl(input, F_DUPFD_CLOEXEC, 0));
    setup.agent = &agent;
    connection = std::make_shared<zelk::CodexConnection>(environment, std::move(setup));
    // The stderr collector has nothing to wait for.
    connection->stderr_tail()->finish();
    // A turn of thread "thr_1": bound to turn "turn_1", still waiting for its id, or none.
    if (size % 3 != 0) {
        connection->serialized([&](const zelk::CodexConnection::Hold& hold) {
            if (!connection->claim_turn(hold, "thr_1")) std::abort();
            if (size % 3 == 1) connection->bind_turn(hold, "thr_1", "turn_1");
        });
    }
    // Requests 1 to WAITING_REQUESTS wait for their answers.
    std::vector<std::shared_ptr<zelk::CodexRequestWaiter>> waiters;
    for (std::uint64_t id = 1; id <= WAITING_REQUESTS; ++id) {
        auto waiter = connection->start_request("fuzz", nullptr);
        if (!waiter) std::abort();
        waiters.push_back(*waiter);
    }

    // Some outputs are read with a small cap on a line, so that a line too long ends the connection.
    const std::size_t cap = size % 7 == 0 ? 64 : zelk::CODEX_LINE_MAX_BYTES;
    zelk::CodexLineReader reader(zelk::UniqueFd(::fcntl(output, F_DUPFD_CLOEXEC, 0)), nullptr, cap);
    zelk::dispatch_codex_messages(*connection, reader);

    if (unknown_interaction) std::abort();
    for (const auto& waiter : waiters) {
        if (!waiter->outcome()) std::abort();
    }
    if (connection->has_interactions()) std::abort();
    // Every request and answer written is one line of JSON.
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
    return 0;
}
