/*
 * Takes one file through a prepare, transfer, finalize and status sequence and reports it complete
 * once the stored copy has been looked up in the library and downloaded again. The functions hold
 * no state between calls: the UploadRecord says what was asked for, and each answer from the
 * server is compared with it before anything in that answer is used. API requests go through one
 * function that limits the paths, while the transfer and the download go to addresses the server
 * supplied, so those are checked piece by piece first. Failures travel back as short error codes,
 * and a caller that is told the upload is unfinished reads the status again instead of uploading
 * again.
 */
#include "upload/media_library.h"

#include <cmath>

#include "base/digest.h"
#include "upload/local_upload_mcp.h"
#include "zelk/build_settings.h"

namespace zelk {
namespace {

// Base of the create, status and finalize paths. The status path is this plus "/" and the upload
// id, and the receipt check requires the server to name the same one.
const std::string UPLOADS_PATH = "/api/media-library/uploads";
const std::string STATUS_NEXT = "Retry this same tool key to read status. Do not create another upload automatically.";

// Two paths must match exactly and two more are prefixes that need at least one character after
// them, so "/api/media-library/uploads/" alone is refused. The search prefix includes "q=", which
// means a search whose query string starts with another parameter is refused as well.
bool is_allowed_api_path(std::string_view path) {
    if (path == "/api/auth/me" || path == UPLOADS_PATH) return true;
    const std::string_view uploads_prefix = "/api/media-library/uploads/";
    if (path.starts_with(uploads_prefix) && path.size() > uploads_prefix.size()) return true;
    const std::string_view search_prefix = "/api/media-library?q=";
    return path.starts_with(search_prefix) && path.size() > search_prefix.size();
}

// Changes A to Z only and leaves other bytes as they are, so the result does not depend on the
// locale.
std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The text after the last ".", or the whole text when it has none.
std::string_view extension_of(std::string_view name) {
    // The result is a view into `name`, so `name` must outlive it. "a.tar.gz" gives "gz".
    const auto dot = name.rfind('.');
    return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

// Scheme, credentials, default port and fragment: what every store and CDN address must meet.
bool has_plain_origin(const Url& url, const UploadDestinations& destinations) {
    return url.scheme() == destinations.scheme && url.username().empty() && url.password().empty() &&
           !url.port_number() && !url.fragment();
}

// Gives nullptr both for a missing name and for a value that is not an object, so lookups on
// unchecked server answers need no type test first. A member holding an explicit null still gives
// a pointer. The pointer refers into `object`, which must outlive it.
const Json* member(const Json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// Accepts nullptr so that a result of `member` can be passed straight in. There is no conversion:
// the number 5 does not equal the text "5".
bool is_string_equal(const Json* value, std::string_view expected) {
    return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == expected;
}

struct Downloaded {
    std::uint64_t size = 0;
    std::string sha256;
};

// The stored copy's size and digest. It is hashed as it arrives, on a thread of its own while the
// rest arrives, so that the hashing overlaps the download; a 50 MiB file need not be held.
Result<Downloaded> fetch_for_verification(const ApiContext& api, const Url& url) {
    // The token is asked for but not put in the request: a failing token source stops the
    // download, and the GET itself goes out without an Authorization header.
    auto token = api.token_source();
    if (!token) return fail(token.error());
    Downloaded downloaded;
    Sha256Pipeline hash;
    HttpRequest request;
    request.method = "GET";
    request.url = url.href();
    // The sink runs during `send` and writes to `downloaded` and `hash` by reference, so both must
    // be declared before the request and live until `send` returns.
    request.body_sink = [&](std::string_view piece) {
        downloaded.size += piece.size();
        hash.update(piece);
    };
    auto response = api.client->send(request, READBACK_DOWNLOAD_LIMIT_BYTES);
    if (!response) return fail("verification_unavailable");
    // An error status leaves here, before the digest is taken, so the bytes of an error answer are
    // not reported as the stored file.
    ZELK_TRY(read_api_response(*response, READBACK_DOWNLOAD_LIMIT_BYTES));
    downloaded.sha256 = hash.finish_hex();
    return downloaded;
}

// Sends the file to an address that `check_presigned_upload_url` has already accepted; nothing
// about the address is checked here. `body` is borrowed by pointer for the length of the call.
Result<void> put_upload_bytes(const ApiContext& api, const Url& url, const std::string& content_type,
                              const HttpBodySource& body) {
    // The check runs again, although the presigned address carries its own authorisation.
    auto token = api.token_source();
    if (!token) return fail(token.error());
    HttpRequest request;
    request.method = "PUT";
    request.url = url.href();
    request.headers = {{"Content-Type", content_type}};
    request.body_source = &body;
    auto response = api.client->send(request, UPLOAD_PUT_RESPONSE_LIMIT_BYTES);
    // When the send itself fails, the store may or may not have received the bytes, hence a code
    // of its own, apart from the one for an HTTP error status.
    if (!response) return fail("transfer_result_unknown");
    ZELK_TRY(read_api_response(*response, UPLOAD_PUT_RESPONSE_LIMIT_BYTES));
    return {};
}

// Returns the first item whose id matches, as a pointer into `items`, or nullptr when none matches
// or `items` is not an array.
const Json* find_media_item(const Json& items, std::string_view media_id) {
    if (!items.is_array()) return nullptr;
    for (const Json& item : items) {
        if (is_string_equal(member(item, "id"), media_id)) return &item;
    }
    return nullptr;
}

}  // namespace

UploadDestinations default_upload_destinations() {
    return UploadDestinations{
        build::API_BASE, build::UPLOAD_STORE_HOST_SUFFIX, {build::MEDIA_CDN_HOST, build::MEDIA_CDN_HOST_2}, "https"};
}

// Compares by value, through nested arrays and objects. Integers are equal across signed and
// unsigned storage, but an integer never equals a floating-point number, so 1 and 1.0 differ.
bool json_equals(const Json& a, const Json& b) {
    if (a.is_number() && b.is_number()) {
        if (a.is_number_float() != b.is_number_float()) return false;
        if (a.is_number_float()) return a.get<double>() == b.get<double>();
        if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
        if (a.is_number_unsigned() || b.is_number_unsigned()) {
            // An unsigned value only lands in the signed type when it is non-negative and small.
            const Json& s = a.is_number_unsigned() ? b : a;
            const Json& u = a.is_number_unsigned() ? a : b;
            // The sign test must come before the cast: -1 cast to unsigned would equal
            // 18446744073709551615.
            return s.get<std::int64_t>() >= 0 &&
                   static_cast<std::uint64_t>(s.get<std::int64_t>()) == u.get<std::uint64_t>();
        }
        return a.get<std::int64_t>() == b.get<std::int64_t>();
    }
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!json_equals(a[i], b[i])) return false;
        }
        return true;
    }
    if (a.is_object()) {
        // With equal sizes and unique names, finding each name of `a` in `b` is enough, and the
        // order of the members plays no part.
        if (a.size() != b.size()) return false;
        for (const auto& [name, value] : a.items()) {
            const auto other = b.find(name);
            if (other == b.end() || !json_equals(value, *other)) return false;
        }
        return true;
    }
    return a == b;
}

// Reads a size given as a non-negative integer or as plain decimal text. "0" and "1024" are
// accepted; "", "007", "+5", "12x", negative numbers and floating-point values give nullopt.
std::optional<std::uint64_t> json_u64(const Json& value) {
    // Must come before the integer test, which is also true for unsigned values: a number above
    // the signed maximum would otherwise be read as negative and refused.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        const auto signed_value = value.get<std::int64_t>();
        if (signed_value < 0) return std::nullopt;
        return static_cast<std::uint64_t>(signed_value);
    }
    if (!value.is_string()) return std::nullopt;
    const std::string& text = value.get_ref<const std::string&>();
    if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    std::uint64_t result = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so `result` cannot wrap. With 1844674407370955161 read so far,
        // a next digit of 5 gives exactly UINT64_MAX and passes, while a 6 lowers the bound to
        // 1844674407370955160 and is refused.
        if (result > (UINT64_MAX - digit) / 10) return std::nullopt;
        result = result * 10 + digit;
    }
    return result;
}

bool is_hex64(std::string_view text) {
    if (text.size() != 64) return false;
    for (const char c : text) {
        if (!is_hex(c)) return false;
    }
    return true;
}

// Turns an answer into its body or an error code. The status is judged first, so an oversized
// error answer reports "http_request_failed". Anything outside 200 to 299 fails, redirects
// included, and a body of exactly `limit` bytes passes.
Result<std::string> read_api_response(const HttpResponse& response, std::size_t limit) {
    if (response.status < 200 || response.status > 299) return fail("http_request_failed");
    if (response.too_large || response.body.size() > limit) return fail("http_response_too_large");
    return response.body;
}

Result<Json> call_vaskor_api(const ApiContext& api, std::string_view method, std::string_view path,
                             const std::optional<Json>& body) {
    // Checked before the token is requested, so a refused path or method never leads to a request
    // carrying the token. The prefixes leave the rest of the path open, which is why "#" and a
    // backslash are looked for separately.
    if (!is_allowed_api_path(path) || path.find('#') != std::string_view::npos ||
        path.find('\\') != std::string_view::npos || (method != "GET" && method != "POST")) {
        return fail("invalid_api_path");
    }
    auto token = api.token_source();
    if (!token) return fail(token.error());
    HttpRequest request;
    request.method = std::string(method);
    request.url = api.destinations.api_base + std::string(path);
    request.headers.emplace_back("Authorization", "Bearer " + *token);
    std::string encoded;
    if (body) {
        encoded = dump_compact(*body);
        request.body = encoded;
        request.headers.emplace_back("Content-Type", "application/json");
    }
    auto response = api.client->send(request, API_RESPONSE_LIMIT_BYTES);
    // A send that fails leaves open whether the server acted on the request, which matters for a
    // POST; the code says "unknown" for that reason.
    if (!response) return fail("http_result_unknown");
    auto bytes = read_api_response(*response, API_RESPONSE_LIMIT_BYTES);
    if (!bytes) return fail(bytes.error());
    auto parsed = parse_json(*bytes);
    if (!parsed) return fail("invalid_api_response");
    return std::move(*parsed);
}

// The result is reversed from a usual check: nullopt means the receipt matches the record, and a
// value is the error code.
std::optional<std::string> check_upload_receipt(const Json& answer, const UploadRecord& record) {
    const Json* size = member(answer, "size_bytes");
    // `json_u64` gives an optional, and an empty one never equals the recorded size, so an
    // unreadable size counts as a mismatch. The null test on `size` has to stay ahead of the
    // dereference.
    const bool ok = answer.is_object() && is_string_equal(member(answer, "upload_id"), record.upload_id) &&
                    is_string_equal(member(answer, "filename"), record.filename) &&
                    is_string_equal(member(answer, "content_type"), record.content_type) && size != nullptr &&
                    json_u64(*size) == record.size_bytes &&
                    is_string_equal(member(answer, "status_path"), UPLOADS_PATH + "/" + record.upload_id);
    if (!ok) return "upload_receipt_mismatch";
    return std::nullopt;
}

// Accepts an address only when its origin, host, path and signing parameters all have the expected
// form. Every refusal gives the same code, whichever part failed.
Result<Url> check_presigned_upload_url(std::string_view text, const UploadRecord& record,
                                       const UploadDestinations& destinations) {
    const auto refused = [] { return fail("invalid_upload_destination"); };
    auto url = parse_url(text);
    if (!url || !has_plain_origin(*url, destinations)) return refused();
    const std::string host = url->hostname();
    // 33 is the 32 hex digits plus at least one more character, which keeps the indexing below and
    // the `substr(32)` within the host. An empty suffix is refused because the comparison below
    // would then accept a bare ".".
    if (host.size() < 33 || destinations.store_host_suffix.empty()) return refused();
    for (std::size_t i = 0; i < 32; ++i) {
        if (!is_hex(host[i])) return refused();
    }
    const std::string_view rest = std::string_view(host).substr(32);
    // The dot is part of the comparison, so the suffix must start at a label boundary: 32 hex
    // digits, then either the suffix or "eu." and the suffix, with nothing else between.
    if (rest != "." + destinations.store_host_suffix && rest != ".eu." + destinations.store_host_suffix) {
        return refused();
    }
    std::vector<std::string> pieces;
    const std::string path = url->pathname();
    // Splits on "/" and drops empty pieces: "/a/b" gives "a" and "b". The last piece ends at
    // `path.size()`, which sets `start` one past it and ends the loop.
    for (std::size_t start = 0; start <= path.size();) {
        auto slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        if (slash > start) pieces.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    // The count is tested first so that the indexes are valid. The first piece may be anything;
    // the others are fixed text, the record's workspace and the file name.
    if (pieces.size() != 5 || pieces[1] != "ingest" || pieces[2] != record.workspace || pieces[3] != "library") {
        return refused();
    }
    const std::string& file = pieces[4];
    const auto dot = file.rfind('.');
    // The stored name must be a UUID plus the source file's extension, compared without regard to
    // case: "Photo.JPG" allows a name ending in ".jpg". A source name with no dot counts as its
    // own extension, so "README" needs ".readme".
    if (dot == std::string::npos || !is_canonical_uuid(std::string_view(file).substr(0, dot)) ||
        lower_ascii(std::string_view(file).substr(dot + 1)) != lower_ascii(extension_of(record.filename))) {
        return refused();
    }
    bool algorithm = false;
    bool signature = false;
    // A missing query is read as empty and leaves both flags false, so it is refused. The
    // signature is tested for its form, 64 hex digits, and not for its value.
    for (const auto& [name, value] : parse_form_urlencoded(url->query().value_or(""))) {
        if (name == "X-Amz-Algorithm") algorithm = value == "AWS4-HMAC-SHA256";
        if (name == "X-Amz-Signature") signature = is_hex64(value);
    }
    if (!algorithm || !signature) return refused();
    return std::move(*url);
}

// Ties the public address to the receipt: the host must be one of the configured ones, and the
// path must be built from exactly this workspace and stored name.
Result<Url> check_media_url(std::string_view text, std::string_view stored_name, std::string_view workspace,
                            const UploadDestinations& destinations) {
    const auto refused = [] { return fail("invalid_media_destination"); };
    auto url = parse_url(text);
    if (!url || !has_plain_origin(*url, destinations)) return refused();
    bool known_host = false;
    for (const std::string& host : destinations.cdn_hosts) known_host = known_host || url->hostname() == host;
    if (!known_host || url->query()) return refused();
    // With a slash, backslash or percent sign in the name, the path compared below could hold
    // extra segments or encoded characters.
    if (stored_name.find_first_of("/\\%") != std::string_view::npos) return refused();
    if (url->pathname() != "/library/" + std::string(workspace) + "/" + std::string(stored_name)) return refused();
    return std::move(*url);
}

// Checks in order of cost: the receipt itself, then the library's own entry for it, then a full
// download. The result is built only when all three agree.
Result<Json> verify_uploaded_media(const ApiContext& api, const UploadRecord& record, const Json& answer) {
    const auto invalid_receipt = [] { return fail("invalid_media_receipt"); };
    const Json* result = member(answer, "result");
    const Json* body = result ? member(*result, "body") : nullptr;
    if (body == nullptr || !body->is_object()) return invalid_receipt();
    const Json* id = member(*body, "id");
    const Json* stored_name = member(*body, "filename");
    // `result` needs no test of its own here: a non-null `body` was found inside it.
    const Json* status = member(*result, "status");
    const Json* url_text = member(*body, "url");
    // Each null and type test must stay ahead of the read it guards, since the conditions are
    // evaluated left to right.
    if (id == nullptr || !id->is_string() || !is_canonical_uuid(id->get_ref<const std::string&>()) ||
        stored_name == nullptr || !stored_name->is_string() ||
        !is_string_equal(member(*body, "workspace_id"), record.workspace) ||
        !is_string_equal(member(*body, "original_name"), record.filename) || status == nullptr ||
        !status->is_number_integer() || status->get<std::int64_t>() < 200 || status->get<std::int64_t>() > 299 ||
        url_text == nullptr || !url_text->is_string()) {
        return invalid_receipt();
    }
    const std::string& media_id = id->get_ref<const std::string&>();
    auto url = check_media_url(url_text->get_ref<const std::string&>(), stored_name->get_ref<const std::string&>(),
                               record.workspace, api.destinations);
    if (!url) return fail(url.error());

    // "q" must stay the first parameter, or `call_vaskor_api` refuses the path. Several files can
    // share a name, so the search only narrows the list and the id picks the entry; an entry not
    // among the returned items ends as "media_readback_missing".
    const std::string search =
        "/api/media-library?" + serialize_form_urlencoded({{"q", record.filename}, {"limit", "100"}});
    auto library = call_vaskor_api(api, "GET", search);
    if (!library) return fail(library.error());
    const Json* items = member(*library, "items");
    const Json* item = items ? find_media_item(*items, media_id) : nullptr;
    if (item == nullptr) return fail("media_readback_missing");
    for (const char* name : {"id", "workspace_id", "filename", "original_name", "url", "mime_type"}) {
        const Json* a = member(*item, name);
        const Json* b = member(*body, name);
        // A field missing on one side is treated as null, so missing on both sides, or missing on
        // one and null on the other, counts as equal.
        if (!json_equals(a ? *a : Json(nullptr), b ? *b : Json(nullptr))) return fail("media_readback_mismatch");
    }
    const Json* receipt_size = member(*body, "size_bytes");
    // Sizes are kept out of the loop above because `json_equals` would tell 1024 and "1024" apart,
    // while here both read as 1024.
    const auto stored_size = receipt_size ? json_u64(*receipt_size) : std::nullopt;
    if (!stored_size) return invalid_receipt();
    const Json* item_size = member(*item, "size_bytes");
    if (item_size == nullptr || json_u64(*item_size) != stored_size) return fail("media_readback_mismatch");

    auto downloaded = fetch_for_verification(api, *url);
    if (!downloaded) return fail(downloaded.error());
    // Compared with the size the library states, not the source size, because a stored image may
    // differ from the source.
    if (downloaded->size != *stored_size) return fail("stored_size_mismatch");
    const std::string& stored_sha256 = downloaded->sha256;
    const bool identical = stored_sha256 == record.source_sha256;
    const bool image = record.content_type.starts_with("image/");
    // Anything but an image must come back byte for byte. An image with another digest is
    // accepted, and the result says so in `byte_identical` and `image_processing`.
    if (!identical && !image) return fail("stored_bytes_mismatch");
    return Json{{"actor_id", record.actor},
                {"byte_identical", identical},
                {"complete", true},
                {"effects", {{"attachment", "none"}, {"message_delivery", "none"}, {"publication", "none"}}},
                {"file_access", "public_without_authentication"},
                {"filename", record.filename},
                {"image_processing", identical ? "unchanged" : "stored_image_differs_from_source"},
                {"media_id", media_id},
                {"source_sha256", record.source_sha256},
                {"source_size_bytes", record.size_bytes},
                {"state", "complete"},
                {"stored_sha256", stored_sha256},
                {"stored_size_bytes", *stored_size},
                {"upload_id", record.upload_id},
                {"url", url->href()},
                {"verification", "authenticated_library_readback_and_public_download"},
                {"workspace_id", record.workspace}};
}

// Reads and never sends the file, so it can be repeated. Only "complete" leads to verification;
// any other state, or none at all, is handed back as it stands with advice to ask again.
Result<Json> read_upload_status(const ApiContext& api, const UploadRecord& record) {
    auto answer = call_vaskor_api(api, "GET", UPLOADS_PATH + "/" + record.upload_id);
    if (!answer) return fail(answer.error());
    if (auto mismatch = check_upload_receipt(*answer, record)) return fail(*mismatch);
    const Json* state = member(*answer, "state");
    if (is_string_equal(state, "complete")) return verify_uploaded_media(api, record, *answer);
    return Json{{"complete", false},
                {"next", STATUS_NEXT},
                {"state", state ? *state : Json(nullptr)},
                {"upload_id", record.upload_id}};
}

Result<Json> upload_to_media_library(const ApiContext& api, const UploadRecord& record, const HttpBodySource& bytes) {
    auto answer = call_vaskor_api(api, "POST", UPLOADS_PATH,
                                  Json{{"content_type", record.content_type},
                                       {"filename", record.filename},
                                       {"size_bytes", record.size_bytes},
                                       {"upload_id", record.upload_id}});
    if (!answer) return fail(answer.error());
    if (auto mismatch = check_upload_receipt(*answer, record)) return fail(*mismatch);
    const Json* state = member(*answer, "state");
    // The create call may find the upload already finished; the transfer is then skipped and the
    // stored copy verified straight away.
    if (is_string_equal(state, "complete")) return verify_uploaded_media(api, record, *answer);
    if (!is_string_equal(state, "prepared")) return fail("upload_not_prepared");

    const std::string finalize_path = UPLOADS_PATH + "/" + record.upload_id + "/finalize";
    const Json* finalize_body = member(*answer, "finalize_body");
    const Json* headers = member(*answer, "upload_headers");
    // The transfer and the finalize call below send a fixed method, path, header and empty object,
    // so the server's instructions must ask for exactly those. One additional header in
    // `upload_headers`, for example, is refused, since it would not be sent.
    if (!is_string_equal(member(*answer, "upload_method"), "PUT") ||
        !is_string_equal(member(*answer, "finalize_path"), finalize_path) || finalize_body == nullptr ||
        !json_equals(*finalize_body, Json::object()) || headers == nullptr ||
        !json_equals(*headers, Json{{"Content-Type", record.content_type}})) {
        return fail("upload_not_prepared");
    }
    const Json* upload_url = member(*answer, "upload_url");
    if (upload_url == nullptr || !upload_url->is_string()) return fail("invalid_upload_destination");
    auto destination = check_presigned_upload_url(upload_url->get_ref<const std::string&>(), record, api.destinations);
    if (!destination) return fail(destination.error());
    // A failed transfer returns here, so finalize is not called for bytes that may not have
    // arrived.
    ZELK_TRY(put_upload_bytes(api, *destination, record.content_type, bytes));
    // The finalize answer is not looked at: the status read after it tells whether the library
    // finished the upload.
    (void)call_vaskor_api(api, "POST", finalize_path, Json::object());
    return read_upload_status(api, record);
}

}  // namespace zelk
