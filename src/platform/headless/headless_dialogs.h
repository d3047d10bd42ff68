// Dialogs and desktop of the in-memory backend: answers are scripted by the test, and every dialog
// shown and every URL opened is recorded.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "platform/dialogs.h"

namespace zelk {

struct HeadlessAlert {
    std::string message;
    std::string informative;
};

using OpenPanelOutcome = Result<std::optional<std::vector<std::string>>>;

class HeadlessDialogs final : public Dialogs {
public:
    // Answers, in this order of preference: the responder, the next queued answer, the default
    // (the deny button for prompts, a cancelled panel for open panels). The responder runs on the
    // main thread, inside the "modal loop", so it may start further work as a user could.
    bool run_prompt(const TwoButtonPrompt& prompt) override;
    void run_alert(const std::string& message, const std::string& informative) override;
    OpenPanelOutcome run_open_panel(const OpenPanelOptions& options) override;

    // Test controls. Thread-safe.
    void set_prompt_responder(std::function<bool(const TwoButtonPrompt&)> responder);
    void queue_prompt_answer(bool accept);
    void set_open_panel_responder(std::function<OpenPanelOutcome(const OpenPanelOptions&)> responder);
    void queue_open_panel_outcome(OpenPanelOutcome outcome);

    std::vector<TwoButtonPrompt> prompts() const;
    std::vector<HeadlessAlert> alerts() const;
    std::vector<OpenPanelOptions> open_panels() const;

private:
    mutable std::mutex mutex_;
    std::function<bool(const TwoButtonPrompt&)> prompt_responder_;
    std::deque<bool> prompt_answers_;
    std::function<OpenPanelOutcome(const OpenPanelOptions&)> panel_responder_;
    std::deque<OpenPanelOutcome> panel_outcomes_;
    std::vector<TwoButtonPrompt> prompts_;
    std::vector<HeadlessAlert> alerts_;
    std::vector<OpenPanelOptions> panels_;
};

class HeadlessDesktop final : public Desktop {
public:
    // Records the URL and answers the scripted result (success unless set).
    Status open_externally(const std::string& url) override;
    std::vector<std::string> preferred_languages() const override;
    // Record the badge and the copied texts; always succeed.
    Status set_badge_count(std::optional<std::int64_t> count) override;
    Status copy_text(std::string text) override;

    // Test controls. Thread-safe.
    void set_open_result(Status result);
    void set_preferred_languages(std::vector<std::string> languages);
    std::vector<std::string> opened() const;
    // Every badge set, in order (none: cleared).
    std::vector<std::optional<std::int64_t>> badges() const;
    std::vector<std::string> copied_texts() const;

private:
    mutable std::mutex mutex_;
    Status open_result_;
    std::vector<std::string> languages_{"sv-SE"};
    std::vector<std::string> opened_;
    std::vector<std::optional<std::int64_t>> badges_;
    std::vector<std::string> copied_;
};

}  // namespace zelk
