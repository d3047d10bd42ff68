// Member-preview windows: a member portal shown the way one of its members sees it, in a plain
// webview window that gets neither the page script, the bridge key nor the Vaskor window treatment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/url.h"
#include "platform/navigation.h"

namespace zelk {

class Application;

inline constexpr std::string_view MEMBER_PREVIEW_LABEL_PREFIX = "member-preview-";

// A domain name of two or more labels of a-z, 0-9 and "-" (not at either end of a label, 1 to 63
// bytes each, 253 bytes in all) whose last label holds letters only. Thread-safe.
bool is_member_preview_host(std::string_view host);

// Whether the query holds a non-empty "impersonate_token" value. Thread-safe.
bool has_impersonate_token(const Url& url);

// The user agent to give the preview: the page's one when it is 1 to 512 printable ASCII bytes.
std::optional<std::string> member_preview_user_agent(const std::optional<std::string>& user_agent);

// The command of the page: checks the caller and the URL, in a fixed order, then opens and focuses
// the preview window. Main thread.
Status open_member_preview(Application& app, const std::string& caller_label, std::string_view url_text,
                           const std::optional<std::string>& user_agent);

// The navigation rule of a preview window that stays on `preview_host`. Links into Vaskor close the
// preview and open in a Vaskor window (posted to the main thread).
bool member_preview_navigation(Application& app, const std::string& label, const std::string& preview_host,
                               const Url& url, FrameMarker marker);

// New windows of a preview never open inside the application.
PolicyAnswer member_preview_new_window(Application& app, const Url& url);

}  // namespace zelk
