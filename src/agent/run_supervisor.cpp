#include "agent/run_supervisor.h"

#include <signal.h>

#include <exception>
#include <thread>
#include <utility>

#include "agent/cli_run.h"
#include "agent/context.h"
#include "agent/run_events.h"
#include "base/clock.h"
#include "base/interrupt.h"

namespace zelk {

namespace {

// What the watch loop learned about the child.
struct WatchResult {
    std::optional<std::string> stop_text;
    std::optional<ExitStatus> exit;  // none when the exit was not seen
};

std::uint64_t run_age_millis(const RunControl& run) {
    const std::uint64_t now = now_millis();
    return now > run.started_at ? now - run.started_at : 0;
}

WatchResult watch_run_child(RunControl& run, CliRunDriver* driver, Language language,
                            const RunSupervisorOptions& options) {
    WatchResult result;
    // When the child was told to end, on the real monotonic clock: it bounds a wait for another
    // process.
    std::optional<std::chrono::steady_clock::time_point> stop_ordered;
    // The moment since which an approval has been pending, when one is.
    bool approval_pending = false;
    std::chrono::steady_clock::time_point pending_since{};
    const auto pause = [&] {
        if (options.pause) {
            options.pause(options.poll);
        } else {
            std::this_thread::sleep_for(options.poll);
        }
    };
    while (true) {
        if (driver == nullptr) {
            result.stop_text = std::string(RUN_PROCESS_STATUS_TEXT);
            return result;
        }
        const ChildResult<std::optional<ExitStatus>> status = driver->check_child(options.check_child);
        if (!status) {
            // How the program ended cannot be told: its supervisor was killed from outside (the look
            // has ended and reaped what was left of it), or the look itself failed (it is stopped
            // now). Either way the page is told that the status could not be read, whatever the run
            // was told before.
            if (status.error().trouble != ChildTrouble::SupervisorLost) driver->kill_and_reap_child();
            result.stop_text = std::string(RUN_PROCESS_STATUS_TEXT);
            return result;
        }
        if (status->has_value()) {
            result.exit = **status;
            // Marks the child as stopped; what it left running ended with it, under its supervisor.
            driver->kill_child();
            return result;
        }
        if (stop_ordered && std::chrono::steady_clock::now() - *stop_ordered >= CHILD_END_GRACE) {
            // Told to end, its supervisor did not: something stops it again and again, or it is
            // stuck. It is killed outright with the program's group, and that end is the run's.
            driver->kill_and_reap_child(std::chrono::milliseconds(0));
            result.exit = driver->child_exit();
            if (!result.exit && !result.stop_text) result.stop_text = std::string(RUN_PROCESS_STATUS_TEXT);
            return result;
        }
        if (!stop_ordered) {
            const bool pending = run.has_current_approval();
            const auto now = clock().steady_now();
            if (pending && !approval_pending) pending_since = now;
            approval_pending = pending;
            bool stop_now = false;
            if (approval_pending &&
                std::chrono::duration_cast<std::chrono::seconds>(now - pending_since) > options.approval_wait_limit) {
                result.stop_text = approval_wait_limit_text(language);
                stop_now = true;
            } else if (run_age_millis(run) >= options.run_time_limit_ms) {
                result.stop_text = run_time_limit_text(language);
                stop_now = true;
            }
            if (stop_now || run.cancelled.load()) {
                driver->kill_child();
                stop_ordered = std::chrono::steady_clock::now();
            }
        }
        pause();
    }
}

SupervisedOutcome decide_outcome(const WatchResult& watch, bool cancelled, Provider provider,
                                 const CliStreamOutcome& stream, const std::optional<std::string>& stderr_line) {
    using Kind = SupervisedOutcome::Kind;
    if (watch.stop_text) return {Kind::Error, watch.stop_text};
    const ExitStatus exit = watch.exit.value_or(ExitStatus{});
    if (exit.success()) {
        if (stream.error_text) return {Kind::Error, stream.error_text};
        if (!stream.completion_seen) return {Kind::Error, std::string(RUN_NO_COMPLETION_TEXT)};
        if (stream.final_text) return {Kind::Done, stream.final_text};
        return {Kind::Error, std::string(RUN_NO_ANSWER_TEXT)};
    }
    if (cancelled && exit.signal == SIGKILL) return {Kind::Cancelled, std::nullopt};
    // `codex exec` says why a turn failed in its own stream ("error", "turn.failed"); its standard
    // error is mostly log noise (warnings about MCP servers and the like), so the stream comes first.
    if (provider == Provider::Codex && stream.error_text) return {Kind::Error, stream.error_text};
    if (stderr_line) return {Kind::Error, stderr_line};
    if (stream.error_text) return {Kind::Error, stream.error_text};
    return {Kind::Error, std::string(RUN_UNEXPECTED_EXIT_TEXT)};
}

void emit_final_events(AgentContext& agent, const RunControl& run, const SupervisedOutcome& outcome) {
    const auto event = [&](AgentEventKind kind, std::optional<std::string> text) {
        LocalAgentEvent value;
        value.run_id = run.run_id;
        value.provider = run.provider;
        value.workspace_key = run.workspace_key;
        value.kind = kind;
        value.text = std::move(text);
        emit_agent_event(agent, run.window_label, std::move(value));
    };
    switch (outcome.kind) {
        case SupervisedOutcome::Kind::Done:
            event(AgentEventKind::Message, outcome.text);
            event(AgentEventKind::Done, std::nullopt);
            break;
        case SupervisedOutcome::Kind::Cancelled: event(AgentEventKind::Cancelled, std::nullopt); break;
        case SupervisedOutcome::Kind::Error: event(AgentEventKind::Error, outcome.text); break;
    }
}

// Starts a reader thread. A thread that cannot be started drops its inputs, which closes its
// pipe and its channel: the supervisor then stops waiting for it at once.
template <typename Body>
std::optional<std::thread> start_reader(Body body) {
    try {
        return std::thread(std::move(body));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A reader that delivered is about to end and is joined. One that did not is handed to the
// registry, which wakes and joins it when the application stops; meanwhile it sends nothing more.
void finish_reader(AgentContext& agent, std::optional<std::thread>& thread, bool delivered,
                   const std::shared_ptr<Interrupt>& interrupt) {
    if (!thread || !thread->joinable()) return;
    if (delivered) {
        thread->join();
    } else {
        agent.registry->adopt_thread(std::move(*thread), [interrupt] { interrupt->raise(); });
    }
}

}  // namespace

std::string_view supervised_outcome_name(SupervisedOutcome::Kind kind) {
    switch (kind) {
        case SupervisedOutcome::Kind::Cancelled: return "cancelled";
        case SupervisedOutcome::Kind::Done: return "done";
        case SupervisedOutcome::Kind::Error: return "error";
    }
    return "error";
}

std::string approval_wait_limit_text(Language language) {
    const std::string minutes = std::to_string(APPROVAL_WAIT_LIMIT_MINUTES);
    if (language == Language::Swedish) {
        return "Körningen avbröts: den väntade över " + minutes +
               " minuter på ett godkännande. Inget mer skrevs. Starta om när du är redo att svara.";
    }
    return "The run was stopped: it waited more than " + minutes +
           " minutes for an approval. Nothing more was written. Start again when you are ready to answer.";
}

std::string run_time_limit_text(Language language) {
    const std::string minutes = std::to_string(RUN_TIME_LIMIT_MINUTES);
    if (language == Language::Swedish) {
        return "Körningen avbröts efter " + minutes +
               " minuter utan att bli klar. Det som redan sparats finns kvar i Zelk — läs kvittona innan du "
               "fortsätter.";
    }
    return "The run was stopped after " + minutes +
           " minutes without finishing. What was already saved remains in Zelk — read the receipts before "
           "continuing.";
}

SupervisedOutcome supervise_run(AgentContext& agent, SupervisedRun input, const RunSupervisorOptions& options) {
    const std::shared_ptr<RunControl> run_handle = input.run;
    RunControl& run = *run_handle;
    CliRunDriver* const driver = run.driver_as<CliRunDriver>();

    // The readers start before the watch, so the child never stalls on a full pipe. Their waits for
    // output end when the registry wakes a reader that outlived its run.
    const auto output_live = std::make_shared<std::atomic<bool>>(true);
    const auto interrupt = std::make_shared<Interrupt>();
    input.stdout_input.output_live = output_live;
    if (!input.stdout_input.run) input.stdout_input.run = run_handle;
    if (input.stdout_input.stdout_reader) input.stdout_input.stdout_reader->set_interrupt(interrupt);
    const auto outcome_channel = std::make_shared<OneShotChannel<CliStreamOutcome>>();
    std::optional<std::thread> stdout_thread =
        start_reader([&agent, stream = std::move(input.stdout_input),
                      sender = OneShotSender<CliStreamOutcome>(outcome_channel)]() mutable {
            read_cli_stdout(agent, std::move(stream), std::move(sender));
        });
    std::shared_ptr<OneShotChannel<std::optional<std::string>>> stderr_channel;
    std::optional<std::thread> stderr_thread;
    if (input.stderr_fd) {
        stderr_channel = std::make_shared<OneShotChannel<std::optional<std::string>>>();
        stderr_thread = start_reader([fd = std::move(*input.stderr_fd), interrupt,
                                      sender = OneShotSender<std::optional<std::string>>(stderr_channel)]() mutable {
            read_stderr_tail(std::move(fd), std::move(sender), interrupt.get());
        });
    }

    // Watch the child until it is gone.
    const WatchResult watch = watch_run_child(run, driver, input.language, options);

    // Whatever happened, nothing the child started stays behind, wherever it went: a descendant in
    // a session of its own would otherwise live on, and with the output pipe in its hands keep the
    // readers waiting. Its supervisor has ended all of it by the time the child's exit is seen;
    // a child whose state could not be read is stopped here.
    if (driver != nullptr) driver->kill_child();

    // The readers' results, within one common deadline.
    const auto deadline = std::chrono::steady_clock::now() + options.reader_result_wait;
    std::optional<CliStreamOutcome> received = outcome_channel->receive_until(deadline);
    const bool stdout_delivered = received.has_value();
    CliStreamOutcome stream =
        received ? std::move(*received) : CliStreamOutcome{std::nullopt, std::string(RUN_NO_FINAL_RECEIPT_TEXT), false};
    std::optional<std::string> stderr_line;
    bool stderr_delivered = false;
    if (stderr_channel) {
        std::optional<std::optional<std::string>> line = stderr_channel->receive_until(deadline);
        stderr_delivered = stderr_channel->closed();
        if (line) stderr_line = std::move(*line);
    }
    // From here on a late stdout reader sends nothing, so nothing of it follows the final events.
    output_live->store(false);
    finish_reader(agent, stdout_thread, stdout_delivered || outcome_channel->closed(), interrupt);
    finish_reader(agent, stderr_thread, stderr_delivered, interrupt);

    // Exactly one outcome, from the exit, the readers and the reason of a stop.
    const SupervisedOutcome outcome = decide_outcome(watch, run.cancelled.load(), run.provider, stream, stderr_line);

    // Diagnostics, then the run leaves the active runs, and only then the final events: a page that
    // starts the next run as soon as it hears of the end is not refused as a run still in progress.
    append_diagnostics(agent, run.provider, run.workspace_key, supervised_outcome_name(outcome.kind), run.run_id,
                       run_age_millis(run));
    agent.registry->remove_run(run.run_id);
    emit_final_events(agent, run, outcome);
    return outcome;
}

}  // namespace zelk
