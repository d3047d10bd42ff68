#include "upload/http_client.h"

#include <memory>

#include "base/curl_library.h"
#include "base/curl_transfer.h"

namespace zelk {
namespace {

constexpr long TRANSFER_BUFFER_BYTES = 512 * 1024;

struct BodySink {
    CURL* handle = nullptr;
    std::size_t limit = 0;
    HttpResponse* response = nullptr;
    // Takes the body in place of `response->body` when set.
    std::function<void(std::string_view)> consumer;
    std::size_t received = 0;
    // Set when the transfer was stopped on purpose, so that its write error is not a lost response.
    bool stopped = false;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& sink = *static_cast<BodySink*>(user);
    const std::size_t bytes = size * count;
    long status = 0;
    curl_library()->easy_getinfo(sink.handle, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
        // The body of a refusal is not read at all.
        sink.stopped = true;
        return 0;
    }
    if (sink.received + bytes > sink.limit) {
        sink.response->too_large = true;
        sink.stopped = true;
        if (!sink.consumer) sink.response->body.append(data, sink.limit + 1 - sink.received);
        return 0;
    }
    sink.received += bytes;
    if (sink.consumer) {
        sink.consumer(std::string_view(data, bytes));
    } else {
        sink.response->body.append(data, bytes);
    }
    return bytes;
}

std::size_t read_body(char* buffer, std::size_t size, std::size_t count, void* user) {
    const auto& source = *static_cast<const HttpBodySource*>(user);
    const auto filled = source.read(buffer, size * count);
    return filled ? *filled : CURL_READFUNC_ABORT;
}

}  // namespace

bool http_client_available() { return curl_library() != nullptr; }

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {}

Result<HttpResponse> HttpClient::send(const HttpRequest& request, std::size_t body_limit) const {
    const CurlLibrary* library = curl_library();
    if (library == nullptr) return fail("the HTTP client is unavailable");
    CurlHandle handle(library->easy_init());
    if (!handle) return fail("the HTTP client is unavailable");
    CURL* curl = handle.get();

    HttpResponse response;
    BodySink sink{curl, body_limit, &response, request.body_sink};
    CurlHeaderList headers;
    auto add_header = [&](const std::string& line) {
        curl_slist* grown = library->slist_append(headers.get(), line.c_str());
        if (grown != nullptr) {
            (void)headers.release();
            headers.reset(grown);
        }
        return grown != nullptr;
    };
    for (const auto& [name, value] : request.headers) {
        if (!add_header(name + ": " + value)) return fail("the request cannot be built");
    }
    // A large body goes out at once instead of waiting for a "100 Continue" first.
    if (!add_header("Expect:")) return fail("the request cannot be built");

    bool ok = true;
    auto set = [&](CURLoption option, auto value) { ok = ok && library->easy_setopt(curl, option, value) == CURLE_OK; };
    set(CURLOPT_VERBOSE, 0L);
    set(CURLOPT_NOSIGNAL, 1L);
    // A transfer cut short while a name is still being resolved leaves the resolver's thread to
    // end on its own instead of waiting for it (the system's resolver may take many seconds).
    (void)library->easy_setopt(curl, CURLOPT_QUICK_EXIT, 1L);
    set(CURLOPT_URL, request.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_USERAGENT, options_.user_agent.c_str());
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(options_.request_timeout.count()));
    set(CURLOPT_HTTPHEADER, headers.get());
    set(CURLOPT_WRITEFUNCTION, write_body);
    set(CURLOPT_WRITEDATA, &sink);
    if (options_.proxy) set(CURLOPT_PROXY, options_.proxy->c_str());
    // Larger pieces than libcurl's defaults move a file of many megabytes with fewer calls.
    set(CURLOPT_BUFFERSIZE, TRANSFER_BUFFER_BYTES);
    if (request.body_source != nullptr) {
        set(CURLOPT_UPLOAD, 1L);
        if (request.method != "PUT") set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
        set(CURLOPT_UPLOAD_BUFFERSIZE, TRANSFER_BUFFER_BYTES);
        set(CURLOPT_READFUNCTION, read_body);
        set(CURLOPT_READDATA, request.body_source);
        set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body_source->size));
    } else if (request.method == "GET") {
        set(CURLOPT_HTTPGET, 1L);
    } else {
        if (request.method != "POST") set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
        const std::string_view body = request.body.value_or(std::string_view());
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        set(CURLOPT_POSTFIELDS, body.data());
    }
    if (!ok) return fail("the request cannot be built");

    const auto ended = perform_transfer(*library, curl, options_.cancel.get());
    if (!ended) return fail(ended.error());
    if (ended->cancelled) return fail(std::string(HTTP_REQUEST_CANCELLED_TEXT));
    library->easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    if (ended->code != CURLE_OK && !(ended->code == CURLE_WRITE_ERROR && sink.stopped)) {
        return fail(library->easy_strerror(ended->code));
    }
    if (response.status < 200 || response.status > 299) response.body.clear();
    return response;
}

}  // namespace zelk
