/*
 * Builds the prompt for an agent program and turns what the program prints into a preview that may
 * be stored. The provider decides how the output is read: one JSON document for Claude, a stream
 * of JSON lines for Codex. Either way, answer text goes through the same fence removal and
 * parsing. Parsing settles only that there is a JSON answer; check_proposal_output must still
 * compare its structure, size and cited sources with the request. Nothing is kept between calls.
 */
#include "proposal/output.h"

#include <set>

#include "base/utf8.h"

namespace zelk {

namespace {

bool text_passes(const Json* value, std::size_t minimum, std::size_t maximum) {
    return value != nullptr && check_text_limits(*value, minimum, maximum);
}

// False for a missing member or one that is not a string, so callers can pass a lookup's result
// straight in.
bool is_type(const Json* value, std::string_view type) {
    return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == type;
}

// Whether arrays and objects nest more than `limit` levels deep (a scalar is level 0).
bool nested_deeper_than(const Json& value, std::size_t limit) {
    // The limit shrinks by one per level. With a limit of 1, [1] passes, while in [[1]] the inner
    // array meets limit 0 and gives true. The recursion stops there, however deep the value goes
    // on.
    if (!value.is_array() && !value.is_object()) return false;
    if (limit == 0) return true;
    for (const Json& element : value) {
        if (nested_deeper_than(element, limit - 1)) return true;
    }
    return false;
}

std::optional<Json> parse_answer_text(std::string_view text) {
    auto value = parse_json(strip_json_fence(text));
    if (!value) return std::nullopt;
    return std::move(*value);
}

std::optional<Json> parse_claude_answer(std::string_view output) {
    auto result = parse_json(output);
    if (!result) return std::nullopt;
    const Json* is_error = find_member(*result, "is_error");
    // Only a literal true rejects here; when the member is missing or of another type, the subtype
    // below decides.
    if (is_error != nullptr && is_error->is_boolean() && is_error->get<bool>()) return std::nullopt;
    if (!is_type(find_member(*result, "subtype"), "success")) return std::nullopt;
    // Structured output is taken as it is and wins over "result", which is text and may need its
    // fence removed.
    if (const Json* structured = find_member(*result, "structured_output")) return *structured;
    const Json* text = find_member(*result, "result");
    if (text == nullptr || !text->is_string()) return std::nullopt;
    return parse_answer_text(text->get_ref<const std::string&>());
}

std::optional<Json> parse_codex_answer(std::string_view output) {
    bool turn_completed = false;
    // Codex reports a transient failure that it then retries as an "error" line; only an error
    // that no later completed turn overcomes fails the answer.
    bool error_pending = false;
    std::optional<std::string> answer;
    while (!output.empty()) {
        const auto end = output.find('\n');
        std::string_view line = output.substr(0, end);
        // Moves past the line feed, or to the end when there is none, so a last line without one
        // is still read and the loop ends.
        output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);

        auto event = parse_json(line);
        // A line that is not JSON is skipped and does not spoil the answer around it.
        if (!event) continue;
        const Json* type = find_member(*event, "type");
        // Final, unlike "error": no later completed turn can make up for it.
        if (is_type(type, "turn.failed")) return std::nullopt;
        if (is_type(type, "error")) {
            error_pending = true;
        } else if (is_type(type, "turn.completed")) {
            turn_completed = true;
            // An error followed by a completed turn is forgiven; a completed turn followed by an
            // error is not.
            error_pending = false;
        } else if (is_type(type, "item.completed")) {
            const Json* item = find_member(*event, "item");
            if (item == nullptr || !item->is_object() || !is_type(find_member(*item, "type"), "agent_message"))
                continue;
            const Json* text = find_member(*item, "text");
            if (text != nullptr && text->is_string()) {
                // Each agent message replaces the one before, so the last one is the answer.
                answer = text->get<std::string>();
            } else {
                // A last message without text must not let an earlier one pass as the answer.
                answer.reset();
            }
        }
    }
    if (!turn_completed || error_pending || !answer) return std::nullopt;
    return parse_answer_text(*answer);
}

// The lessons of one module against that module's entry of `sourcesByLesson`.
bool check_proposal_modules(const Json& modules, const Json& sources_by_lesson, const std::set<std::string>& ids) {
    for (std::size_t m = 0; m < modules.size(); ++m) {
        const Json& module = modules[m];
        const Json* lessons = find_member(module, "lessons");
        // In range only because check_proposal_output has compared the two lengths before calling.
        const Json& cited = sources_by_lesson[m];
        if (lessons == nullptr || !lessons->is_array() || !cited.is_array()) return false;
        if (!text_passes(find_member(module, "title"), 1, 300)) return false;
        // The equal sizes make cited[l] below valid for each lesson.
        if (lessons->empty() || lessons->size() > 30 || lessons->size() != cited.size()) return false;
        for (std::size_t l = 0; l < lessons->size(); ++l) {
            const Json& lesson = (*lessons)[l];
            if (!text_passes(find_member(lesson, "title"), 1, 300)) return false;
            if (!text_passes(find_member(lesson, "text"), 1, 30000)) return false;
            const Json& lesson_sources = cited[l];
            if (!lesson_sources.is_array() || lesson_sources.empty()) return false;
            for (const Json& id : lesson_sources) {
                // Each lesson needs at least one source, and each cited id must be among the
                // request's; citing the same one twice is allowed.
                if (!id.is_string() || ids.count(id.get_ref<const std::string&>()) == 0) return false;
            }
        }
    }
    return true;
}

}  // namespace

std::string build_proposal_prompt(const ProposalRequest& request) {
    // The fixed text must end so that the locale can follow it directly, as the next piece begins
    // with a full stop.
    std::string prompt(PROPOSAL_PROMPT);
    prompt += request.locale;
    prompt += ". Source data:\n";
    // Json keeps object members sorted, so this is the sorted compact form.
    prompt += dump_compact(request.input);
    return prompt;
}

std::optional<Json> parse_proposal_answer(Provider provider, std::string_view output) {
    return provider == Provider::Claude ? parse_claude_answer(output) : parse_codex_answer(output);
}

// The result is a view into `text`, which must outlive it. A fenced {} comes back as {}; a fence
// that is opened but not closed stays in place, and the parse then fails.
std::string_view strip_json_fence(std::string_view text) {
    const std::string_view trimmed = utf8_trim(text);
    std::string_view rest;
    // The longer opening is tested first; otherwise the word "json" would be left in front of the
    // value.
    if (trimmed.starts_with("```json")) {
        rest = trimmed.substr(7);
    } else if (trimmed.starts_with("```")) {
        rest = trimmed.substr(3);
    } else {
        return trimmed;
    }
    if (!rest.ends_with("```")) return trimmed;
    rest.remove_suffix(3);
    return utf8_trim(rest);
}

bool check_proposal_output(const Json& value, const ProposalRequest& request) {
    const Json* draft = find_member(value, "draft");
    const Json* modules = draft != nullptr ? find_member(*draft, "modules") : nullptr;
    const Json* sources_by_lesson = find_member(value, "sourcesByLesson");
    if (draft == nullptr || !draft->is_object() || modules == nullptr || !modules->is_array() ||
        sources_by_lesson == nullptr || !sources_by_lesson->is_array()) {
        return false;
    }
    if (!text_passes(find_member(*draft, "title"), 1, 300)) return false;
    // A minimum of 0 lets the description be blank, but it must be there and be a string.
    if (!text_passes(find_member(*draft, "description"), 0, 10000)) return false;
    if (modules->empty() || modules->size() > 20 || modules->size() != sources_by_lesson->size()) return false;
    // Measured in the form in which the preview is stored. A parsed answer is valid UTF-8, so the
    // replacing dump changes nothing.
    if (dump_compact(value).size() > PROPOSAL_PREVIEW_LIMIT_BYTES) return false;
    // The job file must be able to hold it: one depth limit for what is stored and what is read.
    if (nested_deeper_than(value, MAX_PROPOSAL_PREVIEW_DEPTH)) return false;

    // If the request has no usable sources the set stays empty, and every lesson then fails, since
    // each must cite a known id.
    std::set<std::string> ids;
    if (const Json* sources = find_member(request.input, "sources"); sources != nullptr && sources->is_array()) {
        for (const Json& source : *sources) {
            const Json* id = find_member(source, "id");
            if (id != nullptr && id->is_string()) ids.insert(id->get<std::string>());
        }
    }
    return check_proposal_modules(*modules, *sources_by_lesson, ids);
}

}  // namespace zelk
