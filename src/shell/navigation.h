// What a Vaskor window's webview may show: the Vaskor origin stays inside the window, links for
// the browser, the mail program or the phone go to the desktop, and everything else is refused.
// Also the page's file inputs, the leave-page question and the reload that bypasses caches.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/url.h"
#include "platform/navigation.h"

namespace zelk {

class Application;

enum class UrlVerdict {
    Stay,      // let the webview load it
    External,  // hand it to the desktop's default handler and refuse it in the webview
    Block,     // refuse it
};

// The rule for the top-level frame and for new windows. Thread-safe.
UrlVerdict classify_main_frame_url(const Url& url);
// The rule for sub-frames. Thread-safe.
UrlVerdict classify_subframe_url(const Url& url);

// The calling thread's frame marker: None unless a navigation decision is under way on it.
FrameMarker current_frame_marker();

// Runs `decide` with the calling thread's frame marker set to `marker`, and sets it back to None
// afterwards, also when `decide` throws. This is how a navigation decision learns which frame it
// is for.
PolicyAnswer track_navigation_frame(FrameMarker marker, const std::function<PolicyAnswer()>& decide);

// The navigation handler of every Vaskor window: true to allow, false to refuse. The frame marker
// of the calling thread chooses the rule; with no marker the main-frame rule applies and an
// external link is refused without being opened. A failure to open a link is dropped.
bool decide_navigation(Application& app, const Url& url);

// The new-window handler of every Vaskor window: always the main-frame rule. The features are not
// looked at.
PolicyAnswer handle_new_window(Application& app, const Url& url, std::string_view features);

// Hands a tel, http, https or mailto URL to the desktop's default handler and does not wait for it.
// Any other scheme: "unsupported external URL". A handler that cannot be started: the system's
// text. Thread-safe.
Status open_externally(Application& app, const Url& url);

// Installs the policy of a Vaskor window on the webview hooks of `label`: navigations, new windows,
// the page's file inputs and the leave-page question. Call it before the window starts loading.
// What the webview backend cannot deliver is reported on standard error, tagged "[file-panel]",
// "[leave-guard]" or "[navigation]"; the window works on with the backend's own behaviour there.
void patch_webview_delegates(Application& app, const std::string& label);

// A page's file input: a native open panel for files (several when the input allows, folders too
// when it allows). Answers no files off the main thread, when the panel is cancelled, and when the
// desktop gives no panel (after the refused-chooser alert, `Application::picker_refused`).
void run_file_open_panel(Application& app, const FileInputRequest& request, FileInputReply reply);

// A page's beforeunload asked to confirm leaving: the page's own text is not shown; the native
// question is, with "stay" as its default. The page is left only when the user accepts; a refusal,
// a failure and another question already on screen all keep it. Without an application handle the
// page stays.
void run_leave_page_panel(Application* app, const LeavePageRequest& request, LeavePageReply reply);

// Reloads the window's page bypassing caches, on the main thread. Errors are the shell's.
Status reload_from_origin(Application& app, const std::string& label);

}  // namespace zelk
