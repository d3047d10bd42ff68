// Windows, each holding one webview, known to the desktop by a label.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace zelk {

struct WindowOptions {
    std::string label;
    std::string url;
    std::string title;
    double width = 800;
    double height = 600;
    double min_width = 0;
    double min_height = 0;
    bool visible = true;
    // Script evaluated at document start in the top frame of every page the window loads.
    std::string init_script;
    // Background of the window and the page before it paints (RGBA).
    std::uint32_t background_rgba = 0xFFFFFFFF;
    // Open centred on the main display.
    bool center = false;
};

// The window table. Methods that touch a window run on the main thread only, unless they say
// otherwise; the headless backend records what was asked.
class WindowSystem {
public:
    virtual ~WindowSystem() = default;

    // Creates a window with its webview and starts loading `url`. Fails when the label is taken.
    virtual Status open_window(const WindowOptions& options) = 0;
    // Labels of every open window, in creation order.
    virtual std::vector<std::string> labels() const = 0;
    virtual bool exists(const std::string& label) const = 0;
    virtual bool is_visible(const std::string& label) const = 0;
    virtual Status show(const std::string& label) = 0;
    virtual Status set_focus(const std::string& label) = 0;
    // The label of the focused window, if any window has focus.
    virtual std::optional<std::string> focused_label() const = 0;
    // The URL the webview shows now, as the webview reports it.
    virtual std::optional<std::string> current_url(const std::string& label) const = 0;
    // Evaluates `script` in the top frame of the window's page; the result is not awaited.
    virtual Status eval_script(const std::string& label, const std::string& script) = 0;
    // Destroys the window without asking anyone.
    virtual Status destroy(const std::string& label) = 0;
};

}  // namespace zelk
