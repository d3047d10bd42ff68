/*
 * Keeps a set of webview handlers per label and puts a webview's questions to the set stored under
 * its label. Each question first takes a shared copy of the set under the mutex, then calls the
 * handler with the mutex released. Navigation and new-window questions are answered by the return
 * value, while file inputs and page leaving are answered through a reply object.
 */
#include "platform/navigation.h"

namespace zelk {

void NavigationHooks::set_handlers(const std::string& label, WebviewHandlers handlers) {
    auto shared = std::make_shared<const WebviewHandlers>(std::move(handlers));
    std::lock_guard lock(mutex_);
    handlers_[label] = std::move(shared);
}

void NavigationHooks::clear_handlers(const std::string& label) {
    // Locals are destroyed in reverse order, so this has to stay declared before the lock guard.
    std::shared_ptr<const WebviewHandlers> dropped;  // destroyed outside the lock
    std::lock_guard lock(mutex_);
    if (auto it = handlers_.find(label); it != handlers_.end()) {
        dropped = std::move(it->second);
        handlers_.erase(it);
    }
}

bool NavigationHooks::has_handlers(const std::string& label) const { return find(label) != nullptr; }

void NavigationHooks::set_support(WebviewHookSupport support) {
    std::lock_guard lock(mutex_);
    support_ = support;
}

WebviewHookSupport NavigationHooks::support() const {
    std::lock_guard lock(mutex_);
    return support_;
}

// The returned copy keeps the set alive through a running call, even if another thread clears or
// replaces the label meanwhile.
std::shared_ptr<const WebviewHandlers> NavigationHooks::find(const std::string& label) const {
    std::lock_guard lock(mutex_);
    const auto it = handlers_.find(label);
    return it == handlers_.end() ? nullptr : it->second;
}

PolicyAnswer NavigationHooks::navigation(const std::string& label, const NavigationRequest& request) const {
    const auto handlers = find(label);
    // A missing handler allows, whereas one that throws denies.
    if (!handlers || !handlers->navigation) return PolicyAnswer::Allow;
    try {
        return handlers->navigation(request);
    } catch (...) {
        return PolicyAnswer::Deny;
    }
}

PolicyAnswer NavigationHooks::new_window(const std::string& label, const NewWindowRequest& request) const {
    const auto handlers = find(label);
    if (!handlers || !handlers->new_window) return PolicyAnswer::Allow;
    try {
        return handlers->new_window(request);
    } catch (...) {
        return PolicyAnswer::Deny;
    }
}

bool NavigationHooks::file_input(const std::string& label, const FileInputRequest& request,
                                 FileInputReply reply) const {
    const auto handlers = find(label);
    // False tells the caller that no handler was called.
    if (!handlers || !handlers->file_input) return false;
    try {
        handlers->file_input(request, std::move(reply));
    } catch (...) {
        // The reply's last copy is gone with the stack: the page gets no files.
    }
    return true;
}

bool NavigationHooks::leave_page(const std::string& label, const LeavePageRequest& request,
                                 LeavePageReply reply) const {
    const auto handlers = find(label);
    if (!handlers || !handlers->leave_page) return false;
    try {
        handlers->leave_page(request, std::move(reply));
    } catch (...) {
        // The reply's fallback keeps the page.
    }
    // Also true after an exception, since the reply was already handed on.
    return true;
}

}  // namespace zelk
