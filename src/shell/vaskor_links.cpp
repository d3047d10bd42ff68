/*
 * Maps links of the application's scheme to addresses on the Vaskor origin and shows them in a
 * window. A list of links goes through the mapping until one succeeds; that address is loaded into
 * an existing Vaskor window or a new one. The event payload and later launches lead into the same
 * window search.
 */
#include "shell/vaskor_links.h"

#include "base/json.h"
#include "shell/app.h"
#include "services/vaskor_origin.h"
#include "shell/vaskor_windows.h"

namespace zelk {

std::optional<Url> vaskor_url_from_deep_link(std::string_view link) {
    auto url = parse_url(link);
    if (!url || url->scheme() != "zelkvaskor") return std::nullopt;
    std::optional<std::string> path;
    if (url->query()) {
        // The first "path" wins even when its value is empty; the link is then refused below
        // instead of falling back to its own path.
        for (auto& [name, value] : parse_form_urlencoded(*url->query())) {
            if (name == "path") {
                path = std::move(value);
                break;
            }
        }
    }
    if (!path) path = url->pathname();
    // A path such as "//host/x" would replace the host when resolved, and the URL standard reads a
    // backslash in a web address as a slash.
    if (path->empty() || (*path)[0] != '/' || path->starts_with("//") || path->find('\\') != std::string::npos) {
        return std::nullopt;
    }
    const Url base = vaskor_url();
    // For example, a slash, a tab and then "/host/x" passes the text checks but resolves as
    // "//host/x", on another host.
    auto resolved = parse_url(*path, &base);
    // The checks above look at the text; the parser drops tabs and line feeds, so only the resolved
    // address tells for certain that the link stays on the Vaskor origin.
    if (!resolved || !is_vaskor_origin(*resolved)) return std::nullopt;
    return *resolved;
}

std::optional<std::string> find_vaskor_window(Application& app) {
    if (auto focused = focused_vaskor_window(app.loop(), app.windows())) return focused;
    for (const auto& label : app.windows().labels()) {
        if (is_vaskor_window_label(label)) return label;
    }
    return std::nullopt;
}

void open_vaskor_url_in_window(Application& app, const Url& url) {
    const auto label = find_vaskor_window(app);
    if (!label) {
        (void)open_vaskor_window(app, url.href(), std::nullopt);
        return;
    }
    // Loading only a differing address keeps a page that already shows it from being reloaded and
    // losing its state.
    if (app.windows().current_url(*label) != url.href()) (void)app.windows().load_url(*label, url.href());
    (void)app.windows().show(*label);
    (void)app.windows().set_focus(*label);
}

void open_deep_links(Application& app, const std::vector<std::string>& links) {
    for (const auto& link : links) {
        if (auto url = vaskor_url_from_deep_link(link)) {
            open_vaskor_url_in_window(app, *url);
            return;
        }
    }
}

// The whole array is read before a link is opened, so one item that is not a string discards the
// lot: ["zelkvaskor:/a", 5] opens nothing.
void handle_deep_link_event(Application& app, std::string_view payload_json) {
    auto payload = parse_json(payload_json);
    if (!payload || !payload->is_array()) return;
    std::vector<std::string> links;
    for (const auto& item : *payload) {
        if (!item.is_string()) return;
        links.push_back(item.get<std::string>());
    }
    open_deep_links(app, links);
}

// The relay target in setup_app calls open_deep_links right after this, so a launch without links
// still brings up a window.
void on_second_instance(Application& app, const std::vector<std::string>& /*args*/, const std::string& /*cwd*/) {
    if (const auto label = find_vaskor_window(app)) {
        (void)app.windows().show(*label);
        (void)app.windows().set_focus(*label);
        return;
    }
    (void)open_vaskor_window(app, vaskor_url().href(), std::nullopt);
}

}  // namespace zelk
