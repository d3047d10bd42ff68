#include "agent/run_events.h"

#include "base/utf8.h"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include "agent/redaction.h"
#include "agent/request.h"
#include "agent/run_records.h"
#include "base/clock.h"
#include "base/descriptors.h"
#include "agent/context.h"

namespace zelk {
namespace {

// The event's "text" member, or the empty text when it has none or it is not a string.
std::string_view text_member(const Json& event) {
    const auto it = event.find("text");
    return it != event.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>())
                                                : std::string_view();
}

// The JSON form `local_agent_event_json` writes, built by moving the event's texts and members in
// rather than copying them: every event of a run passes through here.
Json event_json(LocalAgentEvent&& event) {
    Json value = Json::object();
    value["runId"] = std::move(event.run_id);
    write_provider_value(value, "provider", event.provider);
    value["workspaceKey"] = std::move(event.workspace_key);
    value["kind"] = std::string(agent_event_kind_name(event.kind));
    value["text"] = event.text ? Json(std::move(*event.text)) : Json(nullptr);
    value["sessionId"] = event.session_id ? Json(std::move(*event.session_id)) : Json(nullptr);
    if (event.approval) serialize_approval_member(value, *event.approval);
    if (event.receipt) value["receipt"] = action_receipt_json(std::move(*event.receipt));
    return value;
}

// Folds the event, already in its JSON form with its text redacted, into the first matching record
// and raises it in the window. The page's copy is written while the history is locked, so that
// the page gets the events of a run in the order of their revisions, and the record then takes the
// event's members instead of a copy of them.
void fold_and_dispatch(AgentContext& agent, const std::string& window_label, Json detail) {
    const auto matches = [&](AgentRun& record) { return match_run_record(detail, record) != nullptr; };
    agent.registry->visit_run_record(matches, [&](AgentRun* matched) {
        const std::uint64_t now = now_millis();
        if (matched != nullptr) {
            detail["actorId"] = matched->actor_id;
            // The revision the fold below gives the record: only a running record counts events.
            detail["revision"] = matched->status == RunStatus::Running ? matched->revision + 1 : matched->revision;
        }
        // The origin check and the evaluation happen together on the main thread, so a window that
        // navigated away in between gets nothing.
        if (agent.events != nullptr) agent.events->dispatch(window_label, LOCAL_AGENT_EVENT_NAME, detail);
        if (matched != nullptr) fold_agent_event(*matched, std::move(detail), now);
    });
}

// Appends the line and a line feed to the diagnostics file in `folder` with one write, so that
// lines of concurrent writers never interleave.
void append_diagnostics_line(const std::filesystem::path& folder, const Json& line) {
    const std::string text = dump_compact(line) + "\n";
    const std::string path = (folder / DIAGNOSTICS_FILE_NAME).string();
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (!fd) return;
    (void)!::write(fd.get(), text.data(), text.size());
}

}  // namespace

std::string_view agent_event_kind_name(AgentEventKind kind) {
    switch (kind) {
        case AgentEventKind::Started: return "started";
        case AgentEventKind::Delta: return "delta";
        case AgentEventKind::Message: return "message";
        case AgentEventKind::Activity: return "activity";
        case AgentEventKind::Approval: return "approval";
        case AgentEventKind::ApprovalCancelled: return "approval_cancelled";
        case AgentEventKind::Receipt: return "receipt";
        case AgentEventKind::Done: return "done";
        case AgentEventKind::Error: return "error";
        case AgentEventKind::Cancelled: return "cancelled";
    }
    return "activity";
}

std::optional<AgentEventKind> agent_event_kind_from_name(std::string_view name) {
    for (AgentEventKind kind :
         {AgentEventKind::Started, AgentEventKind::Delta, AgentEventKind::Message, AgentEventKind::Activity,
          AgentEventKind::Approval, AgentEventKind::ApprovalCancelled, AgentEventKind::Receipt, AgentEventKind::Done,
          AgentEventKind::Error, AgentEventKind::Cancelled}) {
        if (agent_event_kind_name(kind) == name) return kind;
    }
    return std::nullopt;
}

Json local_agent_event_json(const LocalAgentEvent& event) {
    Json value = Json::object();
    value["runId"] = event.run_id;
    write_provider_value(value, "provider", event.provider);
    value["workspaceKey"] = event.workspace_key;
    value["kind"] = std::string(agent_event_kind_name(event.kind));
    value["text"] = event.text ? Json(*event.text) : Json(nullptr);
    value["sessionId"] = event.session_id ? Json(*event.session_id) : Json(nullptr);
    if (event.approval) serialize_approval_member(value, *event.approval);
    if (event.receipt) serialize_receipt_member(value, *event.receipt);
    return value;
}

namespace {

// The receipt's call id when it is a string.
std::optional<std::string> string_call_id(const Json& receipt) {
    if (!receipt.is_object()) return std::nullopt;
    const auto it = receipt.find("call_id");
    if (it == receipt.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Adds the receipt to the record's list, in place of those of the same call, and keeps the last
// MAX_RUN_RECEIPTS. Every receipt of a run passes through here against a full list, so the string
// call ids are kept beside the list and compared without looking into each receipt.
void keep_receipt(AgentRun& record, Json receipt) {
    std::vector<std::optional<std::string>>& ids = record.receipt_call_ids;
    const auto rebuild_ids = [&] {
        ids.clear();
        for (const Json& kept : record.receipts) ids.push_back(string_call_id(kept));
    };
    if (ids.size() != record.receipts.size()) rebuild_ids();
    std::optional<std::string> id = string_call_id(receipt);
    if (id) {
        for (std::size_t i = ids.size(); i-- > 0;) {
            if (ids[i] != id) continue;
            record.receipts.erase(record.receipts.begin() + static_cast<std::ptrdiff_t>(i));
            ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(i));
        }
    } else {
        remove_receipts_by_call_id(record.receipts, receipt);
        rebuild_ids();
    }
    record.receipts.push_back(std::move(receipt));
    ids.push_back(std::move(id));
    if (record.receipts.size() > MAX_RUN_RECEIPTS) {
        record.receipts.erase(record.receipts.begin());
        ids.erase(ids.begin());
        record.omitted_receipt_count += 1;
    }
}

// The fold of an event of `kind` (none for a name of no kind, which still counts as an event) with
// `text` (empty when it has none); `member` answers the event's approval and receipt by name, for
// the kinds that keep them.
template <typename Member>
void fold_kind(AgentRun& record, std::optional<AgentEventKind> kind, std::string_view text, std::uint64_t now_ms,
               Member&& member) {
    if (record.status != RunStatus::Running) return;
    record.revision += 1;
    record.updated_at = now_ms;
    if (!kind) return;

    switch (*kind) {
        case AgentEventKind::Delta: {
            // Only the new text is counted and cut, so a long run costs the same per delta at its end
            // as at its start.
            const std::uint64_t room =
                record.partial_text_chars < RUN_TEXT_LIMIT_CHARS ? RUN_TEXT_LIMIT_CHARS - record.partial_text_chars : 0;
            const std::string_view kept = utf8_prefix(text, room);
            record.partial_text += kept;
            const std::uint64_t kept_chars = utf8_count(kept);
            record.partial_text_chars += kept_chars;
            if (kept.size() < text.size()) record.omitted_text_chars += utf8_count(text.substr(kept.size()));
            break;
        }
        case AgentEventKind::Message: {
            auto [kept, cut] = clip_run_text(text);
            record.final_text = std::move(kept);
            // The final answer replaces what the deltas added up, so its loss replaces theirs.
            record.omitted_text_chars = cut;
            break;
        }
        case AgentEventKind::Activity: record.activity = clip_run_text(text).first; break;
        case AgentEventKind::Approval: record.approval = member("approval"); break;
        case AgentEventKind::ApprovalCancelled: record.approval.reset(); break;
        case AgentEventKind::Receipt: keep_receipt(record, member("receipt")); break;
        case AgentEventKind::Done:
        case AgentEventKind::Error:
        case AgentEventKind::Cancelled:
            record.status = *kind == AgentEventKind::Done    ? RunStatus::Done
                            : *kind == AgentEventKind::Error ? RunStatus::Error
                                                             : RunStatus::Cancelled;
            record.approval.reset();
            record.activity.reset();
            if (*kind == AgentEventKind::Error) record.error = clip_run_text(text).first;
            break;
        case AgentEventKind::Started: break;
    }
}

// The fold; `owned` is the event itself when the caller gives it up, so that its members are moved
// into the record instead of copied.
void fold_event(AgentRun& record, const Json& event, Json* owned, std::uint64_t now_ms) {
    const auto kind_it = event.find("kind");
    const std::optional<AgentEventKind> kind = kind_it != event.end() && kind_it->is_string()
                                                   ? agent_event_kind_from_name(kind_it->get_ref<const std::string&>())
                                                   : std::nullopt;
    fold_kind(record, kind, text_member(event), now_ms, [&](const char* name) {
        if (owned != nullptr) {
            const auto it = owned->find(name);
            return it == owned->end() ? Json(nullptr) : Json(std::move(*it));
        }
        const auto it = event.find(name);
        return it == event.end() ? Json(nullptr) : *it;
    });
}

// An event without approval or receipt, the most frequent by far (every text delta is one): its
// page payload is written straight into text, in the member order and form of the `Json` object
// `event_json` would build, and the fold takes its text without a JSON value in between.
//
// A receipt event (`receipt`, with `receipt_text` its strict compact JSON text, or null when it has
// none and the page gets no event) goes the same way: its text was written once already, for the
// run's own list.
void emit_plain_event(AgentContext& agent, const std::string& window_label, std::string_view run_id, Provider provider,
                      std::string_view workspace_key, AgentEventKind kind, std::optional<std::string> text,
                      const std::optional<std::string>& session_id, const std::string* receipt_text = nullptr,
                      Json* receipt = nullptr) {
    if (text) redact_secrets_in_place(*text);
    const std::string_view provider_text = provider_name(provider);
    thread_local std::string payload;
    agent.registry->visit_run_record(
        [&](const AgentRun& record) {
            return record.run_id == run_id && record.workspace_key == workspace_key && record.provider == provider_text;
        },
        [&](AgentRun* matched) {
            const std::uint64_t now = now_millis();
            payload.clear();
            bool ok = true;
            payload += '{';
            if (matched != nullptr) {
                payload += "\"actorId\":";
                ok = ok && append_json_string(payload, matched->actor_id);
                payload += ',';
            }
            payload += "\"kind\":";
            payload += '"';
            payload += agent_event_kind_name(kind);  // a plain ASCII name: nothing to escape
            payload += '"';
            payload += ",\"provider\":";
            ok = ok && append_json_string(payload, provider_text);
            if (receipt != nullptr) {
                ok = ok && receipt_text != nullptr;
                if (ok) {
                    payload += ",\"receipt\":";
                    payload += *receipt_text;
                }
            }
            if (matched != nullptr) {
                // The revision the fold below gives the record: only a running record counts events.
                payload += ",\"revision\":";
                payload +=
                    std::to_string(matched->status == RunStatus::Running ? matched->revision + 1 : matched->revision);
            }
            payload += ",\"runId\":";
            ok = ok && append_json_string(payload, run_id);
            payload += ",\"sessionId\":";
            if (session_id) {
                ok = ok && append_json_string(payload, *session_id);
            } else {
                payload += "null";
            }
            payload += ",\"text\":";
            if (text) {
                ok = ok && append_json_string(payload, *text);
            } else {
                payload += "null";
            }
            payload += ",\"workspaceKey\":";
            ok = ok && append_json_string(payload, workspace_key);
            payload += '}';
            // As with every event, text without a faithful JSON form is not sent, and still folded.
            if (ok && agent.events != nullptr)
                agent.events->dispatch_json(window_label, LOCAL_AGENT_EVENT_NAME, payload);
            if (matched != nullptr) {
                const std::string_view folded = text ? std::string_view(*text) : std::string_view();
                fold_kind(*matched, kind, folded, now, [&](const char* name) {
                    const bool wanted = receipt != nullptr && std::string_view(name) == "receipt";
                    return wanted ? std::move(*receipt) : Json(nullptr);
                });
            }
        });
}

}  // namespace

void fold_agent_event(AgentRun& record, const Json& event, std::uint64_t now_ms) {
    fold_event(record, event, nullptr, now_ms);
}

void fold_agent_event(AgentRun& record, Json&& event, std::uint64_t now_ms) {
    fold_event(record, event, &event, now_ms);
}

void emit_agent_event(AgentContext& agent, const std::string& window_label, LocalAgentEvent event) {
    if (!event.approval && !event.receipt) {
        emit_plain_event(agent, window_label, event.run_id, event.provider, event.workspace_key, event.kind,
                         std::move(event.text), event.session_id);
        return;
    }
    if (event.text) redact_secrets_in_place(*event.text);
    fold_and_dispatch(agent, window_label, event_json(std::move(event)));
}

void emit_run_event(AgentContext& agent, const RunControl& run, Provider provider, AgentEventKind kind,
                    std::optional<std::string> text, const std::optional<std::string>& session_id) {
    emit_plain_event(agent, run.window_label, run.run_id, provider, run.workspace_key, kind, std::move(text),
                     session_id);
}

void emit_receipt_event(AgentContext& agent, const RunControl& run, const std::string* receipt_text, Json receipt) {
    emit_plain_event(agent, run.window_label, run.run_id, run.provider, run.workspace_key, AgentEventKind::Receipt,
                     std::nullopt, std::nullopt, receipt_text, &receipt);
}

void emit_approval(AgentContext& agent, const RunControl& run, const PendingApproval& approval) {
    LocalAgentEvent event;
    event.run_id = run.run_id;
    // Only the Claude stream reader queues approvals through here.
    event.provider = Provider::Claude;
    event.workspace_key = run.workspace_key;
    event.kind = AgentEventKind::Approval;
    event.approval = approval;
    emit_agent_event(agent, run.window_label, std::move(event));
}

const Result<std::filesystem::path>& resolve_app_data_dir(const AgentContext& agent) { return agent.data_dir; }

void append_diagnostics(const AgentContext& agent, Provider provider, std::string_view workspace_key,
                        std::string_view event_name, const std::optional<std::string>& run_id,
                        std::optional<std::uint64_t> elapsed_millis) {
    const auto& folder = resolve_app_data_dir(agent);
    if (!folder) return;
    std::error_code error;
    std::filesystem::create_directories(*folder, error);
    if (error) return;

    Json line = Json::object();
    line["elapsedMillis"] = elapsed_millis ? Json(*elapsed_millis) : Json(nullptr);
    line["event"] = std::string(event_name);
    write_provider_value(line, "provider", provider);
    line["runId"] = run_id ? Json(*run_id) : Json(nullptr);
    line["timestampMillis"] = now_millis();
    line["workspaceKey"] = std::string(workspace_key);
    append_diagnostics_line(*folder, line);
}

void record_context_profile(AgentContext& agent, const std::string& window_label, Provider provider,
                            std::string_view workspace_key, const std::optional<std::string>& locale,
                            std::string_view run_id, const ContextProfile& profile) {
    if (const auto& folder = resolve_app_data_dir(agent)) {
        Json line = Json::object();
        line["event"] = "context_profile";
        write_provider_value(line, "provider", provider);
        line["workspaceKey"] = std::string(workspace_key);
        line["runId"] = std::string(run_id);
        line["focused_profile"] = profile.focused;
        line["reason"] = profile.reason;
        line["timestampMillis"] = now_millis();
        append_diagnostics_line(*folder, line);
    }
    if (profile.focused) return;

    LocalAgentEvent event;
    event.run_id = std::string(run_id);
    event.provider = provider;
    event.workspace_key = std::string(workspace_key);
    event.kind = AgentEventKind::Activity;
    event.text = std::string(text_in(run_language(locale), STANDARD_CONTEXT_TEXT_SV, STANDARD_CONTEXT_TEXT_EN));
    emit_agent_event(agent, window_label, std::move(event));
}

}  // namespace zelk
