// One call of the upload tool: the user picks a file in the native chooser, the file is read and
// checked, the upload is recorded in a journal on disk before anything is sent, and the media
// library takes and verifies it.
//
// Each idempotency key uploads at most once per actor and workspace: the journal file named after
// them is created exclusively, and a later call with the same key only reads back the state of the
// upload it records. Every outcome is a JSON object with "state" and "complete"; failures add a
// snake_case "code" and an English "next" hint for the agent. Nothing is thrown at the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/descriptors.h"
#include "base/result.h"
#include "upload/http_client.h"
#include "upload/media_library.h"
#include "upload/upload_arguments.h"
#include "upload/upload_picker.h"
#include "upload/upload_record.h"
#include "upload/upload_session.h"
#include "base/digest.h"

namespace zelk {

inline constexpr std::string_view UPLOAD_JOURNAL_FOLDER = "local-upload-receipts";
inline constexpr std::size_t JOURNAL_LIMIT_BYTES = 8192;
inline constexpr std::uint64_t IMAGE_UPLOAD_LIMIT_BYTES = 26'214'400;
inline constexpr std::uint64_t FILE_UPLOAD_LIMIT_BYTES = 52'428'800;
inline constexpr std::size_t UPLOAD_FILENAME_MAX_CHARS = 200;
inline constexpr std::string_view NEXT_BEFORE_UPLOAD =
    "Use the same idempotency_key to read a previous receipt; do not automatically start a new upload. If the "
    "picker was cancelled, no upload was started.";
inline constexpr std::string_view NEXT_AFTER_UPLOAD =
    "Retry this same idempotency_key for read-only receipt recovery. Do not create a new upload automatically.";

// What every tool call of the application shares: where things are kept and how the desktop and
// the maker's services are reached. The application hands its end to `session.cancel` and
// `http.cancel`, so that no call waits on the keychain or the network once it ends.
struct UploadServices {
    // The application data folder, or why it could not be had.
    Result<std::filesystem::path> data_dir = fail("no data folder");
    SessionStore session;
    UploadPickerHost picker;
    UploadDestinations destinations;
    HttpClientOptions http;
};

// One per endpoint and one per page call.
struct UploadToolContext {
    UploadServices services;
    std::string actor;
    std::string workspace;
    std::string workspace_label;
    std::string locale;
    // The run id of the session the tool serves, or none. Thread-safe.
    std::function<std::optional<std::string>()> active_run_id;
    // Held for the whole of a call, so one context runs one call at a time.
    std::mutex busy;
};

// Runs one call; never fails as a call. Thread-safe; blocks during the picker and the requests.
Json call_upload_tool(UploadToolContext& context, const Arguments& arguments);

// The SHA-256 of {"path_hint": <hint or null>}.
std::string hash_upload_arguments(const Arguments& arguments);

// <data>/local-upload-receipts/<sha256 of actor, workspace and key, each line-feed separated>.json
std::filesystem::path upload_journal_path(const std::filesystem::path& data_dir, std::string_view actor,
                                          std::string_view workspace, std::string_view idempotency_key);

// The bytes of a journal, or "journal_unavailable" / "invalid_upload_journal".
Result<std::string> read_upload_journal(const std::filesystem::path& path);

// A picked file that passed its checks: its record, and the file itself, still open, from which
// the upload sends the bytes again (they are not kept in memory).
struct UploadSource {
    UploadRecord record;
    UniqueFd file;
};

// The upload's body, read afresh from the open file while it is sent and hashed again on the way.
// The last piece is held back, and the request abandoned, unless the bytes sent are exactly the
// bytes that were measured and hashed into the record, so a file that changed after its check can
// never be stored under that record.
class UploadFileBody {
public:
    explicit UploadFileBody(const UploadSource& source);
    UploadFileBody(const UploadFileBody&) = delete;
    UploadFileBody& operator=(const UploadFileBody&) = delete;
    const HttpBodySource& source() const { return source_; }
    // Whether the file no longer held the recorded bytes when they were sent.
    bool changed() const { return changed_; }

private:
    std::optional<std::size_t> read(char* buffer, std::size_t room);

    const UploadSource& upload_;
    HttpBodySource source_;
    std::uint64_t offset_ = 0;
    Sha256Stream hash_;
    bool changed_ = false;
};

// The content type of a file name by its extension, or none.
std::optional<std::string> upload_content_type(std::string_view filename);

// Reads and checks the picked file, and makes its record with a fresh upload id; or a code. The
// file is read once, in pieces, to measure and hash it.
Result<UploadSource> read_upload_source(const std::filesystem::path& path, std::string_view actor,
                                        std::string_view workspace);

}  // namespace zelk
