// The reader of the stored-thread files, which reads what an earlier run wrote or what anything
// else left in the data folder: any text is read or refused with a text, and what it reads, written
// out in the file form and read again, is the same threads; the valid ones are kept in order.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/stored_threads.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto threads = zelk::read_stored_threads(text);
    if (!threads) {
        if (threads.error().empty()) std::abort();
        return 0;
    }
    auto again = zelk::read_stored_threads(zelk::write_stored_threads(*threads));
    if (!again || *again != *threads) std::abort();
    const auto valid = zelk::retain_valid_threads(*threads);
    std::size_t at = 0;
    for (const zelk::StoredThread& thread : valid) {
        while (at < threads->size() && !((*threads)[at] == thread)) ++at;
        if (at == threads->size() || thread.session_id.empty() || thread.workspace_key.empty()) std::abort();
        ++at;
    }
    return 0;
}
