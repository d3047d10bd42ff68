/*
 * Decides where a Vaskor window's links go and answers the questions its webview raises.
 * `patch_webview_delegates` registers the handlers; a navigation is parsed, given its frame marker
 * for the length of the decision, classified into a verdict and then acted on. The classifiers
 * only judge a URL, while `act_on` is the step that may open something on the desktop. File inputs
 * and leave-page questions take their own path and answer through a reply callback, and a reload
 * is carried over to the main thread.
 */
#include "shell/navigation.h"

#include <iostream>
#include <optional>

#include "platform/main_thread.h"
#include "shell/app.h"
#include "services/locale_prompts.h"
#include "services/vaskor_origin.h"

namespace zelk {

namespace {

// Per thread, so that a decision on one thread never sees another thread's marker.
thread_local FrameMarker FRAME_MARKER = FrameMarker::None;

// The end of a scope sets None, not the marker that was there before. Tracked decisions must
// therefore not be nested: the outer one would go on without its marker.
struct FrameMarkerScope {
    explicit FrameMarkerScope(FrameMarker marker) { FRAME_MARKER = marker; }
    ~FrameMarkerScope() { FRAME_MARKER = FrameMarker::None; }
};

bool is_external_scheme(const std::string& scheme) {
    return scheme == "tel" || scheme == "http" || scheme == "https" || scheme == "mailto";
}

// Acts on a verdict: stay allows; external opens the link (only when `may_open`) and refuses;
// block refuses. The opening's error is dropped: the webview is refused all the same.
bool act_on(Application& app, const Url& url, UrlVerdict verdict, bool may_open) {
    switch (verdict) {
        case UrlVerdict::Stay: return true;
        case UrlVerdict::External:
            if (may_open) (void)open_externally(app, url);
            return false;
        case UrlVerdict::Block: return false;
    }
    return false;
}

void diagnose(std::string_view line) { std::cerr << line << '\n'; }

NativePrompt build_leave_page_prompt(Language language) {
    NativePrompt prompt;
    prompt.message = text_in(language, "Du har osparade ändringar.", "You have unsaved changes.");
    prompt.informative = text_in(language, "Lämnar du sidan nu försvinner det du inte har sparat.",
                                 "If you leave this page now, what you have not saved is lost.");
    prompt.accept_title = text_in(language, "Lämna sidan", "Leave Page");
    prompt.deny_title = text_in(language, "Stanna kvar", "Stay");
    // The default is the choice that loses nothing.
    prompt.deny_is_default = true;
    return prompt;
}

}  // namespace

// An https link to another site is External, yet a blob URL of another origin is Block, since only
// the schemes in `is_external_scheme` can be handed to the desktop. Schemes not named here, such
// as "data" or "file", fall through to Block.
UrlVerdict classify_main_frame_url(const Url& url) {
    const std::string& scheme = url.scheme();
    if (scheme == "https") return is_vaskor_origin(url) ? UrlVerdict::Stay : UrlVerdict::External;
    // Plain http is never trusted inside the window, not even for the Vaskor host.
    if (scheme == "http") return UrlVerdict::External;
    if (scheme == "about") return url.href() == "about:blank" ? UrlVerdict::Stay : UrlVerdict::Block;
    // A blob URL belongs to the origin of the URL inside it.
    if (scheme == "blob") return is_vaskor_origin(url) ? UrlVerdict::Stay : UrlVerdict::Block;
    if (scheme == "mailto" || scheme == "tel") return UrlVerdict::External;
    return UrlVerdict::Block;
}

// Wider than the main-frame rule, and without an origin check: embedded content from other sites
// loads in place. A "data:" URL, for example, stays in a sub-frame but is blocked as the main
// frame.
UrlVerdict classify_subframe_url(const Url& url) {
    const std::string& scheme = url.scheme();
    if (scheme == "http" || scheme == "https" || scheme == "blob" || scheme == "data" || scheme == "about") {
        return UrlVerdict::Stay;
    }
    if (scheme == "mailto" || scheme == "tel") return UrlVerdict::External;
    return UrlVerdict::Block;
}

FrameMarker current_frame_marker() { return FRAME_MARKER; }

// An empty `decide` refuses the navigation.
PolicyAnswer track_navigation_frame(FrameMarker marker, const std::function<PolicyAnswer()>& decide) {
    FrameMarkerScope scope(marker);
    return decide ? decide() : PolicyAnswer::Deny;
}

// For an https link to another site, the main frame opens the browser and refuses, a sub-frame
// loads it in place, and without a marker it is refused with nothing opened.
bool decide_navigation(Application& app, const Url& url) {
    switch (current_frame_marker()) {
        case FrameMarker::MainFrame: return act_on(app, url, classify_main_frame_url(url), true);
        case FrameMarker::SubFrame: return act_on(app, url, classify_subframe_url(url), true);
        case FrameMarker::None: break;
    }
    // Asked outside a tracked decision nobody can say which frame this is, so nothing is opened.
    return act_on(app, url, classify_main_frame_url(url), false);
}

// Opening is allowed without consulting the frame marker, so an external link from a new-window
// request reaches the desktop. Only a Stay verdict, such as a Vaskor page or "about:blank", lets
// the window come into being.
PolicyAnswer handle_new_window(Application& app, const Url& url, std::string_view /*features*/) {
    return act_on(app, url, classify_main_frame_url(url), true) ? PolicyAnswer::Allow : PolicyAnswer::Deny;
}

Status open_externally(Application& app, const Url& url) {
    if (!is_external_scheme(url.scheme())) return fail("unsupported external URL");
    Desktop* desktop = app.platform().desktop;
    if (desktop == nullptr) return fail("no desktop to open the URL with");
    // The serialised URL always begins with its scheme, so an opener can never read it as an
    // option, and it is passed as one argument without a shell.
    return desktop->open_externally(url.href());
}

// The handlers keep `app` by reference, so it must outlive the hooks. Navigation and new-window
// handlers are set in every case where hooks exist; the file and leave handlers stay empty when
// the webview does not support them.
void patch_webview_delegates(Application& app, const std::string& label) {
    NavigationHooks* hooks = app.platform().navigation;
    if (hooks == nullptr) {
        diagnose("[file-panel] the page's file input was left unpatched: the webview offers no hooks");
        diagnose("[leave-guard] leaving dirty work will not ask: the webview offers no hooks");
        diagnose("[navigation] frame tracking not installed: the webview offers no hooks");
        return;
    }
    const WebviewHookSupport support = hooks->support();
    WebviewHandlers handlers;
    handlers.navigation = [&app](const NavigationRequest& request) {
        return track_navigation_frame(request.frame, [&] {
            auto url = parse_url(request.url);
            // A URL that cannot be parsed is refused before a rule sees it.
            if (!url) return PolicyAnswer::Deny;
            return decide_navigation(app, *url) ? PolicyAnswer::Allow : PolicyAnswer::Deny;
        });
    };
    handlers.new_window = [&app](const NewWindowRequest& request) {
        auto url = parse_url(request.url);
        if (!url) return PolicyAnswer::Deny;
        return handle_new_window(app, *url, request.features);
    };
    if (support.file_input) {
        handlers.file_input = [&app](const FileInputRequest& request, FileInputReply reply) {
            run_file_open_panel(app, request, std::move(reply));
        };
    } else {
        diagnose("[file-panel] the page's file input was left unpatched: the webview does not report file inputs");
    }
    if (support.leave_page) {
        handlers.leave_page = [&app](const LeavePageRequest& request, LeavePageReply reply) {
            run_leave_page_panel(&app, request, std::move(reply));
        };
    } else {
        diagnose("[leave-guard] leaving dirty work will not ask: the webview does not report leave-page confirmations");
    }
    // The navigation handler stays in place here. Requests that arrive marked None fall under the
    // main-frame rule, and their external links are not opened.
    if (!support.frame_markers) {
        diagnose("[navigation] frame tracking not installed: the webview does not report target frames");
    }
    hooks->set_handlers(label, std::move(handlers));
}

// Each path calls `reply` exactly once, which a new early return must keep up.
void run_file_open_panel(Application& app, const FileInputRequest& request, FileInputReply reply) {
    Dialogs* dialogs = app.platform().dialogs;
    if (!app.loop().is_main_thread() || dialogs == nullptr) {
        reply(std::nullopt);
        return;
    }
    OpenPanelOptions options;
    options.can_choose_files = true;
    options.allows_multiple_selection = request.allows_multiple_selection;
    options.can_choose_directories = request.allows_directories;
    auto outcome = dialogs->run_open_panel(options);
    // A failed result means that no panel could be shown, and the user is told. A cancelled panel
    // is a successful result without a list and passes silently to the last reply.
    if (!outcome) {
        app.picker_refused();
        reply(std::nullopt);
        return;
    }
    // An empty list is turned into "no files", so the page gets the same answer as after a cancel.
    if (*outcome && outcome->value().empty()) {
        reply(std::nullopt);
        return;
    }
    reply(std::move(*outcome));
}

void run_leave_page_panel(Application* app, const LeavePageRequest& /*request*/, LeavePageReply reply) {
    if (app == nullptr) {
        reply(false);
        return;
    }
    const Language language = preferred_language(app->platform().desktop);
    const PromptAnswer answer = show_native_prompt(app->prompt_host(), build_leave_page_prompt(language));
    // Comparing with Accept makes each other outcome of the prompt keep the page.
    reply(answer == PromptAnswer::Accept);
}

// Two layers of failure come back. The outer one means the task gave no result from the main
// thread; the inner text means the reload was tried there and the shell refused it. An inner none
// is success.
Status reload_from_origin(Application& app, const std::string& label) {
    // The shell's error travels back as a plain text, so that it cannot be confused with the
    // main thread being gone.
    auto error = run_on_main_thread(app.loop(), [&app, label]() -> std::optional<std::string> {
        auto status = app.windows().reload_from_origin(label);
        if (!status) return status.error();
        return std::nullopt;
    });
    if (!error) return fail(error.error());
    if (*error) return fail(**error);
    return {};
}

}  // namespace zelk
