/*
 * Turns receipts and approvals into JSON, ties an event to its run record, and cleans text meant
 * for display. Receipts are matched through one lookup of the call id, which treats a missing id
 * as null, so comparing and removing follow the same rule. A receipt has two output paths, a JSON
 * value and directly written text, and both must yield the same members. Nothing here keeps state
 * between calls: results go back by value or into the object, list or slot the caller passes in.
 */
#include "agent/run_records.h"

#include "agent/redaction.h"
#include "base/utf8.h"

namespace zelk {
namespace {

constexpr char32_t kEscape = 0x1B;

// Returns a reference into the receipt, or to a static null that outlives the call, so nothing is
// copied. The receipt must stay alive and unchanged while the result is used.
const Json& call_id_of(const Json& receipt) {
    static const Json kNull = nullptr;
    if (!receipt.is_object()) return kNull;
    const auto it = receipt.find("call_id");
    return it == receipt.end() ? kNull : *it;
}

// Covers 0x00 to 0x1F and 0x7F to 0x9F, less the three whitespace controls let through first.
// U+0085 is dropped, for example, while U+00A0 is kept.
bool is_dropped_control(char32_t cp) {
    if (cp == U'\t' || cp == U'\n' || cp == U'\r') return false;
    return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
}

// The type test must come before get_ref, which throws when the value is not a string. A runId
// sent as the number 7 therefore does not match the text "7".
bool equals_string_member(const Json& event, const char* name, const std::string& expected) {
    const auto it = event.find(name);
    return it != event.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

}  // namespace

bool call_id_differs(const Json& a, const Json& b) { return call_id_of(a) != call_id_of(b); }

void remove_receipts_by_call_id(std::vector<Json>& receipts, const Json& new_receipt) {
    // Every receipt of a run passes through here against a full list: the new call id is looked up
    // once, and a string id is compared as a string.
    const Json& wanted = call_id_of(new_receipt);
    // The id refers into new_receipt, so new_receipt must not be an element of the list: erasing
    // moves elements around while the comparison still reads the id.
    if (wanted.is_string()) {
        const std::string& id = wanted.get_ref<const std::string&>();
        std::erase_if(receipts, [&](const Json& receipt) {
            const Json& other = call_id_of(receipt);
            return other.is_string() && other.get_ref<const std::string&>() == id;
        });
        return;
    }
    // Reached for a null, missing or non-string id. Null equals null here, so a new receipt
    // without a call id removes the earlier receipts that have none, non-object entries included.
    std::erase_if(receipts, [&](const Json& receipt) { return call_id_of(receipt) == wanted; });
}

// The pointer returned is the address of the caller's own record, so it is valid just as long as
// that record is.
AgentRun* match_run_record(const Json& event, AgentRun& record) {
    if (!event.is_object()) return nullptr;
    if (!equals_string_member(event, "runId", record.run_id)) return nullptr;
    if (!equals_string_member(event, "workspaceKey", record.workspace_key)) return nullptr;
    if (!equals_string_member(event, "provider", record.provider)) return nullptr;
    return &record;
}

void write_provider_value(Json& object, std::string_view name, Provider provider) {
    object[std::string(name)] = std::string(provider_name(provider));
}

// Works in one pass, decoding a character at a time and counting just those kept. For a, ESC,
// "[31m", b and 0x07 the result is "ab" with a count of 2: the sequence and the control character
// use up none of the limit.
std::string clip_display_text(std::string_view text) {
    std::string kept;
    std::size_t kept_chars = 0;
    std::size_t pos = 0;
    while (pos < text.size() && kept_chars < DISPLAY_TEXT_LIMIT_CHARS) {
        const std::size_t start = pos;
        const char32_t cp = utf8_decode_next(text, pos);
        // Escape is itself a control character, so it has to be tested before is_dropped_control.
        // Otherwise it alone would go and the rest of its sequence, such as "[31m", would stay as
        // visible text.
        if (cp == kEscape) {
            if (pos >= text.size()) break;
            const char32_t next = utf8_decode_next(text, pos);
            // The bracket is already consumed at this point. It lies within the range of final
            // bytes, so reading it inside the loop would end the sequence at once. Any other
            // character after an escape is dropped together with it.
            if (next == U'[') {
                // A terminal control sequence runs up to its final byte; an unfinished one
                // swallows the rest of the text.
                bool finished = false;
                while (pos < text.size() && !finished) {
                    const char32_t c = utf8_decode_next(text, pos);
                    // In "31m" the digits 0x33 and 0x31 lie below the range and m, 0x6D, ends the
                    // sequence.
                    finished = c >= 0x40 && c <= 0x7E;
                }
            }
            continue;
        }
        if (is_dropped_control(cp)) continue;
        // The original bytes are copied, so a byte that is not valid UTF-8 stays as it came.
        kept.append(text.substr(start, pos - start));
        ++kept_chars;
    }
    // Redaction runs on the cleaned text, so a control character in the middle of a token no
    // longer splits it. The limit was applied earlier and does not bound what redaction returns.
    return redact_secrets(kept);
}

// An empty text still gives a message, since just an absent one is refused; blank texts are turned
// away in set_final_answer.
std::optional<CodexAgentMessage> classify_codex_agent_message(const std::optional<std::string>& text,
                                                              const Json& item) {
    if (!text) return std::nullopt;
    if (item.is_object()) {
        const auto phase = item.find("phase");
        if (phase != item.end() && phase->is_string() && phase->get_ref<const std::string&>() != "final_answer") {
            return CodexAgentMessage{CodexAgentMessage::Kind::Progress, *text};
        }
    }
    return CodexAgentMessage{CodexAgentMessage::Kind::FinalAnswer, *text};
}

void set_final_answer(std::optional<std::string>& slot, std::string_view text,
                      const std::optional<std::string>& phase) {
    const bool final_phase = !phase || *phase == "final_answer";
    // Trimming serves the blank test alone; the text is stored with its surrounding whitespace. A
    // blank text or another phase also clears an answer stored by an earlier call.
    if (final_phase && !utf8_trim(text).empty()) {
        slot = std::string(text);
    } else {
        slot.reset();
    }
}

Json pending_approval_value(const PendingApproval& approval) {
    Json value = Json::object();
    value["requestId"] = approval.request_id;
    value["serverName"] = approval.server_name;
    value["toolTitle"] = approval.tool_title;
    value["message"] = approval.message;
    value["arguments"] = approval.arguments;
    // A present but empty list is written as an empty array, which keeps it distinct from an
    // approval without questions.
    if (approval.questions) {
        Json questions = Json::array();
        for (const ApprovalQuestion& question : *approval.questions) {
            Json options = Json::array();
            for (const ApprovalOption& option : question.options) {
                options.push_back(Json{{"label", option.label}, {"description", option.description}});
            }
            questions.push_back(Json{{"id", question.id},
                                     {"header", question.header},
                                     {"question", question.question},
                                     {"options", std::move(options)},
                                     {"isSecret", question.is_secret}});
        }
        value["questions"] = std::move(questions);
    }
    return value;
}

void serialize_approval_member(Json& object, const PendingApproval& approval) {
    object["approval"] = pending_approval_value(approval);
}

// Moves the strings and the evidence out of the receipt, so the caller must not rely on their
// contents afterwards. The order of the assignments does not shape the output, because Json sorts
// its members.
Json action_receipt_json(ActionReceipt&& receipt) {
    Json value = Json::object();
    value["version"] = receipt.version;
    value["receipt_id"] = std::move(receipt.receipt_id);
    value["call_id"] = std::move(receipt.call_id);
    value["source"] = std::string(provider_name(receipt.source));
    value["source_run_id"] = std::move(receipt.source_run_id);
    value["workspace_key"] = std::move(receipt.workspace_key);
    value["action"] = std::move(receipt.action);
    if (receipt.server) value["server"] = std::move(*receipt.server);
    value["tier"] = std::string(receipt_tier_text(receipt.tier));
    value["state"] = std::string(receipt_state_text(receipt.state));
    value["success"] = receipt.success ? Json(*receipt.success) : Json(nullptr);
    if (receipt.result_status) value["result_status"] = std::move(*receipt.result_status);
    value["evidence"] = std::move(receipt.evidence);
    value["created_at"] = std::move(receipt.created_at);
    return value;
}

// Copies the receipt and hands the copy to the moving overload, so both share one member list and
// the caller's receipt stays intact.
Json action_receipt_json(const ActionReceipt& receipt) { return action_receipt_json(ActionReceipt(receipt)); }

// Must be kept in step with action_receipt_json: a member added there needs its sorted place here
// too, as "result_status" comes before "server" and "server" before "source".
std::optional<std::string> action_receipt_text(const ActionReceipt& receipt) {
    std::optional<std::string> evidence = dump_compact_strict(receipt.evidence);
    if (!evidence) return std::nullopt;
    std::string out;
    out.reserve(evidence->size() + 320);
    bool ok = true;
    // Each name brings its own punctuation. "action" is written unconditionally and opens the
    // object, so an optional member can be left out without a stray comma. After the first failure
    // no more text is escaped, and the partial output is discarded at the end.
    const auto member = [&](std::string_view name, std::string_view text) {
        out += name;
        ok = ok && append_json_string(out, text);
    };
    // The members in the sorted order of the object `action_receipt_json` builds.
    member("{\"action\":", receipt.action);
    member(",\"call_id\":", receipt.call_id);
    member(",\"created_at\":", receipt.created_at);
    out += ",\"evidence\":";
    out += *evidence;
    member(",\"receipt_id\":", receipt.receipt_id);
    if (receipt.result_status) member(",\"result_status\":", *receipt.result_status);
    if (receipt.server) member(",\"server\":", *receipt.server);
    member(",\"source\":", provider_name(receipt.source));
    member(",\"source_run_id\":", receipt.source_run_id);
    member(",\"state\":", receipt_state_text(receipt.state));
    out += ",\"success\":";
    out += receipt.success ? (*receipt.success ? "true" : "false") : "null";
    member(",\"tier\":", receipt_tier_text(receipt.tier));
    out += ",\"version\":";
    out += std::to_string(receipt.version);
    member(",\"workspace_key\":", receipt.workspace_key);
    out += '}';
    if (!ok) return std::nullopt;
    return out;
}

void serialize_receipt_member(Json& object, const ActionReceipt& receipt) {
    object["receipt"] = action_receipt_json(receipt);
}

}  // namespace zelk
