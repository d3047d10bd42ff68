#include "codex/event_pump.h"

#include "agent/redaction.h"
#include "codex/run_driver.h"
#include "base/clock.h"

namespace zelk {

namespace {

std::shared_ptr<RunControl> find_run(LocalAgentState& state, const std::string& key, std::uint64_t serial) {
    return state.find_run_if([&](const RunControl& run) {
        const auto* driver = run.driver_as<CodexAppServerDriver>();
        return run.provider == Provider::Codex && driver != nullptr && driver->connection_serial() == serial &&
               driver->session_key() == key;
    });
}

LocalAgentEvent run_event(const RunControl& run, AgentEventKind kind, std::optional<std::string> text = std::nullopt) {
    return LocalAgentEvent{run.run_id,      Provider::Codex, run.workspace_key, kind,
                           std::move(text), std::nullopt,    std::nullopt,      std::nullopt};
}

void emit(const CodexPumpContext& context, const RunControl& run, LocalAgentEvent event) {
    if (context.emit_event) context.emit_event(run.window_label, std::move(event));
}

void emit_current_approval(const CodexPumpContext& context, const RunControl& run,
                           std::optional<PendingApproval> current) {
    LocalAgentEvent event = run_event(run, current ? AgentEventKind::Approval : AgentEventKind::ApprovalCancelled);
    event.approval = std::move(current);
    emit(context, run, std::move(event));
}

void queue_approval(const CodexPumpContext& context, RunControl& run, PendingApproval approval) {
    auto* driver = run.driver_as<CodexAppServerDriver>();
    // One that is not the head waits until the ones ahead of it are answered or withdrawn.
    if (driver == nullptr || !driver->queue_approval(run, approval)) return;
    emit_current_approval(context, run, std::move(approval));
}

void withdraw_approval(const CodexPumpContext& context, RunControl& run, const std::string& request_id) {
    auto* driver = run.driver_as<CodexAppServerDriver>();
    if (driver == nullptr) return;
    emit_current_approval(context, run, driver->withdraw_approval(run, request_id));
}

void finish_run(const CodexPumpContext& context, LocalAgentState& state, RunControl& run, const std::string& kind,
                const std::optional<std::string>& text) {
    if (context.append_diagnostics) {
        const std::uint64_t now = now_millis();
        context.append_diagnostics(Provider::Codex, run.workspace_key, kind, run.run_id,
                                   now >= run.started_at ? now - run.started_at : 0);
    }
    state.remove_run(run.run_id);
    // `kind` is the name of a final kind ("done", "error" or "cancelled"), also written to diagnostics.
    const AgentEventKind final_kind = agent_event_kind_from_name(kind).value_or(AgentEventKind::Error);
    emit(context, run,
         run_event(run, final_kind, text ? std::optional<std::string>(redact_secrets(*text)) : std::nullopt));
}

ReceiptTier tier_from_text(std::string_view text) {
    if (text == "observe") return ReceiptTier::observe;
    if (text == "draft") return ReceiptTier::draft;
    if (text == "irreversible") return ReceiptTier::irreversible;
    return ReceiptTier::operate;
}

ReceiptState state_from_text(std::string_view text) {
    for (ReceiptState state : {ReceiptState::observed, ReceiptState::drafted, ReceiptState::accepted,
                               ReceiptState::verified, ReceiptState::needs_review, ReceiptState::failed}) {
        if (receipt_state_text(state) == text) return state;
    }
    return ReceiptState::unknown;
}

}  // namespace

std::vector<ApprovalQuestion> build_codex_questions(const std::vector<CodexQuestion>& questions) {
    std::vector<ApprovalQuestion> out;
    for (const CodexQuestion& question : questions) {
        ApprovalQuestion approval;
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
    if (status == "completed") {
        if (error) return {"error", error};
        return {"done", std::nullopt};
    }
    if (status == "interrupted") {
        if (cancelled && !error) return {"cancelled", std::nullopt};
        return {"error", std::string(CODEX_INTERRUPTED_TEXT)};
    }
    if (error) return {"error", error};
    return {"error", std::string(CODEX_RUN_FAILED_TEXT)};
}

void pump_codex_run_events(const CodexPumpContext& context, const CodexSinkState& sink, std::uint64_t serial,
                           CodexSessionEvent event) {
    std::shared_ptr<LocalAgentState> state = sink.state.lock();
    if (!state) return;
    std::shared_ptr<RunControl> run = find_run(*state, sink.key, serial);
    if (!run) return;

    std::visit(
        [&](auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, CodexSessionEvent::Activity>) {
                emit(context, *run, run_event(*run, AgentEventKind::Activity, redact_secrets(e.text)));
            } else if constexpr (std::is_same_v<T, CodexSessionEvent::Delta>) {
                emit(context, *run, run_event(*run, AgentEventKind::Delta, redact_secrets(e.text)));
            } else if constexpr (std::is_same_v<T, CodexSessionEvent::Message>) {
                emit(context, *run, run_event(*run, AgentEventKind::Message, redact_secrets(e.text)));
            } else if constexpr (std::is_same_v<T, CodexSessionEvent::Receipt>) {
                ToolCallOutcome outcome;
                outcome.call_id = std::move(e.call_id);
                outcome.action = std::move(e.action);
                outcome.server = std::move(e.server);
                outcome.result_status = std::move(e.result_status);
                outcome.result = std::move(e.result);
                outcome.success = e.success;
                outcome.tier = tier_from_text(e.tier);
                outcome.state = state_from_text(e.state);
                if (context.record_receipt) context.record_receipt(*run, outcome);
            } else if constexpr (std::is_same_v<T, CodexSessionEvent::Approval>) {
                PendingApproval approval;
                approval.request_id = std::move(e.request_id);
                approval.server_name = redact_secrets(e.server_name);
                approval.tool_title = redact_secrets(e.tool_title);
                approval.message = redact_secrets(e.message);
                approval.arguments = sanitize_json_value(e.arguments);
                queue_approval(context, *run, std::move(approval));
            } else if constexpr (std::is_same_v<T, CodexSessionEvent::Question>) {
                PendingApproval approval;
                approval.request_id = std::move(e.request_id);
                approval.server_name = "Codex";
                approval.tool_title = "En fråga innan jag fortsätter";
                approval.message = "Svara här så fortsätter Codex i samma arbete.";
                approval.arguments = nullptr;
                approval.questions = build_codex_questions(e.questions);
                queue_approval(context, *run, std::move(approval));
            } else if constexpr (std::is_same_v<T, CodexSessionEvent::ApprovalWithdrawn>) {
                withdraw_approval(context, *run, e.request_id);
            } else if constexpr (std::is_same_v<T, CodexSessionEvent::TurnFinished>) {
                auto [kind, text] = codex_final_status(run->cancelled.load(), e.status, e.error);
                finish_run(context, *state, *run, kind, text);
            } else if constexpr (std::is_same_v<T, CodexSessionEvent::Error>) {
                finish_run(context, *state, *run, "error", e.text);
            }
        },
        event.value);
}

std::function<CodexEventSink(const std::string& key, std::weak_ptr<LocalAgentState> state)> codex_event_pump(
    std::shared_ptr<const CodexPumpContext> context) {
    return [context](const std::string& key, std::weak_ptr<LocalAgentState> state) -> CodexEventSink {
        CodexSinkState sink{key, std::move(state)};
        return [context, sink](std::uint64_t serial, CodexSessionEvent event) {
            pump_codex_run_events(*context, sink, serial, std::move(event));
        };
    };
}

}  // namespace zelk
