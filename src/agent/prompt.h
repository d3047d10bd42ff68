// The user turn that every local agent run sends its agent: a fixed Swedish framing, the page
// context (sanitised, and summarised to fit its budget), the thread the user just put aside, the
// arguments of the first zelk_start call and the user's source materials. The user's own message
// reaches the agent only as the member "task" of START_ARGUMENTS.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/request.h"
#include "base/json.h"

namespace zelk {

// The largest serialised page context put into the prompt, in bytes.
inline constexpr std::size_t CONTEXT_LIMIT_BYTES = 24000;
// The largest total of source material text, in characters (checked by the start).
inline constexpr std::size_t SOURCE_TEXT_LIMIT_CHARS = 90000;
// Members kept of each object by `summarize_json_value`.
inline constexpr std::size_t SUMMARY_OBJECT_MEMBERS = 20;

// One try at fitting a large context: characters kept of each text and items kept of each list.
struct SummaryStage {
    std::size_t chars;
    std::size_t items;
};
inline constexpr SummaryStage SUMMARY_STAGES[] = {{512, 12}, {256, 8}, {64, 4}, {0, 1}};

// The requests of a previous thread looked at, counted from its end.
inline constexpr std::size_t PREVIOUS_THREAD_REQUESTS = 5;

inline constexpr std::string_view NO_CONTEXT_TEXT = "Ingen säker sidkontext skickades.";
inline constexpr std::string_view SUMMARIZED_CONTEXT_NOTE =
    "Large page summarized. Use zelk_start for the current page and read the exact target before editing. "
    "Omitted content is not empty content.";
inline constexpr std::string_view MINIMAL_CONTEXT_NOTE = "Read the current page with zelk_start before editing.";
inline constexpr std::string_view SUMMARIZED_SUFFIX = "… [summarized]";

// The prompt of a run. Never fails. Thread-safe.
std::string build_prompt(const LocalAgentRequest& request, std::string_view write_key_prefix);

// The run id, a hyphen and a new random version-4 UUID (lowercase, hyphenated). Thread-safe.
std::string make_write_key_prefix(std::string_view run_id);

// A shortened copy of a JSON value: texts longer than `chars` characters are cut and marked with
// "… [summarized]", lists keep their first `items` items, objects their first 20 members with the
// priority members first (their scalar values and texts kept whole). Thread-safe.
Json summarize_json_value(const Json& value, std::size_t chars, std::size_t items);

// True for the 14 member names that identify what a page shows (exact, case-sensitive).
bool is_priority_context_key(std::string_view name);

// The context text of the prompt: the sanitised context when it fits 24,000 bytes, else the first
// summary stage that fits, else a minimal object (or the no-context text). Thread-safe.
std::string prompt_context_text(const std::optional<Json>& context);

// Steps through the last five of `requests`: `position` counts within those five and starts at 0.
// Answers the next excerpt that is not empty after clipping and redaction, or none at the end.
std::optional<std::string> next_request_excerpt(const std::vector<std::string>& requests, std::size_t& position);

// The total number of characters (not bytes) of the materials' texts. Thread-safe.
std::size_t source_materials_char_count(const std::vector<SourceMaterial>& materials);

}  // namespace zelk
