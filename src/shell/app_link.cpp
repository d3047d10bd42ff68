/*
 * Turns the page of the focused Vaskor window into an app link and puts that text on the
 * clipboard. The conversion works from the parsed URL alone: it checks scheme and host, takes the
 * path and, for the page editor, adds the draft session to it. The UUID check serves twice, to
 * recognise the editor's path and to vet the draft id. The copy command looks up the window, its
 * address and the link in turn, and stops at the first that is missing.
 */
#include "shell/app_link.h"

#include <cctype>
#include <utility>
#include <vector>

#include "services/vaskor_origin.h"
#include "shell/app.h"

namespace zelk {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The value of the next "draft_session_id" pair from `next` on; `next` moves past it.
std::optional<std::string> find_draft_session_id(const Pairs& pairs, std::size_t& next) {
    // After a match `next` stands one past it, so a second call with the same `next` tells whether
    // the pair occurs twice.
    for (; next < pairs.size(); ++next) {
        if (pairs[next].first == "draft_session_id") return pairs[next++].second;
    }
    return std::nullopt;
}

// Empty segments are kept: "/a/" gives "", "a" and "". The views point into `path`, which must
// outlive them.
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> segments;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        segments.push_back(
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) return segments;
        start = slash + 1;
    }
}

// The leading slash yields the empty first segment, hence five. A trailing slash would make six,
// and the path then counts as an ordinary page.
bool is_page_editor_path(std::string_view path) {
    const auto segments = split_path(path);
    return segments.size() == 5 && segments[0].empty() && segments[1] == "content" && segments[2] == "pages" &&
           is_uuid_text(segments[3]) && segments[4] == "edit";
}

}  // namespace

bool is_uuid_text(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        // The cast matters: a negative `char` passed to `isxdigit` is undefined behaviour.
        if (hyphen_place ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

bool is_draft_session_id(std::string_view text) {
    if (!is_uuid_text(text)) return false;
    // Indexing is in range only because the UUID check above has fixed the length at 36.
    const char version = text[14];
    const char variant = text[19];
    return version >= '1' && version <= '5' && std::string_view("89abAB").find(variant) != std::string_view::npos;
}

std::optional<std::string> vaskor_app_link(const Url& page) {
    if (page.scheme() != "https" || page.hostname() != vaskor_url().hostname()) return std::nullopt;
    std::string link = page.pathname();
    if (is_page_editor_path(link)) {
        const Pairs pairs = parse_form_urlencoded(page.query().value_or(""));
        std::size_t next = 0;
        // An editor page without a draft still gets a link, by its path alone.
        if (auto draft = find_draft_session_id(pairs, next)) {
            // Two draft sessions name no single editor state; an ill-formed one is not carried.
            if (find_draft_session_id(pairs, next) || !is_draft_session_id(*draft)) return std::nullopt;
            for (char& c : *draft) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // The draft joins the path before encoding, so its "?" and "=" become part of the
            // "path" value and not of the outer link's query.
            link += "?draft_session_id=" + *draft;
        }
    }
    return "zelkvaskor://open?" + serialize_form_urlencoded({{"path", link}});
}

// Having nothing to copy counts as success; only a missing desktop or a failed copy is an error.
Status copy_vaskor_link(Application& app) {
    const auto label = focused_vaskor_window(app.loop(), app.windows());
    if (!label) return {};
    const auto page = app.windows().current_url(*label);
    if (!page) return {};
    const auto url = parse_url(*page);
    if (!url) return {};
    const auto link = vaskor_app_link(*url);
    if (!link) return {};
    if (app.platform().desktop == nullptr) return fail("no clipboard");
    return app.platform().desktop->copy_text(*link);
}

}  // namespace zelk
