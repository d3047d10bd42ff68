// The reader of the remembered start approvals, a file of the data folder: any content reads as a
// set of at most 32 program keys (none when it is not the known form), each a string of the file's
// "starts", and the set written out in the file form reads back as itself.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "agent/native_trust.h"
#include "base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const int file = ::memfd_create("native-start-approvals.json", MFD_CLOEXEC);
    static const std::string path = "/proc/self/fd/" + std::to_string(file);
    const auto store = [](const void* bytes, std::size_t length) {
        if (::ftruncate(file, 0) != 0 || ::pwrite(file, bytes, length, 0) != static_cast<ssize_t>(length)) std::abort();
    };
    store(data, size);
    const auto keys = zelk::read_start_approvals(path);
    if (keys.size() > zelk::MAX_STORED_START_APPROVALS) std::abort();
    if (!keys.empty()) {
        auto value = zelk::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
        if (!value || !value->is_object()) std::abort();
        for (const std::string& key : keys) {
            if (std::find(value->at("starts").begin(), value->at("starts").end(), zelk::Json(key)) ==
                value->at("starts").end()) {
                std::abort();
            }
        }
    }
    const std::string written = zelk::write_start_approvals(keys);
    store(written.data(), written.size());
    if (zelk::read_start_approvals(path) != keys) std::abort();
    return 0;
}
