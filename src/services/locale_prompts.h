// The language of native texts, and the one native yes/no question the application asks at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/language.h"

namespace zelk {

class Desktop;
class Dialogs;
class EventLoop;

// ---- language ---------------------------------------------------------------------------------

// The page's language choice: set once a page names Swedish or English; no page unsets it again.
enum class LocaleOverride : std::uint8_t { Unset = 0, Swedish = 1, English = 2 };

// Records the page's language choice. The tag's ASCII letters are lowercased; one beginning with
// "sv" chooses Swedish, one beginning with "en" English. None, a tag shorter than two bytes or any
// other language leaves the current choice as it is. Thread-safe.
void set_locale_override(std::optional<std::string_view> locale);

// The current page choice. Thread-safe.
LocaleOverride locale_override();

// Puts back a choice read earlier with `locale_override`, Unset included: for a caller that makes
// the choice for a while and must leave the process as it found it. Thread-safe.
void restore_locale_override(LocaleOverride previous);

// The decision itself: the override when set, else the first preferred language, which is Swedish
// exactly when its first two letters (ASCII, any case) are "sv". An empty list (nothing could be
// read) answers Swedish; an empty or one-letter first tag answers English. Thread-safe.
bool prefers_swedish_given(LocaleOverride override, const std::vector<std::string>& preferred_languages);

// True when native texts are to be Swedish: the page's choice, else the desktop's preferred
// languages (without a desktop none can be read, which answers Swedish). Asked anew every time a
// text is chosen. Thread-safe.
bool prefers_swedish(const Desktop* desktop = nullptr);
// The same choice as a language.
Language preferred_language(const Desktop* desktop = nullptr);

// ---- native prompts ---------------------------------------------------------------------------

// What a native question needs of the desktop: the main thread's loop, the dialogs, and the
// preferred languages. A missing dialog backend refuses every question.
struct PromptHost {
    EventLoop* loop = nullptr;
    Dialogs* dialogs = nullptr;
    const Desktop* desktop = nullptr;
};

struct NativePrompt {
    std::string message;      // the bold first line
    std::string informative;  // the body
    std::string accept_title;
    std::string deny_title;
    bool deny_is_default = false;  // true: Return refuses and the accept button has no shortcut
};

enum class PromptAnswer : std::uint8_t {
    Accept = 0,  // the accept button was pressed
    Deny = 1,    // the deny button was pressed, or the question was not shown or never answered
    Busy = 2,    // another native prompt was open; this one was not shown
};

enum class PromptActionKind { Command, FileChange, BroaderAccess, Tool };

// An agent action to be confirmed.
struct PromptAction {
    PromptActionKind kind = PromptActionKind::Command;
    std::string tool_name;  // for Tool only; may be empty
    std::string detail;     // what the action will do, chosen by the caller
};

// Asks one question and blocks the calling thread until it is answered. Any thread, the main
// thread included (there the dialog runs in a nested modal loop). Only one question is open in the
// whole process: a second one answers Busy at once without being shown. When the main thread
// cannot be reached, or its task is dropped because the loop has ended, the answer is Deny; a
// waiting caller never hangs on a loop that is gone.
PromptAnswer show_native_prompt(const PromptHost& host, NativePrompt prompt);

// The text a caller reports when the answer was Busy.
std::string native_prompt_busy_text(Language language);

// Shows the dialog and answers Accept or Deny. Main thread only: elsewhere, or without a dialog
// backend, it answers Deny without showing anything.
PromptAnswer run_native_alert(const PromptHost& host, const NativePrompt& prompt);

// The question for an agent action: the title by the action's kind, the detail as the body, both
// shortened; "Tillåt"/"Neka" or "Allow"/"Deny", with the deny button as the default.
NativePrompt build_action_prompt(std::string_view agent_name, const PromptAction& action, Language language);

// Untrusted text made safe and short enough for a dialog: at most `limit` characters, control
// characters (except tab and line feed), C1 controls and the bidirectional marks and overrides
// each replaced by U+FFFD, and a note with the full character count when the text was longer.
std::string shorten_prompt_text(std::string_view text, std::size_t limit, Language language);

}  // namespace zelk
