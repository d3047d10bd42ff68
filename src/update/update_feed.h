// The update feed: its address, and its answer (204 = nothing new; 200 = one JSON object that
// describes the update).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/semver.h"

namespace zelk {

// What the feed offers: a version newer than the running one.
struct UpdateOffer {
    std::string version;  // as the feed wrote it
    SemVer semver;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string url;        // of the gzip-compressed tar archive
    std::string signature;  // the archive's minisign signature file (decoded from Base64)
};

// The platform names the feed's address carries for this build ("linux", "x86_64").
std::string_view update_target();
std::string_view update_arch();

// The endpoint with its {{target}}, {{arch}} and {{current_version}} filled in.
std::string fill_update_endpoint(std::string_view endpoint, std::string_view target, std::string_view arch,
                                 std::string_view current_version);

// Reads the feed's answer: none for 204 or for a version not newer than `current`; an offer for
// 200 with a valid object whose url is https; an error for any other status or a malformed
// object. Thread-safe.
Result<std::optional<UpdateOffer>> read_update_feed(long status, std::string_view body, const SemVer& current);

}  // namespace zelk
