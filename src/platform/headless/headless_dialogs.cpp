/*
 * Stands in for the user and the desktop: requests are logged and answered from a script instead
 * of being shown. A prompt or panel call logs its request and picks its responder or queued answer
 * under one lock, then runs the responder after unlocking. Scripting must therefore happen before
 * the dialog it is meant for, and the getters hand back copies of the logs. The dialogs and the
 * desktop share no state; each object has its own mutex.
 */
#include "platform/headless/headless_dialogs.h"

namespace zelk {

bool HeadlessDialogs::run_prompt(const TwoButtonPrompt& prompt) {
    std::function<bool(const TwoButtonPrompt&)> responder;
    std::optional<bool> queued;
    {
        std::lock_guard lock(mutex_);
        prompts_.push_back(prompt);
        // Copied so that it can run without the lock: a responder may queue answers or open
        // another dialog on this object, which would deadlock on the non-recursive mutex if it
        // were still held.
        responder = prompt_responder_;
        // While a responder is set the queue is left untouched, so its answers are still there
        // once the responder is cleared.
        if (!responder && !prompt_answers_.empty()) {
            queued = prompt_answers_.front();
            prompt_answers_.pop_front();
        }
    }
    if (responder) return responder(prompt);
    // With true and false queued, three prompts answer true, false and then false again, the last
    // from the default.
    return queued.value_or(false);
}

void HeadlessDialogs::run_alert(const std::string& message, const std::string& informative) {
    std::lock_guard lock(mutex_);
    alerts_.push_back({message, informative});
}

OpenPanelOutcome HeadlessDialogs::run_open_panel(const OpenPanelOptions& options) {
    std::function<OpenPanelOutcome(const OpenPanelOptions&)> responder;
    std::optional<OpenPanelOutcome> queued;
    {
        std::lock_guard lock(mutex_);
        panels_.push_back(options);
        responder = panel_responder_;
        if (!responder && !panel_outcomes_.empty()) {
            queued = std::move(panel_outcomes_.front());
            panel_outcomes_.pop_front();
        }
    }
    if (responder) return responder(options);
    // A scripted panel answers at once; it still notices a request that is no longer wanted, as
    // the first tick of a real panel's poll would.
    if (options.keep_open && !options.keep_open()) return std::optional<std::vector<std::string>>{};
    // The outcome was already taken off the queue above, so a panel that is no longer wanted still
    // uses one up.
    if (queued) return std::move(*queued);
    return std::optional<std::vector<std::string>>{};
}

// An empty function switches back to the queued answers.
void HeadlessDialogs::set_prompt_responder(std::function<bool(const TwoButtonPrompt&)> responder) {
    std::lock_guard lock(mutex_);
    prompt_responder_ = std::move(responder);
}

void HeadlessDialogs::queue_prompt_answer(bool accept) {
    std::lock_guard lock(mutex_);
    prompt_answers_.push_back(accept);
}

void HeadlessDialogs::set_open_panel_responder(std::function<OpenPanelOutcome(const OpenPanelOptions&)> responder) {
    std::lock_guard lock(mutex_);
    panel_responder_ = std::move(responder);
}

void HeadlessDialogs::queue_open_panel_outcome(OpenPanelOutcome outcome) {
    std::lock_guard lock(mutex_);
    panel_outcomes_.push_back(std::move(outcome));
}

std::vector<TwoButtonPrompt> HeadlessDialogs::prompts() const {
    std::lock_guard lock(mutex_);
    return prompts_;
}

std::vector<HeadlessAlert> HeadlessDialogs::alerts() const {
    std::lock_guard lock(mutex_);
    return alerts_;
}

std::vector<OpenPanelOptions> HeadlessDialogs::open_panels() const {
    std::lock_guard lock(mutex_);
    return panels_;
}

Status HeadlessDesktop::open_externally(const std::string& url) {
    std::lock_guard lock(mutex_);
    opened_.push_back(url);
    // The result is not used up: it answers each call until it is replaced, and a URL is recorded
    // even when the answer is a failure.
    return open_result_;
}

std::vector<std::string> HeadlessDesktop::preferred_languages() const {
    std::lock_guard lock(mutex_);
    return languages_;
}

void HeadlessDesktop::set_open_result(Status result) {
    std::lock_guard lock(mutex_);
    open_result_ = std::move(result);
}

void HeadlessDesktop::set_preferred_languages(std::vector<std::string> languages) {
    std::lock_guard lock(mutex_);
    languages_ = std::move(languages);
}

std::vector<std::string> HeadlessDesktop::opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

Status HeadlessDesktop::set_badge_count(std::optional<std::int64_t> count) {
    std::lock_guard lock(mutex_);
    // Zero and negative counts are logged as a cleared badge: 3 stays 3, while 0 and -2 become
    // none.
    badges_.push_back(count && *count > 0 ? count : std::nullopt);
    return {};
}

Status HeadlessDesktop::copy_text(std::string text) {
    std::lock_guard lock(mutex_);
    copied_.push_back(std::move(text));
    return {};
}

std::vector<std::optional<std::int64_t>> HeadlessDesktop::badges() const {
    std::lock_guard lock(mutex_);
    return badges_;
}

std::vector<std::string> HeadlessDesktop::copied_texts() const {
    std::lock_guard lock(mutex_);
    return copied_;
}

}  // namespace zelk
