// Links of the application's own scheme ("zelkvaskor:") and later launches of the application.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/url.h"

namespace zelk {

class Application;

// The Vaskor URL a "zelkvaskor:" link names: the first "path" query value (else the link's own
// path), which must begin with "/" but not "//" and hold no backslash, resolved against the
// Vaskor origin. None for anything else. Thread-safe.
std::optional<Url> vaskor_url_from_deep_link(std::string_view link);

// The focused Vaskor window, else the first Vaskor-labelled window, else none. Main thread.
std::optional<std::string> find_vaskor_window(Application& app);

// Shows `url` in a Vaskor window: the one find_vaskor_window gives (navigated when it shows
// another address, then shown and focused), else a new one. Failures are dropped. Main thread.
void open_vaskor_url_in_window(Application& app, const Url& url);

// Opens the first link of the list that maps; the rest are ignored. Main thread.
void open_deep_links(Application& app, const std::vector<std::string>& links);

// A "deep-link://new-url" payload: a JSON array of URL texts; anything else is ignored. Main thread.
void handle_deep_link_event(Application& app, std::string_view payload_json);

// A later launch: brings a Vaskor window forward, or opens one. Arguments and folder are not used
// here. Main thread.
void on_second_instance(Application& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace zelk
