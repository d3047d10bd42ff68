// Moving an upload's bytes into the workspace's Vaskor media library and proving that it arrived:
// the authenticated API requests (create, finalize, status, library search), the presigned PUT to
// the object store, and the read-back of the stored file from its public address.
//
// Every failure is a snake_case code for the tool result. Nothing here retries: a second attempt is
// a later tool call with the same key, which only reads the status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/url.h"
#include "upload/http_client.h"
#include "upload/upload_record.h"

namespace zelk {

inline constexpr std::size_t API_RESPONSE_LIMIT_BYTES = 1'048'576;
inline constexpr std::size_t UPLOAD_PUT_RESPONSE_LIMIT_BYTES = 65'536;
inline constexpr std::size_t READBACK_DOWNLOAD_LIMIT_BYTES = 52'428'800;

// The addresses an upload may talk to. The token goes only to `api_base`.
struct UploadDestinations {
    // The maker's API origin, without a trailing slash.
    std::string api_base;
    // Presigned uploads go to "<32 hex digits>.<suffix>" or "<32 hex digits>.eu.<suffix>".
    std::string store_host_suffix;
    // The media CDN's hosts, compared whole.
    std::vector<std::string> cdn_hosts;
    // The scheme of store and CDN addresses, always on its default port. Only tests, which serve
    // everything from a local plain-HTTP fake, say "http".
    std::string scheme = "https";
};

// The compiled-in destinations of the maker's services.
UploadDestinations default_upload_destinations();

// What the protocol needs: a client, the destinations, and the source of the session token, which
// runs the session check again for every request that needs it.
struct ApiContext {
    const HttpClient* client = nullptr;
    UploadDestinations destinations;
    std::function<Result<std::string>()> token_source;
};

// GET or POST `path` (one of the allowed API paths) with the bearer token; the answer's JSON.
Result<Json> call_vaskor_api(const ApiContext& api, std::string_view method, std::string_view path,
                             const std::optional<Json>& body = std::nullopt);

// The body of a received response within `limit`, or "http_request_failed",
// "http_response_too_large".
Result<std::string> read_api_response(const HttpResponse& response, std::size_t limit);

// Create, PUT, finalize and status; the verification, the status object, or a code. The PUT's body
// is read from `bytes` while it is sent; an abandoned body ends the upload with
// "transfer_result_unknown".
Result<Json> upload_to_media_library(const ApiContext& api, const UploadRecord& record, const HttpBodySource& bytes);
// The status of an earlier upload: the verification, the status object, or a code.
Result<Json> read_upload_status(const ApiContext& api, const UploadRecord& record);

// None, or "upload_receipt_mismatch".
std::optional<std::string> check_upload_receipt(const Json& answer, const UploadRecord& record);
// The parsed presigned URL, or "invalid_upload_destination".
Result<Url> check_presigned_upload_url(std::string_view text, const UploadRecord& record,
                                       const UploadDestinations& destinations);
// The parsed public URL, or "invalid_media_destination".
Result<Url> check_media_url(std::string_view text, std::string_view stored_name, std::string_view workspace,
                            const UploadDestinations& destinations);

// The verification object of a complete answer, or a code.
Result<Json> verify_uploaded_media(const ApiContext& api, const UploadRecord& record, const Json& answer);

// Deep equality that tells integers from floating-point numbers.
bool json_equals(const Json& a, const Json& b);
// A non-negative integer, or a text of decimal digits without a leading zero, within range.
std::optional<std::uint64_t> json_u64(const Json& value);
// 64 hexadecimal digits of either case.
bool is_hex64(std::string_view text);

}  // namespace zelk
