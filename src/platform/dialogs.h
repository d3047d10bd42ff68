// Modal dialogs of the desktop: the two-button question, the one-button alert and the open panel.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace zelk {

// One yes/no question. The backend shows `message` as the dialog's bold first line and
// `informative` as its body, and brings the application to the front before it runs.
struct TwoButtonPrompt {
    std::string message;
    std::string informative;
    std::string accept_title;
    std::string deny_title;
    // Which button Return presses. With the deny button as default, the accept button has no
    // keyboard shortcut at all, so a stray Return can never consent. With the accept button as
    // default, Escape presses the deny button.
    bool deny_is_default = false;
};

// What an open panel lets the user choose, and how it introduces itself. Empty texts leave the
// desktop's own wording in place.
struct OpenPanelOptions {
    bool can_choose_files = true;
    bool can_choose_directories = false;
    bool allows_multiple_selection = false;
    std::string title;
    std::string message;
    std::string accept_title;
    // The folder the panel starts in; none leaves the choice to the desktop.
    std::optional<std::string> initial_folder;
    // Asked on the main thread about every `keep_open_interval` while the panel is open; when it
    // answers false the panel closes as if cancelled. None keeps it open until the user answers.
    std::function<bool()> keep_open;
    std::chrono::milliseconds keep_open_interval{200};
};

// Every method runs a modal loop and returns when the user has answered. Main thread only.
class Dialogs {
public:
    virtual ~Dialogs() = default;

    // Answers true exactly when the accept button was pressed; the deny button, closing the
    // dialog any other way, or a dialog that could not be shown answer false.
    virtual bool run_prompt(const TwoButtonPrompt& prompt) = 0;

    // An alert with the desktop's single default button.
    virtual void run_alert(const std::string& message, const std::string& informative) = 0;

    // The absolute paths the user chose; none when the user cancelled. Fails when the desktop
    // would not give the application a panel at all.
    virtual Result<std::optional<std::vector<std::string>>> run_open_panel(const OpenPanelOptions& options) = 0;
};

}  // namespace zelk
