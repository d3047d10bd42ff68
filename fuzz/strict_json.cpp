// The strict JSON reader, which reads every bridge message and every stored file: any input either
// parses or fails with a text, and what it accepts reads back as itself once written out.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const auto duplicates : {zelk::DuplicateMembers::Refuse, zelk::DuplicateMembers::Allow}) {
        auto parsed = zelk::parse_json_strict(text, duplicates);
        if (!parsed) continue;
        // Written out and read again, an accepted value is the same value.
        auto again = zelk::parse_json_strict(zelk::dump_compact(*parsed), duplicates);
        if (!again || *again != *parsed) std::abort();
    }
    (void)zelk::parse_json(text);
    return 0;
}
