// One line of Claude's stream-json output, as the run's stdout reader takes it: whatever the
// program writes is decoded into events or skipped, never more.
#include <cstdint>
#include <string_view>

#include "agent/claude_stream.h"
#include "agent/output_readers.h"
#include "base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    (void)zelk::parse_claude_line(line);
    (void)zelk::decode_cli_line(zelk::Provider::Claude, line);
    if (auto value = zelk::parse_json(line)) {
        (void)zelk::parse_permission_request(*value);
        (void)zelk::parse_claude_value(*value);
    }
    return 0;
}
