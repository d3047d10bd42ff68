/*
 * Builds the page's JSON form of a run record, makes run ids and thread keys, and appends new runs
 * to the bounded run history. No function here takes a lock, so a caller that passes in the shared
 * history has to hold its mutex already. A request is clipped by characters before it enters a
 * record.
 */
#include "agent/state.h"

#include "base/clock.h"
#include "base/utf8.h"

namespace zelk {

OrderedJson agent_run_to_json(const AgentRun& run) {
    // An absent value becomes an explicit null, so the member stays present and differs from an
    // empty string.
    auto optional_text = [](const std::optional<std::string>& value) {
        return value ? OrderedJson(*value) : OrderedJson(nullptr);
    };
    OrderedJson out = OrderedJson::object();
    out["runId"] = run.run_id;
    out["provider"] = run.provider;
    out["workspaceKey"] = run.workspace_key;
    out["actorId"] = run.actor_id;
    out["revision"] = run.revision;
    out["status"] = run.status;
    out["request"] = run.request;
    out["partialText"] = run.partial_text;
    out["finalText"] = optional_text(run.final_text);
    out["activity"] = optional_text(run.activity);
    out["error"] = optional_text(run.error);
    out["approval"] = run.approval ? OrderedJson(*run.approval) : OrderedJson(nullptr);
    OrderedJson receipts = OrderedJson::array();
    for (const Json& receipt : run.receipts) receipts.push_back(OrderedJson(receipt));
    out["receipts"] = std::move(receipts);
    out["omittedTextChars"] = run.omitted_text_chars;
    out["omittedReceiptCount"] = run.omitted_receipt_count;
    out["startedAt"] = run.started_at;
    out["updatedAt"] = run.updated_at;
    return out;
}

std::string next_run_id(LocalAgentState& state) {
    // fetch_add returns the value before the addition, hence the + 1: the first run gets 1, and
    // two threads within the same second still get different numbers.
    const std::uint64_t n = state.run_counter.fetch_add(1) + 1;
    return "local-" + std::to_string(unix_time_seconds()) + "-" + std::to_string(n);
}

std::string thread_key(Provider provider, std::string_view workspace_key, const std::optional<std::string>& actor_id) {
    Json key = Json::array();
    key.push_back(std::string(provider_name(provider)));
    key.push_back(std::string(workspace_key));
    key.push_back(actor_id ? Json(*actor_id) : Json(nullptr));
    return dump_compact(key);
}

std::pair<std::string, std::uint64_t> clip_run_text(std::string_view text) {
    const std::string_view kept = utf8_prefix(text, RUN_TEXT_LIMIT_CHARS);
    // `kept` is a prefix of `text`, so its byte size marks where the cut part begins: 24,010 ASCII
    // characters keep 24,000 and report 10. Equal sizes mean nothing was cut.
    const std::uint64_t cut = kept.size() == text.size() ? 0 : utf8_count(text.substr(kept.size()));
    return {std::string(kept), cut};
}

void push_run_record(std::deque<AgentRun>& run_history, std::string_view run_id, std::string_view provider,
                     std::string_view workspace_key, const std::optional<std::string>& actor_id,
                     std::string_view request, std::uint64_t now_ms) {
    if (!actor_id || actor_id->empty()) return;
    AgentRun run;
    run.run_id = run_id;
    run.provider = provider;
    run.workspace_key = workspace_key;
    run.actor_id = *actor_id;
    run.request = clip_run_text(request).first;
    run.started_at = now_ms;
    run.updated_at = now_ms;
    // Appended before trimming: with eight records kept, a ninth pushes out the one at the front.
    run_history.push_back(std::move(run));
    while (run_history.size() > MAX_KEPT_RUNS) run_history.pop_front();
}

}  // namespace zelk
