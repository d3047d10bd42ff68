// The page's language choice is process-wide: a test that makes it, or starts a run that does,
// holds one of these so that the choice does not reach the tests after it in the same process.
#pragma once

#include "services/locale_prompts.h"

namespace zelk::test {

// Puts the choice back as it was when the guard was made, Unset included.
class LocaleOverrideGuard {
public:
    LocaleOverrideGuard() : saved_(locale_override()) {}
    ~LocaleOverrideGuard() { restore_locale_override(saved_); }
    LocaleOverrideGuard(const LocaleOverrideGuard&) = delete;
    LocaleOverrideGuard& operator=(const LocaleOverrideGuard&) = delete;

private:
    LocaleOverride saved_;
};

}  // namespace zelk::test
