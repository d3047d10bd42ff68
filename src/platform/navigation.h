// The webview callbacks of navigation and page dialogs. A backend calls these hooks from its
// webview's policy and dialog signals; the core registers, per window label, the handlers that
// decide. Nothing here knows a toolkit.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelk {

// Which frame a navigation targets, as far as the webview can tell. None means the backend cannot
// say; handlers then treat the navigation most strictly.
enum class FrameMarker : std::uint8_t {
    None = 0,
    MainFrame = 1,  // the top-level frame, or a navigation without a target frame
    SubFrame = 2,
};

enum class PolicyAnswer { Allow, Deny };

struct NavigationRequest {
    std::string url;  // as the webview reports it; may be anything
    FrameMarker frame = FrameMarker::None;
};

// A window.open call or a link that targets a new window.
struct NewWindowRequest {
    std::string url;
    std::string features;  // the window features text as the page gave it; may be empty
};

// A page's file input was activated.
struct FileInputRequest {
    bool allows_multiple_selection = false;
    bool allows_directories = false;
};

// A page asked, through its beforeunload handler, to confirm leaving it.
struct LeavePageRequest {
    std::string message;  // the page's own text
};

// The one answer to a request that may be given later. Copies share one answer: the first call
// sends it and later calls do nothing. When the last copy goes away unanswered, `fallback` is sent,
// so a webview request is always settled even when a handler drops it. The backend's sender is
// called on whichever thread answers; handlers of this program answer on the main thread.
template <typename T>
class Reply {
public:
    Reply(std::function<void(T)> send, T fallback)
        : state_(std::make_shared<State>(std::move(send), std::move(fallback))) {}

    void operator()(T value) const { state_->send_once(std::move(value)); }
    bool answered() const { return state_->sent.load(); }

private:
    struct State {
        State(std::function<void(T)> s, T f) : send(std::move(s)), fallback(std::move(f)) {}
        ~State() { send_once(std::move(fallback)); }
        void send_once(T value) {
            if (sent.exchange(true)) return;
            if (!send) return;
            try {
                send(std::move(value));
            } catch (...) {
                // The backend's sender must not throw; an answer that fails is lost, not rethrown
                // into the handler that gave it.
            }
        }
        std::function<void(T)> send;
        T fallback;
        std::atomic<bool> sent{false};
    };
    std::shared_ptr<State> state_;
};

// The chosen paths, or none for "no files".
using FileInputReply = Reply<std::optional<std::vector<std::string>>>;
// True to leave the page, false to stay.
using LeavePageReply = Reply<bool>;

// The handlers of one window. An empty handler leaves that request to the backend's own default.
struct WebviewHandlers {
    std::function<PolicyAnswer(const NavigationRequest&)> navigation;
    std::function<PolicyAnswer(const NewWindowRequest&)> new_window;
    std::function<void(const FileInputRequest&, FileInputReply)> file_input;
    std::function<void(const LeavePageRequest&, LeavePageReply)> leave_page;
};

// What the backend can deliver. A backend that cannot tell frames apart sends FrameMarker::None;
// one that cannot intercept file inputs or leave-page confirmations never calls those hooks.
struct WebviewHookSupport {
    bool frame_markers = false;
    bool file_input = false;
    bool leave_page = false;
};

// The hook table. Thread-safe; handlers are called on the caller's thread (the main thread for
// every backend) without the table's lock held, so a handler may run a modal loop.
class NavigationHooks {
public:
    // Core side. Replaces the handlers of `label`.
    void set_handlers(const std::string& label, WebviewHandlers handlers);
    void clear_handlers(const std::string& label);
    bool has_handlers(const std::string& label) const;

    // Backend side: what it delivers (set once, when the backend starts).
    void set_support(WebviewHookSupport support);
    WebviewHookSupport support() const;

    // Backend side: called from the webview's signals. Without a handler the answers are the
    // webview's own defaults: navigations and new windows are allowed, and the file-input and
    // leave-page hooks answer false (the request was not taken; the backend handles it itself).
    // A handler that throws denies the navigation or window; a throwing file-input or leave-page
    // handler gives "no files" and "stay" through the reply's fallback.
    PolicyAnswer navigation(const std::string& label, const NavigationRequest& request) const;
    PolicyAnswer new_window(const std::string& label, const NewWindowRequest& request) const;
    bool file_input(const std::string& label, const FileInputRequest& request, FileInputReply reply) const;
    bool leave_page(const std::string& label, const LeavePageRequest& request, LeavePageReply reply) const;

private:
    std::shared_ptr<const WebviewHandlers> find(const std::string& label) const;

    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<const WebviewHandlers>> handlers_;
    WebviewHookSupport support_;
};

// The table is defined here, in the interface, because both sides of the seam use it: the
// core registers handlers, and every backend calls the hooks.

inline void NavigationHooks::set_handlers(const std::string& label, WebviewHandlers handlers) {
    auto shared = std::make_shared<const WebviewHandlers>(std::move(handlers));
    std::lock_guard lock(mutex_);
    handlers_[label] = std::move(shared);
}

inline void NavigationHooks::clear_handlers(const std::string& label) {
    std::shared_ptr<const WebviewHandlers> dropped;  // destroyed outside the lock
    std::lock_guard lock(mutex_);
    if (auto it = handlers_.find(label); it != handlers_.end()) {
        dropped = std::move(it->second);
        handlers_.erase(it);
    }
}

inline bool NavigationHooks::has_handlers(const std::string& label) const { return find(label) != nullptr; }

inline void NavigationHooks::set_support(WebviewHookSupport support) {
    std::lock_guard lock(mutex_);
    support_ = support;
}

inline WebviewHookSupport NavigationHooks::support() const {
    std::lock_guard lock(mutex_);
    return support_;
}

inline std::shared_ptr<const WebviewHandlers> NavigationHooks::find(const std::string& label) const {
    std::lock_guard lock(mutex_);
    const auto it = handlers_.find(label);
    return it == handlers_.end() ? nullptr : it->second;
}

inline PolicyAnswer NavigationHooks::navigation(const std::string& label, const NavigationRequest& request) const {
    const auto handlers = find(label);
    if (!handlers || !handlers->navigation) return PolicyAnswer::Allow;
    try {
        return handlers->navigation(request);
    } catch (...) {
        return PolicyAnswer::Deny;
    }
}

inline PolicyAnswer NavigationHooks::new_window(const std::string& label, const NewWindowRequest& request) const {
    const auto handlers = find(label);
    if (!handlers || !handlers->new_window) return PolicyAnswer::Allow;
    try {
        return handlers->new_window(request);
    } catch (...) {
        return PolicyAnswer::Deny;
    }
}

inline bool NavigationHooks::file_input(const std::string& label, const FileInputRequest& request,
                                        FileInputReply reply) const {
    const auto handlers = find(label);
    if (!handlers || !handlers->file_input) return false;
    try {
        handlers->file_input(request, std::move(reply));
    } catch (...) {
        // The reply's last copy is gone with the stack: the page gets no files.
    }
    return true;
}

inline bool NavigationHooks::leave_page(const std::string& label, const LeavePageRequest& request,
                                        LeavePageReply reply) const {
    const auto handlers = find(label);
    if (!handlers || !handlers->leave_page) return false;
    try {
        handlers->leave_page(request, std::move(reply));
    } catch (...) {
        // The reply's fallback keeps the page.
    }
    return true;
}

}  // namespace zelk
