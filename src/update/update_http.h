// The update's two HTTP requests (the feed and the archive): GET only, over https only (a redirect
// to any other scheme is refused), bodies read whole up to a limit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zelk {

class Interrupt;

struct UpdateHttpLimits {
    std::chrono::milliseconds connect_timeout{30'000};
    // The whole feed request.
    std::chrono::milliseconds feed_timeout{60'000};
    // A download that receives nothing for this long fails.
    std::chrono::milliseconds stall_timeout{60'000};
    // The whole download: a release (about 41 MB) takes this long below 35 kB/s. A server that
    // keeps sending a trickle cannot hold the check longer.
    std::chrono::milliseconds download_timeout{20 * 60'000};
};

struct UpdateHttpResponse {
    long status = 0;
    std::string body;  // read only for a status from 200 to 299
};

enum class UpdateRequest {
    Feed,     // bounded by `feed_timeout`
    Archive,  // bounded by `stall_timeout` and `download_timeout`
};

// Sends a GET with the header Accept `accept`. A transport failure or a time limit reads
// "network error: ..."; a body longer than `max_bytes` fails with `too_large_text`; an address or
// a redirect that is not https fails. Once `stop` is raised the request ends at once with an error.
// Thread-safe.
Result<UpdateHttpResponse> update_http_get(const std::string& url, std::string_view accept, std::size_t max_bytes,
                                           const std::string& too_large_text, const UpdateHttpLimits& limits,
                                           UpdateRequest request, const Interrupt* stop = nullptr);

// "404 Not Found": the code and its standard reason phrase ("<unknown status code>" when it has none).
std::string http_status_text(long status);

// "20 minutes", "90 seconds", "1500 ms": a limit as an error text gives it.
std::string duration_text(std::chrono::milliseconds duration);

}  // namespace zelk
