#include "services/locale_prompts.h"

#include <atomic>

#include "base/ascii.h"
#include "base/utf8.h"
#include "platform/main_thread.h"
#include "platform/desktop.h"
#include "platform/dialogs.h"
#include "platform/event_loop.h"

namespace zelk {

namespace {

// Written only by set_locale_override and restore_locale_override. A single byte: readers see the
// old or the new value.
std::atomic<std::uint8_t> LOCALE_OVERRIDE{static_cast<std::uint8_t>(LocaleOverride::Unset)};

// True from the moment a question is claimed until its asker has its answer. The exchange is the
// only guard, so there is no queue: whoever finds it set gets Busy.
std::atomic<bool> NATIVE_PROMPT_BUSY{false};

// Every path out of show_native_prompt that claimed the flag gives it back, exceptions included.
struct BusyRelease {
    ~BusyRelease() { (void)NATIVE_PROMPT_BUSY.exchange(false); }
};

bool must_be_replaced(char32_t c) {
    if (c < 0x20) return c != 0x09 && c != 0x0A;
    if (c >= 0x7F && c <= 0x9F) return true;
    if (c == 0x200E || c == 0x200F) return true;
    if (c >= 0x202A && c <= 0x202E) return true;
    return c >= 0x2066 && c <= 0x2069;
}

// Fills the first "{}" with `a` and the second with `b`, by position, so that braces inside the
// agent or tool name are never taken for placeholders.
std::string fill(std::string_view templ, std::string_view a, std::string_view b = {}) {
    std::string out;
    int filled = 0;
    for (std::size_t i = 0; i < templ.size(); ++i) {
        if (filled < 2 && templ[i] == '{' && i + 1 < templ.size() && templ[i + 1] == '}') {
            out += filled == 0 ? a : b;
            ++filled;
            ++i;
        } else {
            out += templ[i];
        }
    }
    return out;
}

}  // namespace

void set_locale_override(std::optional<std::string_view> locale) {
    if (!locale || locale->size() < 2) return;
    if (starts_with_ignoring_ascii_case(*locale, "sv")) {
        LOCALE_OVERRIDE.store(static_cast<std::uint8_t>(LocaleOverride::Swedish));
    } else if (starts_with_ignoring_ascii_case(*locale, "en")) {
        LOCALE_OVERRIDE.store(static_cast<std::uint8_t>(LocaleOverride::English));
    }
}

LocaleOverride locale_override() { return static_cast<LocaleOverride>(LOCALE_OVERRIDE.load()); }

void restore_locale_override(LocaleOverride previous) { LOCALE_OVERRIDE.store(static_cast<std::uint8_t>(previous)); }

bool prefers_swedish_given(LocaleOverride override, const std::vector<std::string>& preferred_languages) {
    if (override == LocaleOverride::Swedish) return true;
    if (override == LocaleOverride::English) return false;
    // A language that cannot be read at all leaves the texts in the application's home language.
    if (preferred_languages.empty()) return true;
    return starts_with_ignoring_ascii_case(preferred_languages.front(), "sv");
}

bool prefers_swedish(const Desktop* desktop) {
    const auto override = locale_override();
    if (override != LocaleOverride::Unset || desktop == nullptr) return prefers_swedish_given(override, {});
    return prefers_swedish_given(override, desktop->preferred_languages());
}

Language preferred_language(const Desktop* desktop) {
    return prefers_swedish(desktop) ? Language::Swedish : Language::English;
}

PromptAnswer show_native_prompt(const PromptHost& host, NativePrompt prompt) {
    if (NATIVE_PROMPT_BUSY.exchange(true)) return PromptAnswer::Busy;
    BusyRelease release;
    // On the main thread this runs the dialog directly; elsewhere it posts the job and waits for
    // its one answer. A job that cannot be posted, or that the ending loop destroys unrun, comes
    // back as an error, which is a refusal.
    if (host.loop == nullptr) return PromptAnswer::Deny;
    auto answer =
        run_on_main_thread(*host.loop, [&host, prompt = std::move(prompt)] { return run_native_alert(host, prompt); });
    return answer ? *answer : PromptAnswer::Deny;
}

std::string native_prompt_busy_text(Language language) {
    return std::string(text_in(language, "Ett annat godkännande väntar redan i ett dialogfönster. Svara på det först.",
                               "Another approval is already waiting in a dialog window. Answer it first."));
}

PromptAnswer run_native_alert(const PromptHost& host, const NativePrompt& prompt) {
    if (host.loop == nullptr || !host.loop->is_main_thread()) return PromptAnswer::Deny;
    Dialogs* dialogs = host.dialogs;
    if (dialogs == nullptr) return PromptAnswer::Deny;
    TwoButtonPrompt dialog{prompt.message, prompt.informative, prompt.accept_title, prompt.deny_title,
                           prompt.deny_is_default};
    try {
        return dialogs->run_prompt(dialog) ? PromptAnswer::Accept : PromptAnswer::Deny;
    } catch (...) {
        return PromptAnswer::Deny;
    }
}

NativePrompt build_action_prompt(std::string_view agent_name, const PromptAction& action, Language language) {
    std::string title;
    switch (action.kind) {
        case PromptActionKind::Command:
            title = fill(text_in(language, "{} vill köra ett kommando på den här datorn",
                                 "{} wants to run a command on this computer"),
                         agent_name);
            break;
        case PromptActionKind::FileChange:
            title = fill(
                text_in(language, "{} vill ändra filer på den här datorn", "{} wants to change files on this computer"),
                agent_name);
            break;
        case PromptActionKind::BroaderAccess:
            title = fill(text_in(language, "{} vill ha utökad behörighet på den här datorn",
                                 "{} wants broader access on this computer"),
                         agent_name);
            break;
        case PromptActionKind::Tool:
            // Qualified, since with these argument types std::fill would be a candidate too.
            title =
                zelk::fill(text_in(language, "{} vill använda {}", "{} wants to use {}"), agent_name, action.tool_name);
            break;
    }
    NativePrompt prompt;
    prompt.message = shorten_prompt_text(title, 160, language);
    prompt.informative = shorten_prompt_text(action.detail, 2400, language);
    prompt.accept_title = text_in(language, "Tillåt", "Allow");
    prompt.deny_title = text_in(language, "Neka", "Deny");
    prompt.deny_is_default = true;
    return prompt;
}

std::string shorten_prompt_text(std::string_view text, std::size_t limit, Language language) {
    const std::size_t total = utf8_count(text);
    std::string out;
    std::size_t pos = 0;
    for (std::size_t copied = 0; copied < limit && pos < text.size(); ++copied) {
        const char32_t c = utf8_decode_next(text, pos);
        utf8_append(out, must_be_replaced(c) ? U'\uFFFD' : c);
    }
    if (total > limit) {
        out += text_in(language, "…\n\n(Förkortat. Hela texten är ", "…\n\n(Shortened. The full text is ");
        out += std::to_string(total);
        out += text_in(language, " tecken.)", " characters.)");
    }
    return out;
}

}  // namespace zelk
