/*
 * Converts an upload record to JSON and back, strictly enough that a damaged or foreign record is
 * refused and not half filled. Reading has two stages: the object or array form is first sorted
 * into one slot per field, then a shared step checks each slot for presence and type and fills the
 * record. Unknown names are caught in the first stage and absent ones in the second.
 */
#include "upload/upload_record.h"

#include <array>

namespace zelk {
namespace {

// The index is the link between this list, `values` and `texts`, and also the element order of the
// array form. A field that is added or moved has to change in all of them.
constexpr std::array<const char*, 7> FIELDS = {"actor",        "workspace",  "upload_id",    "filename",
                                               "content_type", "size_bytes", "source_sha256"};

Result<UploadRecord> from_values(const std::array<const Json*, 7>& values) {
    UploadRecord record;
    // The null at index 5 marks size_bytes, the one field that is a number and takes the other
    // branch below.
    std::array<std::string*, 7> texts = {&record.actor,        &record.workspace,    &record.upload_id,
                                         &record.filename,     &record.content_type, nullptr,
                                         &record.source_sha256};
    for (std::size_t i = 0; i < FIELDS.size(); ++i) {
        const Json* value = values[i];
        if (value == nullptr) return fail(std::string("missing field `") + FIELDS[i] + "` in struct UploadRecord");
        if (texts[i] != nullptr) {
            if (!value->is_string())
                return fail(std::string("invalid type for `") + FIELDS[i] + "` in struct UploadRecord");
            *texts[i] = value->get<std::string>();
        } else {
            // Parsed JSON such as -1 or 5.0 is not an unsigned number and is refused, so the
            // conversion cannot wrap or round.
            if (!value->is_number_unsigned()) {
                return fail(std::string("invalid type for `") + FIELDS[i] + "` in struct UploadRecord");
            }
            record.size_bytes = value->get<std::uint64_t>();
        }
    }
    return record;
}

}  // namespace

Json serialize_upload_record(const UploadRecord& record) {
    return Json{
        {"actor", record.actor},           {"content_type", record.content_type},   {"filename", record.filename},
        {"size_bytes", record.size_bytes}, {"source_sha256", record.source_sha256}, {"upload_id", record.upload_id},
        {"workspace", record.workspace}};
}

Result<UploadRecord> deserialize_upload_record(const Json& value) {
    // Null means not seen yet. The pointers refer into `value`, so they are used only while the
    // caller's JSON is alive.
    std::array<const Json*, 7> values{};
    if (value.is_array()) {
        // Array elements carry no names, so the length has to match before positions can stand for
        // fields.
        if (value.size() != FIELDS.size()) return fail("invalid length, expected struct UploadRecord with 7 elements");
        for (std::size_t i = 0; i < FIELDS.size(); ++i) values[i] = &value[i];
        return from_values(values);
    }
    if (!value.is_object()) return fail("invalid type, expected struct UploadRecord");
    for (const auto& [name, member] : value.items()) {
        bool known = false;
        for (std::size_t i = 0; i < FIELDS.size(); ++i) {
            if (name == FIELDS[i]) {
                values[i] = &member;
                known = true;
            }
        }
        if (!known) return fail("unknown field `" + name + "` in struct UploadRecord");
    }
    return from_values(values);
}

}  // namespace zelk
