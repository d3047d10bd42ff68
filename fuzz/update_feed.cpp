// The update feed's answer, which comes from the network: 204 is nothing new whatever the body;
// another status than 200 and 204 is an error; an offer is made only of a JSON object whose version
// is a semantic version newer than the running one, and it carries that version as written, read
// back to the same version, with its address and its signature decoded.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "base/semver.h"
#include "update/update_feed.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the status; the rest is the body.
    static constexpr long STATUSES[] = {200, 200, 200, 204, 404, 500, 206, 0};
    const long status = STATUSES[data[0] % 8];
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    static const zelk::SemVer running = *zelk::parse_semver("1.4.47");

    auto answer = zelk::read_update_feed(status, body, running);
    if (status == 204 && (!answer || answer->has_value())) std::abort();
    if (status != 200 && status != 204 && answer) std::abort();
    if (!answer || !answer->has_value()) return 0;

    const zelk::UpdateOffer& offer = **answer;
    auto object = zelk::parse_json(body);
    if (!object || !object->is_object()) std::abort();
    if (zelk::string_member(*object, "version") != offer.version) std::abort();
    if (zelk::string_member(*object, "url") != offer.url) std::abort();
    auto version = zelk::parse_semver(offer.version);
    if (!version || !(*version == offer.semver) || !(offer.semver > running)) std::abort();
    // Written out and read again, the version is the same version.
    auto again = zelk::parse_semver(offer.semver.to_string());
    if (!again || !(*again == offer.semver)) std::abort();
    return 0;
}
