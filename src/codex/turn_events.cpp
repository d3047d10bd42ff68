/*
 * Turns the app server's notifications about a turn into session events: text deltas, tool
 * activity, receipts, the final answer and the end of the turn. A notification is first offered to
 * the connection to hold back, then matched against the active turn, and only then changes that
 * turn's state or emits an event. While items arrive, the turn carries a candidate for the final
 * answer, which later work clears again. A reported completion, a fatal error and a local failure
 * all end in complete_codex_turn, which takes the turn out of the connection before it emits. The
 * work runs inside the connection's serialized body, and the hold passed along is what events are
 * emitted through.
 */
#include "codex/turn_events.h"

#include <algorithm>
#include <array>

#include "agent/receipt_tiers.h"
#include "base/json_pointer.h"
#include "agent/redaction.h"
#include "agent/run_records.h"
#include "base/ascii.h"

namespace zelk {

namespace {

// Items that count as work: one of these after a message means that message was not the final
// answer.
constexpr std::array<std::string_view, 7> ACTION_ITEM_TYPES = {
    "webSearch",       "fileChange",       "mcpToolCall",        "dynamicToolCall",
    "imageGeneration", "commandExecution", "collabAgentToolCall"};
// The subset that leaves a receipt. Web searches, generated images and collaboration calls clear
// the candidate but are not recorded.
constexpr std::array<std::string_view, 4> RECEIPT_ITEM_TYPES = {"fileChange", "mcpToolCall", "dynamicToolCall",
                                                                "commandExecution"};

// Tells a missing member from one that is present but null, which member_or_null cannot do.
bool has_member(const Json& value, const char* name) { return value.is_object() && value.contains(name); }

// The params name the turn's thread.
bool names_thread(const Json& params, const std::string& thread_id) {
    auto thread = string_member(params, "threadId");
    return thread && *thread == thread_id;
}

}  // namespace

bool is_action_item_type(std::string_view type) {
    return std::find(ACTION_ITEM_TYPES.begin(), ACTION_ITEM_TYPES.end(), type) != ACTION_ITEM_TYPES.end();
}

Json failed_turn_params(const std::string& thread_id, const std::string& turn_id, const std::string& message) {
    // Has the same shape as the params of turn/completed, so that a failure found locally can take
    // the same path as one the app server reports.
    return {{"threadId", thread_id},
            {"turn", {{"id", turn_id}, {"status", "failed"}, {"error", {{"message", message}}}}}};
}

bool is_current_turn_event(CodexConnection& connection, const Json& params) {
    if (!params.is_object()) return false;
    return connection.visit_turn([&](const std::optional<ActiveTurn>& turn) {
        // Until the turn id is known no event counts as current, even on the right thread.
        if (!turn || !turn->turn_id || !names_thread(params, turn->thread_id)) return false;
        // A turnId that is present decides alone: one that is not text, or names another turn, is
        // a mismatch even if /turn/id would fit.
        if (params.contains("turnId")) {
            const Json& id = params["turnId"];
            return id.is_string() && id.get<std::string>() == *turn->turn_id;
        }
        auto id = json_pointer_str(params, "/turn/id");
        return id && *id == *turn->turn_id;
    });
}

void track_final_answer(std::optional<std::string>& candidate, const Json& item) {
    auto type = string_member(item, "type");
    if (!type) return;
    if (*type == "agentMessage") {
        std::string text = string_member(item, "text").value_or("");
        set_final_answer(candidate, text, string_member(item, "phase"));
    } else if (is_action_item_type(*type)) {
        // With the items message, commandExecution, message, the first text is dropped at the
        // command and only the last can become the answer.
        candidate.reset();
    }
}

void record_file_change_paths(CodexConnection& connection, const Json& params) {
    auto id = json_pointer_str(params, "/item/id");
    if (!id) return;
    std::vector<std::string> paths;
    const Json& item = member_or_null(params, "item");
    const Json& changes = member_or_null(item, "changes");
    if (changes.is_array()) {
        for (const Json& change : changes) {
            if (auto path = string_member(change, "path")) paths.push_back(std::move(*path));
        }
    }
    // An item without readable changes is still stored, with an empty list, and a change without a
    // path is skipped.
    connection.keep_file_change_paths(*id, std::move(paths));
}

std::optional<CodexSessionEvent::Receipt> receipt_from_codex_item(const Json& item) {
    auto type = string_member(item, "type");
    if (!type || std::find(RECEIPT_ITEM_TYPES.begin(), RECEIPT_ITEM_TYPES.end(), *type) == RECEIPT_ITEM_TYPES.end()) {
        return std::nullopt;
    }
    auto call_id = string_member(item, "id");
    if (!call_id) return std::nullopt;

    CodexSessionEvent::Receipt receipt;
    receipt.call_id = *call_id;
    receipt.server = string_member(item, "server");

    const Json& tool_member = has_member(item, "tool") ? item["tool"] : member_or_null(item, "name");
    // The name comes from tool, or from name when tool is absent. If the chosen member is not
    // text, the item type stands in, so a plain command is called commandExecution.
    std::string tool_name = tool_member.is_string() ? tool_member.get<std::string>() : *type;
    auto action = string_member(member_or_null(item, "arguments"), "action");
    receipt.action = action ? *action : tool_name;

    // A structuredContent of null is what a failed MCP call carries: it tells nothing, so the text
    // content decides the receipt as it does when the member is missing.
    Json result = nullptr;
    const Json& structured = member_or_null(member_or_null(item, "result"), "structuredContent");
    if (!structured.is_null()) {
        result = structured;
    } else {
        const Json& content = member_or_null(member_or_null(item, "result"), "content");
        // Text content is used only when it is a single entry that parses as JSON. With several
        // entries or plain prose the result stays null and the item's own fields decide.
        if (content.is_array() && content.size() == 1) {
            if (auto text = string_member(content[0], "text")) {
                if (auto parsed = parse_json(*text)) result = std::move(*parsed);
            }
        }
    }

    const bool read = is_vaskor_read_tool(tool_name, receipt.action);
    const bool read_succeeded = read && tool_result_succeeded(result);
    // A read that succeeded is recorded as observed whatever status its data carries, since that
    // status may describe the thing read and not the call.
    receipt.result_status = read_succeeded ? std::optional<std::string>("observed") : tool_operation_status(result);

    const Json& error = member_or_null(item, "error");
    const Json& exit_code = member_or_null(item, "exitCode");
    bool success = true;
    // The checks go from the most explicit sign of failure to the weakest, and the first that
    // applies settles it. An error member of null does not count as an error.
    if (has_member(item, "error") && !error.is_null()) {
        success = false;
    } else if (!read_succeeded && tool_result_failed(result)) {
        success = false;
    } else if (const Json& is_error = member_or_null(member_or_null(item, "result"), "isError");
               is_error.is_boolean() && is_error.get<bool>()) {
        success = false;
    } else if ((exit_code.is_number_integer() && !exit_code.is_number_unsigned() &&
                exit_code.get<std::int64_t>() != 0) ||
               (exit_code.is_number_unsigned() && exit_code.get<std::uint64_t>() != 0 &&
                exit_code.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))) {
        success = false;
    } else if (receipt.result_status &&
               (*receipt.result_status == "error" || *receipt.result_status == "failed" ||
                *receipt.result_status == "rejected" || *receipt.result_status == "cancelled")) {
        success = false;
    } else if (string_member(item, "status") != std::optional<std::string>("completed")) {
        success = false;
    }
    receipt.success = success;

    if (read) {
        receipt.tier = ReceiptTier::observe;
        receipt.state = success ? ReceiptState::observed : ReceiptState::failed;
    } else {
        receipt.tier = tool_risk_tier(tool_name, ascii_lowercase(receipt.action));
        if (!success) {
            receipt.state = ReceiptState::failed;
        } else if (is_saved_draft_receipt(unwrap_http_envelope(result))) {
            receipt.state = ReceiptState::drafted;
        } else if (receipt.result_status == std::optional<std::string>("needs_review")) {
            receipt.state = ReceiptState::needs_review;
        } else if (receipt.result_status == std::optional<std::string>("verified")) {
            receipt.state = ReceiptState::verified;
        } else {
            receipt.state = ReceiptState::accepted;
        }
    }

    if (!result.is_null()) {
        // Moves the result away, so everything that reads it has to come before this. Without a
        // result the receipt keeps the error member, and failing that just the status, for example
        // {"status":"completed"}.
        receipt.result = std::move(result);
    } else if (has_member(item, "error")) {
        receipt.result = error;
    } else {
        receipt.result = {{"status", member_or_null(item, "status")}};
    }
    return receipt;
}

void complete_codex_turn(CodexConnection& connection, const CodexConnection::Hold& hold, const Json& params) {
    const auto turn_id = json_pointer_str(params, "/turn/id");
    std::optional<ActiveTurn> turn = connection.visit_turn([&](std::optional<ActiveTurn>& active) {
        // The turn is compared and taken out in one visit. A second completion of the same turn,
        // such as one arriving after a local failure, finds none and emits nothing.
        if (!active || !active->turn_id || !names_thread(params, active->thread_id) || turn_id != active->turn_id) {
            return std::optional<ActiveTurn>();
        }
        return std::exchange(active, std::nullopt);
    });
    if (!turn) return;
    // A completion that does not state its status is treated as failed.
    std::string status = json_pointer_str(params, "/turn/status").value_or("failed");
    // Questions still open belong to the turn that just ended, so they are dropped before its end
    // is announced.
    connection.drop_interactions();

    std::optional<std::string> candidate = std::move(turn->final_answer_candidate);
    const Json& turn_json = member_or_null(params, "turn");
    std::string view = string_member(turn_json, "itemsView").value_or("full");
    const Json& items = member_or_null(turn_json, "items");
    // A full, non-empty item list is replayed from scratch and outranks what was tracked live.
    // With a partial view or an empty list the live candidate stands.
    if (view == "full" && items.is_array() && !items.empty()) {
        candidate.reset();
        for (const Json& item : items) track_final_answer(candidate, item);
    }

    std::optional<std::string> error;
    if (auto message = json_pointer_str(params, "/turn/error/message")) {
        error = redact_secrets(*message);
    } else {
        error = std::move(turn->error);
    }

    // The answer goes out ahead of TurnFinished, and only for a completed turn without an error. A
    // completed turn with no candidate is reported as incomplete, with a text that says so.
    if (status == "completed" && !error) {
        if (!candidate) {
            status = "incomplete";
            error = std::string(COMPLETED_WITHOUT_ANSWER_TEXT);
        } else {
            hold.emit({CodexSessionEvent::Message{std::move(*candidate)}});
        }
    }
    hold.emit({CodexSessionEvent::TurnFinished{std::move(status), std::move(error)}});
}

void fail_codex_turn(CodexConnection& connection, const std::string& thread_id, const std::string& turn_id,
                     const std::string& message) {
    connection.serialized([&](const CodexConnection::Hold& hold) {
        // Checked inside serialized, so a failure that comes late, after the turn ended or another
        // began, does not close the connection. A turn whose id is not yet known does not match
        // either.
        const bool running = connection.visit_turn([&](const std::optional<ActiveTurn>& turn) {
            return turn && turn->thread_id == thread_id && turn->turn_id == std::optional<std::string>(turn_id);
        });
        if (!running) return;
        // Closed before the turn is completed, so whoever reacts to TurnFinished already finds the
        // connection closed.
        connection.close();
        complete_codex_turn(connection, hold, failed_turn_params(thread_id, turn_id, message));
    });
}

void handle_codex_notification(CodexConnection& connection, const std::string& method, const Json& params) {
    // For callers outside a serialized body; code already inside one passes its hold to the
    // overload below.
    connection.serialized(
        [&](const CodexConnection::Hold& hold) { handle_codex_notification(connection, hold, method, params); });
}

void handle_codex_notification(CodexConnection& connection, const CodexConnection::Hold& hold,
                               const std::string& method, const Json& params) {
    const std::optional<std::string> thread = params.is_object() ? string_member(params, "threadId") : std::nullopt;
    // Comes before everything else: a held-back notification must not note progress or touch the
    // turn now.
    if (connection.hold_back(thread, {method, params, std::nullopt})) return;

    // Placed ahead of the branches so that item methods without a branch of their own also count
    // as progress.
    if (method.rfind("item/", 0) == 0 && is_current_turn_event(connection, params)) connection.note_progress();

    if (method == "error") {
        const Json& will_retry = member_or_null(params, "willRetry");
        // The app server is going to try again by itself, so the turn is still running and nothing
        // is reported.
        if (will_retry.is_boolean() && will_retry.get<bool>()) return;
        if (!is_current_turn_event(connection, params)) return;
        auto text = json_pointer_str(params, "/error/message");
        std::string message = text ? redact_secrets(*text) : std::string(TURN_FAILED_DEFAULT_TEXT);
        // The id is copied from whichever place the event carries it, because complete_codex_turn
        // compares it with the active turn once more.
        Json id = nullptr;
        if (has_member(params, "turnId")) {
            id = params["turnId"];
        } else if (auto nested = member_or_null(member_or_null(params, "turn"), "id"); !nested.is_null()) {
            id = nested;
        }
        Json completed = {{"threadId", member_or_null(params, "threadId")},
                          {"turn", {{"id", id}, {"status", "failed"}, {"error", {{"message", message}}}}}};
        complete_codex_turn(connection, hold, completed);
    } else if (method == "item/started") {
        if (!is_current_turn_event(connection, params)) return;
        auto type = json_pointer_str(params, "/item/type");
        if (!type) return;
        if (*type == "fileChange") record_file_change_paths(connection, params);
        // The start of new work or of a new message already invalidates the candidate, without
        // waiting for that item to complete.
        if (is_action_item_type(*type) || *type == "agentMessage") {
            connection.visit_turn([](std::optional<ActiveTurn>& turn) {
                if (turn) turn->final_answer_candidate.reset();
            });
        }
        if (*type == "mcpToolCall" || *type == "dynamicToolCall") {
            hold.emit({CodexSessionEvent::Activity{std::string(TOOL_ACTIVITY_TEXT)}});
        }
    } else if (method == "item/completed") {
        if (!is_current_turn_event(connection, params)) return;
        const Json& item = member_or_null(params, "item");
        connection.visit_turn([&](std::optional<ActiveTurn>& turn) {
            if (turn) track_final_answer(turn->final_answer_candidate, item);
        });
        if (auto receipt = receipt_from_codex_item(item)) hold.emit({std::move(*receipt)});
    } else if (method == "turn/completed") {
        complete_codex_turn(connection, hold, params);
    } else if (method == "thread/status/changed") {
        const bool changed = connection.visit_turn([&](const std::optional<ActiveTurn>& turn) {
            // Matched by thread alone, so it also applies before the turn id is known. A missing
            // status type counts as not active.
            return turn && names_thread(params, turn->thread_id) &&
                   json_pointer_str(params, "/status/type") != std::optional<std::string>("active");
        });
        if (changed) connection.note_status_changed();
    } else if (method == "item/agentMessage/delta") {
        auto delta = string_member(params, "delta");
        if (!delta || !is_current_turn_event(connection, params)) return;
        const bool running = connection.visit_turn([&](std::optional<ActiveTurn>& turn) {
            if (!turn) return false;
            // Text is streaming again, so an earlier completed message can no longer be the last
            // word.
            turn->final_answer_candidate.reset();
            auto item_id = string_member(params, "itemId");
            if (!delta->empty() && item_id) {
                // Separates messages in the stream: "One" from item m1 followed by "Two" from m2
                // is emitted as "One" and then "\n\nTwo". Empty deltas do not update the last
                // item, so the break is kept for the first real text. A delta without an item id
                // passes through unchanged.
                if (turn->last_delta_item_id && *turn->last_delta_item_id != *item_id) delta->insert(0, "\n\n");
                turn->last_delta_item_id = *item_id;
            }
            return true;
        });
        if (!running) return;
        hold.emit({CodexSessionEvent::Delta{std::move(*delta)}});
    } else if (method == "item/mcpToolCall/progress") {
        if (is_current_turn_event(connection, params)) {
            hold.emit({CodexSessionEvent::Activity{std::string(TOOL_ACTIVITY_TEXT)}});
        }
    }
}

}  // namespace zelk
