#include "shell/page_script.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "zelk/build_settings.h"

// The script itself, src/shell/page_script.js compiled in byte for byte (cmake/embed_text.cmake).
// It runs once per page, in the top frame, before any of the page's scripts, so everything it
// reads from the page's globals at start-up is still the browser's own.
#include "zelk/page_script_text.h"

namespace zelk {
namespace {

using embedded::kPageScript;

struct Placeholder {
    std::string_view text;
    std::string_view value;
};

// Writes `value` as the content of a double- or single-quoted JavaScript string literal. Besides
// quotes and backslashes, control characters and U+2028/U+2029 are escaped, so the value can
// neither end the literal nor break the line it stands on.
void append_js_string_content(std::string& out, std::string_view value) {
    for (std::size_t i = 0; i < value.size(); ++i) {
        const auto byte = static_cast<unsigned char>(value[i]);
        switch (byte) {
            case '\\': out += "\\\\"; continue;
            case '"': out += "\\\""; continue;
            case '\'': out += "\\'"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            default: break;
        }
        if (byte < 0x20 || byte == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(byte));
            out += escaped;
            continue;
        }
        // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8.
        if (byte == 0xE2 && i + 2 < value.size() && static_cast<unsigned char>(value[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(value[i + 2]) == 0xA8 || static_cast<unsigned char>(value[i + 2]) == 0xA9)) {
            out += static_cast<unsigned char>(value[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            i += 2;
            continue;
        }
        out += static_cast<char>(byte);
    }
}

}  // namespace

std::string_view page_script_template() { return kPageScript; }

std::string build_page_script(std::string_view app_version, std::string_view ipc_key) {
    // One pass over the template, so a value that happens to contain a placeholder's text is never
    // substituted a second time.
    const std::array<Placeholder, 3> placeholders{{
        {kPageScriptAppVersionPlaceholder, app_version},
        {kPageScriptIpcKeyPlaceholder, ipc_key},
        {kPageScriptWebOriginPlaceholder, build::VASKOR_WEB_ORIGIN},
    }};
    std::string out;
    out.reserve(kPageScript.size() + app_version.size() + ipc_key.size() + 64);
    std::size_t position = 0;
    while (position < kPageScript.size()) {
        std::size_t nearest = std::string_view::npos;
        const Placeholder* found = nullptr;
        for (const auto& placeholder : placeholders) {
            const auto at = kPageScript.find(placeholder.text, position);
            if (at < nearest) {
                nearest = at;
                found = &placeholder;
            }
        }
        if (found == nullptr) {
            out.append(kPageScript.substr(position));
            break;
        }
        out.append(kPageScript.substr(position, nearest - position));
        append_js_string_content(out, found->value);
        position = nearest + found->text.size();
    }
    return out;
}

}  // namespace zelk
