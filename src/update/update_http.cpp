/*
 * Performs one blocking GET through libcurl and returns its status and body, with limits on size,
 * time and redirects. The request is configured on a fresh handle, write_body collects the data
 * into a sink on the caller's stack, and the outcome is then sorted into specific error texts. An
 * HTTP error status is not a failure here: it comes back as a response with an empty body. The two
 * text helpers word statuses and limits for messages.
 */
#include "update/update_http.h"

#include <algorithm>
#include <memory>

#include "base/curl_library.h"
#include "base/curl_transfer.h"
#include "base/ascii.h"

namespace zelk {
namespace {

constexpr const char* USER_AGENT = "ZelkMirtVaskor/Updater";
// One redirect more makes libcurl end the transfer with an error, which is reported through
// easy_strerror.
constexpr long MAX_REDIRECTS = 10;

// Links the C callback to one request. It points at the handle and at the response body in
// update_http_get, so both must live until the transfer has ended.
struct BodySink {
    CURL* handle = nullptr;
    std::size_t max_bytes = 0;
    std::string* body = nullptr;
    // Tells a stop made by write_body apart from other failures, since libcurl reports the short
    // return just as a write error.
    bool too_large = false;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    const std::size_t bytes = size * count;
    long status = 0;
    curl_library()->easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
    // The body of a failed request is never read: only its status is reported.
    if (status < 200 || status > 299) return bytes;
    // Also catches bodies whose length was not declared up front. With a limit of 100 and 90 bytes
    // held, a piece of 20 stops the transfer and nothing of it is kept; a body of exactly 100
    // passes.
    if (sink->body->size() + bytes > sink->max_bytes) {
        sink->too_large = true;
        return 0;  // ends the transfer
    }
    sink->body->append(data, bytes);
    return bytes;
}

}  // namespace

std::string http_status_text(long status) {
    struct Phrase {
        long code;
        const char* text;
    };
    static constexpr Phrase PHRASES[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    for (const Phrase& phrase : PHRASES) {
        if (phrase.code == status) return std::to_string(status) + " " + phrase.text;
    }
    // Reached by codes outside the table, such as 299, and by 0, which libcurl reports when no
    // response arrived.
    return std::to_string(status) + " <unknown status code>";
}

std::string duration_text(std::chrono::milliseconds duration) {
    const long long ms = duration.count();
    // Uses the largest unit that divides evenly: 120'000 gives "2 minutes", but 61'000 gives "61
    // seconds". The test for more than zero keeps 0 from reading "0 minutes"; it becomes "0 ms".
    if (ms > 0 && ms % 60'000 == 0) return std::to_string(ms / 60'000) + (ms == 60'000 ? " minute" : " minutes");
    if (ms > 0 && ms % 1000 == 0) return std::to_string(ms / 1000) + (ms == 1000 ? " second" : " seconds");
    return std::to_string(ms) + " ms";
}

Result<UpdateHttpResponse> update_http_get(const std::string& url, std::string_view accept, std::size_t max_bytes,
                                           const std::string& too_large_text, const UpdateHttpLimits& limits,
                                           UpdateRequest request, const Interrupt* stop) {
    // The signature holds over any transport, but nothing of an update travels in the clear.
    if (!ascii_lowercase(url).starts_with("https://")) return fail("the update address is not https: " + url);
    const CurlLibrary* library = curl_library();
    if (library == nullptr) return fail("network error: the HTTP client could not be initialised");
    CurlHandle handle(library->easy_init());
    if (!handle) return fail("network error: the HTTP client could not be initialised");
    CURL* curl = handle.get();
    UpdateHttpResponse response;
    BodySink sink{curl, max_bytes, &response.body};
    // libcurl copies the text into the list but does not copy the list when it is set as an
    // option, so this owner must stay alive until the transfer is over.
    CurlHeaderList headers(library->slist_append(nullptr, ("Accept: " + std::string(accept)).c_str()));
    if (!headers) return fail("network error: out of memory");

    bool ok = true;
    // After the first failure the remaining options are skipped, and the single test of `ok` below
    // covers them all. libcurl reads each value by the type its option expects, so numbers must be
    // passed as long or curl_off_t, not as int.
    auto set = [&](CURLoption option, auto value) { ok = ok && library->easy_setopt(curl, option, value) == CURLE_OK; };
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_HTTPHEADER, headers.get());
    set(CURLOPT_USERAGENT, USER_AGENT);
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, MAX_REDIRECTS);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_ACCEPT_ENCODING, "");
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
    const std::chrono::milliseconds whole =
        request == UpdateRequest::Feed ? limits.feed_timeout : limits.download_timeout;
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(whole.count()));
    // The stall limit applies to the archive alone. libcurl takes it in whole seconds and treats 0
    // as off, so 500 ms is raised to 1 second; the default of 60'000 ms gives 60.
    if (request == UpdateRequest::Archive) {
        set(CURLOPT_LOW_SPEED_LIMIT, 1L);
        set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<long long>(1, limits.stall_timeout.count() / 1000)));
    }
    // A declared length over the limit is refused before any of the body is read.
    set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes));
    set(CURLOPT_WRITEFUNCTION, write_body);
    set(CURLOPT_WRITEDATA, &sink);
    if (!ok) return fail("network error: the HTTP client could not be configured");

    // A steady clock, so a change of the system time during a download cannot pick the wrong
    // timeout text below.
    const auto started = std::chrono::steady_clock::now();
    const auto ended = perform_transfer(*library, curl, stop);
    if (!ended) return fail("network error: " + ended.error());
    if (ended->cancelled) return fail("the update check was stopped");
    const CURLcode code = ended->code;
    library->easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    // Tested before the general error, because both ways of exceeding the limit also leave a
    // libcurl error code: the declared length gives CURLE_FILESIZE_EXCEEDED, and the stop in
    // write_body sets the flag.
    if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED) return fail(too_large_text);
    // The starting address was already found to be https, so a refused protocol is put down to a
    // redirect.
    if (code == CURLE_UNSUPPORTED_PROTOCOL) return fail("the update server redirected the request away from https");
    // libcurl uses one code for its time limits, so the elapsed time picks the text. With the
    // defaults, a timeout after 20 minutes or more names the whole limit, and an earlier one names
    // the stall limit of "1 minute".
    if (code == CURLE_OPERATION_TIMEDOUT && request == UpdateRequest::Archive) {
        if (std::chrono::steady_clock::now() - started >= limits.download_timeout) {
            return fail("network error: the download timed out: it did not finish within " +
                        duration_text(limits.download_timeout));
        }
        return fail("network error: the download timed out: nothing arrived for " +
                    duration_text(limits.stall_timeout));
    }
    if (code != CURLE_OK) return fail(std::string("network error: ") + library->easy_strerror(code));
    // A caller has to look at the status before the body: an empty body may come from a refused
    // request or from a successful one without content.
    if (response.status < 200 || response.status > 299) response.body.clear();
    return response;
}

}  // namespace zelk
