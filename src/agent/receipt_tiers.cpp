/*
 * Judges a tool call in two independent steps: its risk from the tool name and action alone, and
 * its outcome from the JSON result. The outcome functions first open an HTTP envelope where there
 * is one, then look up a few fixed members. Small typed helpers treat a missing member and one of
 * the wrong type alike, as no evidence, so odd results fall through to weaker answers. The order
 * of the tests carries the rules in both steps: earlier tests win, and moving one changes
 * verdicts.
 */
#include "agent/receipt_tiers.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/ascii.h"
#include "base/json_pointer.h"
#include "base/uuid.h"

namespace zelk {
namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Compares exactly, so callers that want to ignore letter case must lowercase the text first.
bool is_one_of(std::string_view text, std::initializer_list<std::string_view> options) {
    return std::find(options.begin(), options.end(), text) != options.end();
}

// A JSON number written as an integer of 0 or more. Values built in code hold small integers as
// signed numbers, so both integer kinds count; floating-point numbers never do.
std::optional<std::uint64_t> non_negative_integer(const Json* value) {
    if (value == nullptr) {
        return std::nullopt;
    }
    if (value->is_number_unsigned()) {
        return value->get<std::uint64_t>();
    }
    // The unsigned kind has to be tested first, because the library also counts it as an integer
    // and a value above the signed range would turn negative here. -1 and 200.0 both give none.
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(value->get<std::int64_t>());
    }
    return std::nullopt;
}

// A missing or non-boolean value is false for either expectation. Asking for false therefore finds
// an explicit false, which is not the same as negating a test for true.
bool is_bool(const Json* value, bool expected) {
    return value != nullptr && value->is_boolean() && value->get<bool>() == expected;
}

// Guards the get_ref calls, which throw on a value of another type.
bool is_string(const Json* value) { return value != nullptr && value->is_string(); }

bool is_failure_status(std::string_view status) {
    return is_one_of(status, {"error", "failed", "rejected", "cancelled"});
}

// These statuses are reported as they stand, ahead of the rules for HTTP 202 and for "completed".
// "unknown" and "needs_review" belong here too: neither says that the operation ended.
bool is_in_progress_status(std::string_view status) {
    return is_one_of(status, {"queued", "pending", "running", "planned", "sending", "unknown", "planning", "applying",
                              "accepted", "verifying", "processing", "needs_review"});
}

// A completed operation counts as verified only when its own record proves it: a UUID id, a
// progress of N verified out of N > 0, and exactly N steps that each read verified.
bool proves_verified(const Json& body) {
    if (!body.is_object()) {
        return false;
    }
    const Json* id = find_member(body, "id");
    if (!is_string(id) || !parse_uuid(id->get_ref<const std::string&>())) {
        return false;
    }
    const std::optional<std::uint64_t> total = non_negative_integer(find_at_pointer(body, "/progress/total"));
    if (!total || *total == 0) {
        return false;
    }
    const std::optional<std::uint64_t> verified = non_negative_integer(find_at_pointer(body, "/progress/verified"));
    if (!verified || *verified != *total) {
        return false;
    }
    const Json* steps = find_member(body, "steps");
    // The counters alone are not enough: 3 verified of 3 with two listed steps is no proof.
    if (steps == nullptr || !steps->is_array() || steps->size() != *total) {
        return false;
    }
    // all_steps_verified accepts an empty list, but one cannot arrive here, since the size equals
    // a total above 0.
    return all_steps_verified(steps->get_ref<const Json::array_t&>());
}

}  // namespace

std::string_view receipt_tier_text(ReceiptTier tier) {
    switch (tier) {
        case ReceiptTier::observe: return "observe";
        case ReceiptTier::draft: return "draft";
        case ReceiptTier::operate: return "operate";
        case ReceiptTier::irreversible: return "irreversible";
    }
    // Reached only by a value outside the enumerators, which a cast could produce.
    return "operate";
}

std::string_view receipt_state_text(ReceiptState state) {
    switch (state) {
        case ReceiptState::pending: return "pending";
        case ReceiptState::observed: return "observed";
        case ReceiptState::drafted: return "drafted";
        case ReceiptState::accepted: return "accepted";
        case ReceiptState::verified: return "verified";
        case ReceiptState::needs_review: return "needs_review";
        case ReceiptState::failed: return "failed";
        case ReceiptState::unknown: return "unknown";
    }
    return "unknown";
}

// The part after the last "__" is compared, so "mcp__x__Zelk_Start" counts as "zelk_start"; a name
// without "__" is compared whole.
bool is_vaskor_read_tool(std::string_view tool_name, std::string_view action) {
    const std::size_t separator = tool_name.rfind("__");
    const std::string short_name =
        ascii_lowercase(separator == std::string_view::npos ? tool_name : tool_name.substr(separator + 2));
    if (std::find(VASKOR_READ_TOOLS.begin(), VASKOR_READ_TOOLS.end(), short_name) != VASKOR_READ_TOOLS.end()) {
        return true;
    }
    const std::string lower_action = ascii_lowercase(action);
    return lower_action.starts_with("get_") || lower_action.starts_with("list_");
}

// Reading is tested first, so "get_removed_items" is an observe call despite containing "remove".
// The irreversible words come before the draft ones, so "delete_draft" is irreversible. Those
// words match anywhere in the action, which makes "resend_invite" irreversible as well.
ReceiptTier tool_risk_tier(std::string_view tool_name, std::string_view action) {
    const std::string name = ascii_lowercase(tool_name);
    const std::string lower_action = ascii_lowercase(action);
    if (is_vaskor_read_tool(name, lower_action)) {
        return ReceiptTier::observe;
    }
    if (contains(lower_action, "delete") || contains(lower_action, "remove") || contains(lower_action, "send_")) {
        return ReceiptTier::irreversible;
    }
    if (contains(lower_action, "draft") || lower_action.starts_with("create_") || lower_action.starts_with("edit_") ||
        lower_action.starts_with("update_")) {
        return ReceiptTier::draft;
    }
    return ReceiptTier::operate;
}

// Returns a reference into the argument, so the argument must outlive its use. A text "status"
// such as "completed" marks an operation record, not an envelope, which is why an integer is
// required.
const Json& unwrap_http_envelope(const Json& value) {
    if (!value.is_object() || !non_negative_integer(find_member(value, "status")) ||
        is_bool(find_member(value, "truncated"), true)) {
        return value;
    }
    const Json* body = find_member(value, "body");
    return (body != nullptr && body->is_object()) ? *body : value;
}

std::optional<std::string> tool_operation_status(const Json& result) {
    if (is_bool(find_member(result, "truncated"), true)) {
        return std::nullopt;
    }
    const Json& body = unwrap_http_envelope(result);

    std::vector<std::string> candidates;
    // The order is the precedence: the first text found becomes the fallback answer below. Numeric
    // statuses are skipped.
    for (std::string_view pointer : {"/operation_status", "/data/operation_status", "/status", "/data/status"}) {
        const Json* found = find_at_pointer(body, pointer);
        if (is_string(found)) {
            candidates.push_back(ascii_lowercase(found->get_ref<const std::string&>()));
        }
    }

    // Looks through all candidates before anything else, so a "failed" under "data" wins over a
    // "completed" at the top.
    for (const std::string& candidate : candidates) {
        if (is_failure_status(candidate)) {
            return candidate;
        }
    }
    // Takes an explicit false; a result without a verification is not held back. A "running"
    // operation whose verification failed reads "needs_review".
    if (is_bool(find_at_pointer(body, "/verification/ok"), false) ||
        is_bool(find_at_pointer(body, "/data/verification/ok"), false)) {
        return "needs_review";
    }
    for (const std::string& candidate : candidates) {
        if (is_in_progress_status(candidate)) {
            return candidate;
        }
    }
    // Read from the result, not the body, because the HTTP code sits in the envelope. A more
    // precise status such as "queued" has already been returned, while "completed" with 202
    // becomes "accepted".
    if (non_negative_integer(find_member(result, "status")) == 202u) {
        return "accepted";
    }
    if (candidates.empty()) {
        return std::nullopt;
    }
    // Without proof the answer stays "completed", so callers can tell a claim from a verified
    // result.
    if (candidates.front() == "completed" && proves_verified(body)) {
        return "verified";
    }
    return candidates.front();
}

bool tool_result_is_failure(const Json& result) {
    const std::optional<std::uint64_t> status = non_negative_integer(find_member(result, "status"));
    if (status && *status >= 400) {
        return true;
    }
    // Checked before unwrapping, since the body would hide a "success" that stands beside it.
    if (is_bool(find_member(result, "success"), false)) {
        return true;
    }
    const Json& body = unwrap_http_envelope(result);
    return is_bool(find_member(body, "success"), false) || is_bool(find_at_pointer(body, "/data/success"), false);
}

bool tool_result_failed(const Json& result) {
    if (tool_result_is_failure(result)) {
        return true;
    }
    // Catches a result that the HTTP code does not mark, such as status 200 with a body that reads
    // "rejected".
    const std::optional<std::string> status = tool_operation_status(result);
    return status && is_failure_status(*status);
}

// Among HTTP codes 200 alone is enough; 201 also needs a top-level "success" of true. Status words
// are not considered here but in tool_result_failed.
bool tool_result_succeeded(const Json& result) {
    if (tool_result_is_failure(result) || !result.is_object()) {
        return false;
    }
    if (non_negative_integer(find_member(result, "status")) == 200u) {
        return true;
    }
    return is_bool(find_member(result, "success"), true);
}

// The paths start at the body, so an envelope has to be unwrapped first. A head sequence of 0 is
// valid.
bool is_saved_draft_receipt(const Json& value) {
    return value.is_object() && is_bool(find_member(value, "success"), true) &&
           is_bool(find_at_pointer(value, "/data/saved_draft"), true) &&
           is_string(find_at_pointer(value, "/data/page_id")) &&
           is_string(find_at_pointer(value, "/data/collaboration_generation_id")) &&
           non_negative_integer(find_at_pointer(value, "/data/collaboration_head_sequence")).has_value() &&
           is_string(find_at_pointer(value, "/data/operation_id"));
}

// Both members must match in exact letter case; "Verified" does not count, unlike in
// tool_operation_status, which lowercases what it reads.
bool all_steps_verified(const std::vector<Json>& steps) {
    return std::all_of(steps.begin(), steps.end(), [](const Json& step) {
        const Json* status = find_member(step, "status");
        const Json* operation_status = find_member(step, "operation_status");
        return is_string(status) && status->get_ref<const std::string&>() == "verified" &&
               is_string(operation_status) && operation_status->get_ref<const std::string&>() == "verified";
    });
}

}  // namespace zelk
