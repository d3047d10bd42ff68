// The update's two HTTP requests (the feed and the archive): GET only, redirects followed over
// http and https, bodies read whole up to a limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zelk {

struct UpdateHttpLimits {
    std::chrono::milliseconds connect_timeout{30'000};
    // The whole feed request.
    std::chrono::milliseconds feed_timeout{60'000};
    // A download may take as long as it needs while bytes keep arriving; one that receives nothing
    // for this long fails.
    std::chrono::milliseconds stall_timeout{60'000};
};

struct UpdateHttpResponse {
    long status = 0;
    std::string body;  // read only for a status from 200 to 299
};

enum class BodyDeadline { WholeRequest, StallOnly };

// Sends a GET with the header Accept `accept`. A transport failure reads "network error: ..." with
// libcurl's text; a body longer than `max_bytes` fails with `too_large_text`. Thread-safe.
Result<UpdateHttpResponse> update_http_get(const std::string& url, std::string_view accept, std::size_t max_bytes,
                                           const std::string& too_large_text, const UpdateHttpLimits& limits,
                                           BodyDeadline deadline);

// "404 Not Found": the code and its standard reason phrase ("<unknown status code>" when it has none).
std::string http_status_text(long status);

}  // namespace zelk
