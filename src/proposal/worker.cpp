#include "proposal/worker.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>
#include <thread>

#include "agent/command.h"
#include "agent/discovery.h"
#include "base/one_shot.h"
#include "base/owned_threads.h"
#include "base/os_error.h"
#include "proposal/output.h"

namespace zelk {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Ends the program with everything it started and then collects its exit, in that order.
void stop_and_reap(ProposalChild& handle) { (void)handle.stop_and_reap(); }

// Keeps the program registered with the state, so that `ProposalState::stop_all` reaches it, for
// exactly as long as the object lives.
class RegisteredChild {
public:
    RegisteredChild(ProposalState& state, std::filesystem::path path, std::shared_ptr<ProposalChild> handle)
        : state_(state), path_(std::move(path)) {
        state_.add_child(path_, std::move(handle));
    }
    ~RegisteredChild() { (void)state_.take_child(path_); }
    RegisteredChild(const RegisteredChild&) = delete;
    RegisteredChild& operator=(const RegisteredChild&) = delete;

private:
    ProposalState& state_;
    std::filesystem::path path_;
};

enum class ProgramEnd { Succeeded, Failed };

// Polls the running program until it ends, the deadline passes or the application shuts down.
// Only a program that exited by itself with code 0 succeeded.
ProgramEnd wait_for_program(const ProposalContext& context, ProposalChild& handle, SteadyClock::time_point deadline) {
    while (true) {
        if (context.state->stopping()) {
            stop_and_reap(handle);
            return ProgramEnd::Failed;
        }
        auto ended = handle.try_wait();
        if (!ended) {
            stop_and_reap(handle);
            return ProgramEnd::Failed;
        }
        if (*ended) return (*ended)->success() ? ProgramEnd::Succeeded : ProgramEnd::Failed;
        if (SteadyClock::now() >= deadline) {
            stop_and_reap(handle);
            return ProgramEnd::Failed;
        }
        std::this_thread::sleep_for(context.limits.poll_interval);
    }
}

// Runs the program and answers the checked answer, or none when the job fails.
std::optional<Json> run_agent_program(const ProposalContext& context, const ProposalRequest& request,
                                      const std::filesystem::path& path) {
    ProposalState& state = *context.state;
    if (state.stopping()) return std::nullopt;
    const auto program = context.find_program(request.provider);
    if (!program) return std::nullopt;
    if (!path.has_parent_path()) return std::nullopt;

    AgentCommand command = new_agent_command(*program);
    command.args = proposal_arguments(request.provider);
    command.working_dir = path.parent_path();
    command.stdin_mode = StdioMode::Pipe;
    command.stdout_mode = StdioMode::Pipe;
    command.stderr_mode = StdioMode::Null;
    command.new_process_group = true;
    auto spawned = spawn_process(command.to_spawn_options());
    if (!spawned) return std::nullopt;
    UniqueFd input = spawned->take_stdin();
    UniqueFd output = spawned->take_stdout();
    auto handle = std::make_shared<ProposalChild>(std::move(*spawned));
    if (!input || !output) {
        input.reset();
        output.reset();
        stop_and_reap(*handle);
        return std::nullopt;
    }
    // Rung once nobody waits for the prompt writer and the output reader any more: both end then,
    // and are joined before the job ends.
    const UniqueFd stop_helpers(::eventfd(0, EFD_CLOEXEC));
    if (!stop_helpers) {
        input.reset();
        output.reset();
        stop_and_reap(*handle);
        return std::nullopt;
    }
    const RegisteredChild registered(state, path, handle);

    const auto deadline = SteadyClock::now() + context.limits.run_time;
    // Past this nobody waits for the writer or the reader any more; they give up then, so a pipe
    // held open by a process that escaped the group cannot keep their threads for ever.
    const auto give_up = deadline + context.limits.output_window;
    auto prompt_report = std::make_shared<OneShotChannel<Status>>();
    auto output_report = std::make_shared<OneShotChannel<Result<std::string>>>();
    const int wake_fd = stop_helpers.get();
    const auto wake = [wake_fd] {
        const std::uint64_t one = 1;
        if (::write(wake_fd, &one, sizeof one) < 0) {
            // The counter cannot overflow with a few ones; nothing else can fail here.
        }
    };
    // Declared after the descriptor it is woken by, so it is joined (on every way out of this
    // function) while that descriptor is still open.
    OwnedThreads helpers;
    auto writer = std::make_shared<std::pair<UniqueFd, OneShotSender<Status>>>(std::move(input),
                                                                               OneShotSender<Status>(prompt_report));
    auto reader = std::make_shared<std::pair<UniqueFd, OneShotSender<Result<std::string>>>>(
        std::move(output), OneShotSender<Result<std::string>>(output_report));
    auto started = helpers.start(
        [writer, prompt = build_proposal_prompt(request), give_up, wake_fd] {
            writer->second.send(write_proposal_prompt(std::move(writer->first), prompt, give_up, wake_fd));
        },
        wake);
    if (started) {
        started = helpers.start(
            [reader, max_bytes = context.limits.output_bytes + 1, give_up, wake_fd] {
                reader->second.send(read_proposal_output(std::move(reader->first), max_bytes, give_up, wake_fd));
            },
            wake);
    }
    writer.reset();
    reader.reset();
    if (!started) {
        // Without both helpers the exchange cannot happen; stopping the program ends the other.
        stop_and_reap(*handle);
        return std::nullopt;
    }

    // Once the program's end is seen, whatever it left running has ended with it: in its group or
    // in a session of its own, a leftover that held the output pipe would otherwise keep the reader
    // from the end of the stream and fail an answer that is complete.
    const ProgramEnd end = wait_for_program(context, *handle, deadline);

    const auto output_deadline = SteadyClock::now() + context.limits.output_window;
    const auto prompt_result = prompt_report->receive_until(output_deadline);
    const bool prompt_ok = prompt_result && prompt_result->has_value();
    auto answer = output_report->receive_until(output_deadline);
    // Reported or not, the writer and the reader end now.
    helpers.join_all();

    // The program's exit is collected.
    stop_and_reap(*handle);

    if (!answer || !answer->has_value() || end != ProgramEnd::Succeeded || !prompt_ok) return std::nullopt;
    const std::string& bytes = **answer;
    if (bytes.size() > context.limits.output_bytes) return std::nullopt;
    auto value = parse_proposal_answer(request.provider, bytes);
    if (!value || !check_proposal_output(*value, request)) return std::nullopt;
    return value;
}

}  // namespace

AgentProgramFinder installed_agent_programs() {
    // A proposal job records no error text: one whose program cannot be found or started fails alike.
    return [](Provider provider) { return find_agent_cli(provider).value_or(std::nullopt); };
}

std::vector<std::string> proposal_arguments(Provider provider) {
    if (provider == Provider::Claude) return {CLAUDE_PROPOSAL_ARGS.begin(), CLAUDE_PROPOSAL_ARGS.end()};
    return {CODEX_PROPOSAL_ARGS.begin(), CODEX_PROPOSAL_ARGS.end()};
}

Status write_proposal_prompt(UniqueFd input, std::string_view prompt, SteadyClock::time_point deadline, int wake_fd) {
    // A program that has gone makes the write raise SIGPIPE; blocked here, it stays pending on
    // this thread and the write fails with EPIPE instead of ending the process.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);

    const int fd = input.get();
    // Non-blocking, so that the deadline holds even when nobody reads.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    Status result;
    std::size_t done = 0;
    while (done < prompt.size()) {
        const ssize_t n = ::write(fd, prompt.data() + done, prompt.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) {
            result = fail(os_error_text(errno));
            break;
        }
        const auto now = SteadyClock::now();
        if (now >= deadline) {
            result = fail("timed_out");
            break;
        }
        const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        // A negative wake descriptor is skipped by poll.
        pollfd entries[2] = {{fd, POLLOUT, 0}, {wake_fd, POLLIN, 0}};
        ::poll(entries, 2, static_cast<int>(std::min<long long>(remaining, INT_MAX)));
        if (entries[1].revents != 0) {
            result = fail("stopped");
            break;
        }
    }
    input.reset();

    // Takes a SIGPIPE of a failed write off this thread before the old mask returns.
    const timespec no_wait{};
    while (::sigtimedwait(&pipe_signal, nullptr, &no_wait) == SIGPIPE) {}
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return result;
}

Result<std::string> read_proposal_output(UniqueFd output, std::size_t max_bytes, SteadyClock::time_point deadline,
                                         int wake_fd) {
    return read_all_with_deadline(output.get(), deadline, max_bytes, wake_fd);
}

void run_course_proposal(ProposalContext context, ProposalRecord record, std::filesystem::path path) {
    std::optional<Json> preview;
    try {
        preview = run_agent_program(context, record.request, path);
    } catch (const std::exception&) {
        // Whatever went wrong, the job must still end with a final status.
        preview.reset();
    }
    record.status = std::string(preview ? PROPOSAL_COMPLETED : PROPOSAL_FAILED);
    record.preview = std::move(preview);
    if (!write_proposal_job(path, record)) {
        std::fputs("[course-proposal] Could not persist terminal status\n", stderr);
    }
}

}  // namespace zelk
