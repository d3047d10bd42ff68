// The URL parser, which judges every address a page navigates to or names: any input either parses
// or fails, also against a base; a parsed address reads back as itself from its own text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/url.h"

namespace {

void check_round_trip(const zelk::Url& url) {
    const std::string href = url.href();
    auto again = zelk::parse_url(href);
    if (!again || again->href() != href) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto url = zelk::parse_url(text)) check_round_trip(*url);
    // The first line as the base of the rest.
    const auto newline = text.find('\n');
    if (newline != std::string_view::npos) {
        if (auto base = zelk::parse_url(text.substr(0, newline))) {
            if (auto url = zelk::parse_url(text.substr(newline + 1), &*base)) check_round_trip(*url);
        }
    }
    (void)zelk::parse_form_urlencoded(text);
    (void)zelk::percent_decode(text);
    return 0;
}
