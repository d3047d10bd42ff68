/*
 * Opens a member portal in its own window and keeps that window on the one host it was opened for.
 * The request is checked first, then the handlers are registered under a fresh label, and only
 * then is the window opened, so its first navigation already meets the rules. Each later
 * navigation stays in the preview, goes to the desktop, is refused, or closes the preview and
 * continues in a Vaskor window. That last step is posted to the main loop, while the handler
 * itself answers at once with a refusal.
 */
#include "shell/member_preview.h"

#include <atomic>

#include "services/locale_prompts.h"
#include "services/vaskor_origin.h"
#include "shell/app.h"
#include "shell/navigation.h"
#include "shell/vaskor_links.h"

namespace zelk {
namespace {

std::atomic<std::uint64_t> preview_counter{0};

bool is_label_byte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// Closes the preview and shows the link's Vaskor page. Main thread.
void open_preview_link_in_vaskor(Application& app, const std::string& label, const Url& url) {
    // The task runs after the navigation was answered, so the window may be gone already; closing
    // is then skipped and the link is still followed.
    if (app.windows().exists(label)) (void)app.windows().destroy(label);
    std::optional<Url> target;
    if (url.scheme() == "zelkvaskor") {
        target = vaskor_url_from_deep_link(url.href());
        // A deep link that yields no Vaskor page ends here: the preview is closed and nothing
        // opens in its place.
        if (!target) return;
    } else if (url.scheme() == "https" && is_vaskor_origin(url)) {
        target = url;
    } else {
        target = vaskor_url();
    }
    open_vaskor_url_in_window(app, *target);
}

// The label and the link are copied into the task because the caller's references may have ended
// when it runs; `app` is held by reference and must outlive the loop's tasks. The preview refuses
// the link even when posting fails.
bool hand_to_vaskor(Application& app, const std::string& label, const Url& url) {
    (void)app.loop().post([&app, label, url] { open_preview_link_in_vaskor(app, label, url); });
    return false;
}

// With a marker other than the main frame the link is refused and nothing opens, so a navigation
// of unknown origin cannot start a program on the desktop.
bool open_outside(Application& app, const Url& url, FrameMarker marker) {
    if (marker == FrameMarker::MainFrame) (void)open_externally(app, url);
    return false;
}

}  // namespace

bool is_member_preview_host(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    std::size_t labels = 0;
    std::string_view last;
    std::size_t start = 0;
    // Walks the host label by label. "app.example.com" gives "app", "example" and "com", so
    // `labels` ends at 3 and `last` is "com". A trailing dot, as in "example.com.", leaves an
    // empty label at the end and is refused.
    for (;;) {
        const std::size_t dot = host.find('.', start);
        const std::string_view label =
            host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label) {
            if (!is_label_byte(c)) return false;
        }
        ++labels;
        last = label;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (labels < 2) return false;
    for (char c : last) {
        if (c < 'a' || c > 'z') return false;
    }
    return true;
}

// One non-empty value is enough when the name is repeated:
// "impersonate_token=&impersonate_token=x" passes, while "impersonate_token=" alone does not.
bool has_impersonate_token(const Url& url) {
    if (!url.query()) return false;
    for (const auto& [name, value] : parse_form_urlencoded(*url.query())) {
        if (name == "impersonate_token" && !value.empty()) return true;
    }
    return false;
}

// An unsuitable text is dropped whole, not trimmed, and is no error: the preview still opens, with
// no user agent set. A single line break or non-ASCII byte is enough to drop it.
std::optional<std::string> member_preview_user_agent(const std::optional<std::string>& user_agent) {
    if (!user_agent || user_agent->empty() || user_agent->size() > 512) return std::nullopt;
    for (unsigned char c : *user_agent) {
        if (c < 0x20 || c > 0x7E) return std::nullopt;
    }
    return user_agent;
}

Status open_member_preview(Application& app, const std::string& caller_label, std::string_view url_text,
                           const std::optional<std::string>& user_agent) {
    if (!is_vaskor_window_on_vaskor(app.loop(), app.windows(), caller_label)) {
        return fail("only Vaskor can open a member preview");
    }
    auto url = parse_url(url_text);
    if (!url) return fail("invalid member preview URL");
    if (url->scheme() != "https") return fail("the member preview must use https");
    if (!url->username().empty() || !url->password().empty() || url->port_number()) {
        return fail("the member preview URL must not carry credentials or a port");
    }
    const std::string host = url->hostname();
    if (!is_member_preview_host(host)) return fail("the member preview needs a domain name");
    if (is_vaskor_origin(*url)) return fail("Vaskor is not a member portal");
    if (!has_impersonate_token(*url)) return fail("the member preview needs an impersonation token");

    // The counter starts at 0 and one is added, so the first label ends in 1. A number is used up
    // even when opening fails, so a label does not come back within the run.
    const std::string label =
        std::string(MEMBER_PREVIEW_LABEL_PREFIX) + std::to_string(preview_counter.fetch_add(1) + 1);
    WindowOptions options;
    options.label = label;
    options.url = url->href();
    options.title = prefers_swedish(app.platform().desktop) ? "Visa som medlem" : "View as member";
    options.width = 1280;
    options.height = 860;
    options.min_width = 400;
    options.min_height = 520;
    options.user_agent = member_preview_user_agent(user_agent);
    // No page script: the preview is another site's page and must never see the bridge key.
    if (NavigationHooks* hooks = app.platform().navigation) {
        WebviewHandlers handlers;
        // The host is copied into the handler and stays fixed for the window's life; a redirect to
        // another host does not move the rule along with it.
        handlers.navigation = [&app, label, host](const NavigationRequest& request) {
            auto target = parse_url(request.url);
            if (!target) return PolicyAnswer::Deny;
            return member_preview_navigation(app, label, host, *target, request.frame) ? PolicyAnswer::Allow
                                                                                       : PolicyAnswer::Deny;
        };
        handlers.new_window = [&app](const NewWindowRequest& request) {
            auto target = parse_url(request.url);
            if (!target) return PolicyAnswer::Deny;
            return member_preview_new_window(app, *target);
        };
        hooks->set_handlers(label, std::move(handlers));
    }
    if (auto opened = app.windows().open_window(options); !opened) {
        // The handlers were registered before the window existed, so a failed opening has to take
        // them away again.
        if (NavigationHooks* hooks = app.platform().navigation) hooks->clear_handlers(label);
        return opened;
    }
    (void)app.windows().set_focus(label);
    return {};
}

bool member_preview_navigation(Application& app, const std::string& label, const std::string& preview_host,
                               const Url& url, FrameMarker marker) {
    if (marker == FrameMarker::SubFrame) {
        switch (classify_subframe_url(url)) {
            case UrlVerdict::Stay: return true;
            case UrlVerdict::External: (void)open_externally(app, url); return false;
            case UrlVerdict::Block: return false;
        }
        return false;
    }
    const std::string& scheme = url.scheme();
    // The two Vaskor checks look at the scheme and origin only, so they also apply when the frame
    // is unknown. They stand before the general https cases, which would otherwise send a Vaskor
    // link to the browser.
    if (scheme == "zelkvaskor") return hand_to_vaskor(app, label, url);
    if (scheme == "https" && is_vaskor_origin(url)) return hand_to_vaskor(app, label, url);
    if (scheme == "https" && url.hostname() == preview_host && !url.port_number()) return true;
    if (url.href() == "about:blank") return true;
    if (scheme == "http" || scheme == "https" || scheme == "tel" || scheme == "mailto") {
        return open_outside(app, url, marker);
    }
    return false;
}

// Even a link to the preview's own host goes to the desktop from here, and so does an https link
// to Vaskor. A scheme outside these four is refused with nothing opened.
PolicyAnswer member_preview_new_window(Application& app, const Url& url) {
    const std::string& scheme = url.scheme();
    if (scheme == "tel" || scheme == "http" || scheme == "https" || scheme == "mailto") {
        (void)open_externally(app, url);
    }
    return PolicyAnswer::Deny;
}

}  // namespace zelk
