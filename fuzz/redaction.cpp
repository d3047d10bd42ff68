// Redaction, which every text that leaves the application passes: for any text, no word of the
// result still holds a secret, and the whitespace between words (the cut of the text into words)
// is kept exactly; a clipped text is the start of the redacted text, so the cut comes after the
// redaction and never before it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "agent/redaction.h"
#include "base/utf8.h"

namespace {

struct Cut {
    std::vector<std::string_view> words;
    std::vector<std::string_view> spaces;  // every run of White_Space, in order
};

Cut cut_of(std::string_view text) {
    Cut cut;
    std::size_t pos = 0;
    std::size_t word = std::string_view::npos;
    std::size_t space = std::string_view::npos;
    while (pos < text.size()) {
        const std::size_t start = pos;
        const bool white = zelk::is_unicode_white_space(zelk::utf8_decode_next(text, pos));
        if (white) {
            if (word != std::string_view::npos) cut.words.push_back(text.substr(word, start - word));
            word = std::string_view::npos;
            if (space == std::string_view::npos) space = start;
        } else {
            if (space != std::string_view::npos) cut.spaces.push_back(text.substr(space, start - space));
            space = std::string_view::npos;
            if (word == std::string_view::npos) word = start;
        }
    }
    if (word != std::string_view::npos) cut.words.push_back(text.substr(word));
    if (space != std::string_view::npos) cut.spaces.push_back(text.substr(space));
    return cut;
}

void check_no_secret_left(std::string_view text) {
    for (const std::string_view word : cut_of(text).words) {
        if (zelk::redact_word(word)) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string redacted = zelk::redact_secrets(text);
    check_no_secret_left(redacted);
    const Cut before = cut_of(text);
    const Cut after = cut_of(redacted);
    if (before.spaces != after.spaces || before.words.size() != after.words.size()) std::abort();

    const std::size_t limit = size == 0 ? 0 : data[0] % 64;
    const std::string clipped = zelk::clip_and_redact(text, limit);
    const std::string whole = zelk::redact_secrets(zelk::utf8_trim(text));
    if (clipped != zelk::utf8_prefix(whole, limit)) std::abort();
    return 0;
}
