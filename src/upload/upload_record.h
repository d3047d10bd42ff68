// The journal's record of one upload, and the codes an upload answers with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace zelk {

struct UploadRecord {
    std::string actor;
    std::string workspace;
    // A version-4 UUID made when the file was read; the client names the upload.
    std::string upload_id;
    // The picked file's name exactly as the file system gives it.
    std::string filename;
    std::string content_type;
    std::uint64_t size_bytes = 0;
    // 64 lowercase hexadecimal digits.
    std::string source_sha256;
};

// The seven members with sorted keys.
Json serialize_upload_record(const UploadRecord& record);
// From an object with exactly the seven members, or an array of the seven values in declared
// order; refusals name "struct UploadRecord".
Result<UploadRecord> deserialize_upload_record(const Json& value);

}  // namespace zelk
