// The languages the application writes its own texts in. The type sits at the bottom of the build
// so that every part that chooses a text per language can name it; which language the user gets is
// decided by the locale module (services/locale_prompts.h) or, for a run, by the run's request.
#pragma once

#include <cstdint>
#include <string_view>

namespace zelk {

enum class Language : std::uint8_t { Swedish, English };

// Of a text written in both languages, the one in `language`.
constexpr std::string_view text_in(Language language, std::string_view swedish, std::string_view english) {
    return language == Language::Swedish ? swedish : english;
}

}  // namespace zelk
