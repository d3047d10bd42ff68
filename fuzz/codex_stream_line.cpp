// One line of Codex output: a JSON line of `codex exec`, as the run's stdout reader takes it, and
// the items of the app server's notifications, as its turn reads them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/codex_exec_stream.h"
#include "agent/output_readers.h"
#include "base/json.h"
#include "codex/turn_events.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    (void)zelk::parse_codex_exec_line(line);
    (void)zelk::decode_cli_line(zelk::Provider::Codex, line);
    auto value = zelk::parse_json(line);
    if (!value) return 0;
    const zelk::Json* item = value->is_object() ? zelk::find_member(*value, "item") : nullptr;
    if (item == nullptr && value->is_object()) {
        if (const zelk::Json* params = zelk::find_member(*value, "params"); params && params->is_object()) {
            item = zelk::find_member(*params, "item");
        }
    }
    const zelk::Json& chosen = item != nullptr ? *item : *value;
    (void)zelk::receipt_from_codex_item(chosen);
    (void)zelk::codex_tool_item_result(chosen);
    std::optional<std::string> candidate;
    zelk::track_final_answer(candidate, chosen);
    return 0;
}
