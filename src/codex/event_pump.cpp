/*
 * Turns the events of a Codex connection into what the page, the approval queue and the
 * diagnostics get to know about its run. A connection calls the sink made by codex_event_pump;
 * every call looks the run up afresh and visits the event by type. Progress texts are redacted and
 * sent on, approvals and questions go through the queue of the run's driver, and a finished turn
 * or an error ends in finish_run. Nothing is kept here between events: the run, its queue and its
 * cancelled flag belong to RunControl and its driver.
 */
#include "codex/event_pump.h"

#include "agent/redaction.h"
#include "codex/run_driver.h"
#include "base/clock.h"

namespace zelk {

namespace {

// Key and serial must both match: if the driver is on connection 4, an event from connection 3
// under the same key finds no run. The shared pointer also keeps the run alive for the caller
// after finish_run has taken it out of the registry.
std::shared_ptr<RunControl> find_run(RunRegistry& state, const std::string& key, std::uint64_t serial) {
    return state.find_run_if([&](const RunControl& run) {
        const auto* driver = run.driver_as<CodexAppServerDriver>();
        return run.provider == Provider::Codex && driver != nullptr && driver->connection_serial() == serial &&
               driver->session_key() == key;
    });
}

LocalAgentEvent run_event(const RunControl& run, AgentEventKind kind, std::optional<std::string> text = std::nullopt) {
    // The fields are filled by position, so a new order of members in LocalAgentEvent must be
    // followed here. The last three start empty; an approval is set by name afterwards.
    return LocalAgentEvent{run.run_id,      Provider::Codex, run.workspace_key, kind,
                           std::move(text), std::nullopt,    std::nullopt,      std::nullopt};
}

void emit(AgentContext& agent, const RunControl& run, LocalAgentEvent event) {
    emit_agent_event(agent, run.window_label, std::move(event));
}

void emit_current_approval(AgentContext& agent, const RunControl& run, std::optional<PendingApproval> current) {
    // The kind is chosen while `current` is still whole; the next statement moves it into the
    // event.
    LocalAgentEvent event = run_event(run, current ? AgentEventKind::Approval : AgentEventKind::ApprovalCancelled);
    event.approval = std::move(current);
    emit(agent, run, std::move(event));
}

void queue_approval(AgentContext& agent, RunControl& run, PendingApproval approval) {
    auto* driver = run.driver_as<CodexAppServerDriver>();
    // One that is not the head waits until the ones ahead of it are answered or withdrawn.
    if (driver == nullptr || !driver->queue_approval(run, approval)) return;
    emit_current_approval(agent, run, std::move(approval));
}

void withdraw_approval(AgentContext& agent, RunControl& run, const std::string& request_id) {
    auto* driver = run.driver_as<CodexAppServerDriver>();
    if (driver == nullptr) return;
    // What the driver returns is announced as the approval to show now. When it returns none, the
    // page gets ApprovalCancelled instead.
    emit_current_approval(agent, run, driver->withdraw_approval(run, request_id));
}

void finish_run(AgentContext& agent, RunControl& run, const std::string& kind, const std::optional<std::string>& text) {
    const std::uint64_t now = now_millis();
    // The wall clock may have been set back since the start, and the unsigned difference would
    // then wrap to a huge number. With a start of 1200 and a present time of 1000 the duration is
    // written as 0.
    append_diagnostics(agent, Provider::Codex, run.workspace_key, kind, run.run_id,
                       now >= run.started_at ? now - run.started_at : 0);
    // The run leaves the registry before its final event goes out, so a receiver of that event no
    // longer finds it active. `run` is still read below, which works because the pump holds a
    // shared pointer to it.
    agent.registry->remove_run(run.run_id);
    // `kind` is the name of a final kind ("done", "error" or "cancelled"), also written to diagnostics.
    const AgentEventKind final_kind = agent_event_kind_from_name(kind).value_or(AgentEventKind::Error);
    emit(agent, run,
         run_event(run, final_kind, text ? std::optional<std::string>(redact_secrets(*text)) : std::nullopt));
}

}  // namespace

std::vector<ApprovalQuestion> build_codex_questions(const std::vector<CodexQuestion>& questions) {
    std::vector<ApprovalQuestion> out;
    for (const CodexQuestion& question : questions) {
        ApprovalQuestion approval;
        // The id is copied as it is: answers are looked up by it later, and a redacted id would no
        // longer match.
        approval.id = question.id;
        approval.header = redact_secrets(question.header);
        approval.question = redact_secrets(question.question);
        for (const ApprovalOption& option : question.options) {
            approval.options.push_back({redact_secrets(option.label), redact_secrets(option.description)});
        }
        approval.is_secret = question.is_secret;
        out.push_back(std::move(approval));
    }
    return out;
}

std::pair<std::string, std::optional<std::string>> codex_final_status(bool cancelled, std::string_view status,
                                                                      const std::optional<std::string>& error) {
    // A completed turn counts as done even if a cancel was asked for meanwhile; only an error text
    // turns it into an error.
    if (status == "completed") {
        if (error) return {"error", error};
        return {"done", std::nullopt};
    }
    if (status == "interrupted") {
        // "cancelled" needs both the run's own cancel flag and no error. An interruption without
        // the flag, or with an error, gives the fixed interruption text, and the error's own text
        // is not used.
        if (cancelled && !error) return {"cancelled", std::nullopt};
        return {"error", std::string(CODEX_INTERRUPTED_TEXT)};
    }
    if (error) return {"error", error};
    return {"error", std::string(CODEX_RUN_FAILED_TEXT)};
}

void pump_codex_run_events(AgentContext& agent, const std::string& key, std::uint64_t serial, CodexSessionEvent event) {
    std::shared_ptr<RunControl> run = find_run(*agent.registry, key, serial);
    if (!run) return;

    // The event was passed by value and is visited by mutable reference, so the branches can move
    // strings out of it.
    std::visit(
        [&](auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, CodexSessionEvent::Activity>) {
                emit(agent, *run, run_event(*run, AgentEventKind::Activity, redact_secrets(e.text)));
            } else if constexpr (std::is_same_v<T, CodexSessionEvent::Delta>) {
                emit(agent, *run, run_event(*run, AgentEventKind::Delta, redact_secrets(e.text)));
            } else if constexpr (std::is_same_v<T, CodexSessionEvent::Message>) {
                emit(agent, *run, run_event(*run, AgentEventKind::Message, redact_secrets(e.text)));
            } else if constexpr (std::is_same_v<T, CodexSessionEvent::Receipt>) {
                ToolCallOutcome outcome;
                outcome.call_id = std::move(e.call_id);
                outcome.action = std::move(e.action);
                outcome.server = std::move(e.server);
                outcome.result_status = std::move(e.result_status);
                outcome.result = std::move(e.result);
                outcome.success = e.success;
                outcome.tier = e.tier;
                outcome.state = e.state;
                record_receipt(agent, *run, outcome);
            } else if constexpr (std::is_same_v<T, CodexSessionEvent::Approval>) {
                PendingApproval approval;
                approval.request_id = std::move(e.request_id);
                approval.server_name = redact_secrets(e.server_name);
                approval.tool_title = redact_secrets(e.tool_title);
                approval.message = redact_secrets(e.message);
                approval.arguments = sanitize_json_value(e.arguments);
                queue_approval(agent, *run, std::move(approval));
            } else if constexpr (std::is_same_v<T, CodexSessionEvent::Question>) {
                PendingApproval approval;
                approval.request_id = std::move(e.request_id);
                approval.server_name = "Codex";
                approval.tool_title = "En fråga innan jag fortsätter";
                approval.message = "Svara här så fortsätter Codex i samma arbete.";
                // A question has no tool arguments, so this is JSON null, and the page gets its
                // content from `questions`.
                approval.arguments = nullptr;
                approval.questions = build_codex_questions(e.questions);
                queue_approval(agent, *run, std::move(approval));
            } else if constexpr (std::is_same_v<T, CodexSessionEvent::ApprovalWithdrawn>) {
                withdraw_approval(agent, *run, e.request_id);
            } else if constexpr (std::is_same_v<T, CodexSessionEvent::TurnFinished>) {
                // The flag is read only now, so a cancel that came in while the turn was running
                // still counts.
                auto [kind, text] = codex_final_status(run->cancelled.load(), e.status, e.error);
                finish_run(agent, *run, kind, text);
            } else if constexpr (std::is_same_v<T, CodexSessionEvent::Error>) {
                // A connection error skips codex_final_status: the run ends as "error" even when
                // it had been cancelled.
                finish_run(agent, *run, "error", e.text);
            }
        },
        event.value);
}

CodexEventSink codex_event_pump(AgentContext& agent, std::string key) {
    // The key is owned by the closure, while the agent is held only by reference.
    return [&agent, key = std::move(key)](std::uint64_t serial, CodexSessionEvent event) {
        pump_codex_run_events(agent, key, serial, std::move(event));
    };
}

}  // namespace zelk
