// The blocking HTTP client of an upload: one libcurl handle per request, no redirects, no retries,
// fixed time limits, bodies read only up to a limit the caller names, and a signal that cuts every
// request short at once (the application's end).
//
// libcurl never runs verbose here, and nothing about a request (its headers least of all, since one
// of them may carry the session token) is written to any diagnostic output.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace zelk {

class Interrupt;

inline constexpr std::string_view UPLOAD_USER_AGENT = "ZelkMirtVaskor/LocalUpload";
inline constexpr std::chrono::seconds UPLOAD_CONNECT_TIMEOUT{15};
inline constexpr std::chrono::seconds UPLOAD_REQUEST_TIMEOUT{90};

struct HttpClientOptions {
    std::string user_agent{UPLOAD_USER_AGENT};
    std::chrono::milliseconds connect_timeout = UPLOAD_CONNECT_TIMEOUT;
    std::chrono::milliseconds request_timeout = UPLOAD_REQUEST_TIMEOUT;
    // A proxy for every request ("http://127.0.0.1:8080"); none leaves libcurl to the usual proxy
    // variables of the environment.
    std::optional<std::string> proxy;
    // Once raised, a request under way ends at once, whatever it was waiting for (the connection,
    // the server's answer, room to send), and a later one is not even started; both fail with
    // HTTP_REQUEST_CANCELLED_TEXT. None: requests end only by their time limits.
    std::shared_ptr<const Interrupt> cancel = nullptr;
};

inline constexpr std::string_view HTTP_REQUEST_CANCELLED_TEXT = "the request was cancelled";

// A request body that is read piece by piece while it is sent, so that a large file never has
// to sit whole in memory.
struct HttpBodySource {
    std::uint64_t size = 0;
    // Fills at most `room` bytes at `buffer` and answers how many it filled (0 once all `size`
    // bytes are out), or none to abandon the request before its body is complete.
    std::function<std::optional<std::size_t>(char* buffer, std::size_t room)> read;
};

struct HttpRequest {
    std::string method;  // "GET", "POST" or "PUT"
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    // Sent as is; not copied, so it must outlive the call.
    std::optional<std::string_view> body;
    // A "PUT" body read while it is sent, in place of `body`; must outlive the call.
    const HttpBodySource* body_source = nullptr;
    // When set, a 2xx body within the limit is handed here piece by piece and not kept in the
    // response, so a large download needs no room of its own.
    std::function<void(std::string_view)> body_sink;
};

struct HttpResponse {
    long status = 0;
    // The body, empty when the status is outside 200 to 299 (it is then never read) or when the
    // request had a `body_sink`.
    std::string body;
    // The body went past the limit; `body` holds only its first limit + 1 bytes.
    bool too_large = false;
};

class HttpClient {
public:
    explicit HttpClient(HttpClientOptions options = {});

    // Sends the request and reads at most `body_limit` + 1 bytes of a 2xx body (a sink is handed
    // only the bytes within the limit). Fails (with the transport's text, never the request's
    // headers) when no whole response arrived, also when the options' `cancel` cut it short.
    Result<HttpResponse> send(const HttpRequest& request, std::size_t body_limit) const;

private:
    HttpClientOptions options_;
};

// Makes libcurl's process-wide state once; false when it cannot be had. Thread-safe.
bool http_client_available();

}  // namespace zelk
