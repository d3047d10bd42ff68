#include "platform/linux/system_desktop.h"

#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>

#include "base/process.h"

namespace zelk {

namespace {

// "sv_SE.UTF-8@euro" -> "sv-SE"; the portable locale -> "en"; anything unreadable -> none.
std::optional<std::string> locale_to_language_tag(std::string_view name) {
    const auto cut = name.find_first_of(".@");
    const std::string_view base = name.substr(0, cut);
    if (base.empty()) return std::nullopt;
    if (base == "C" || base == "POSIX") return std::string("en");
    std::string tag(base);
    for (char& c : tag) {
        if (c == '_') c = '-';
    }
    return tag;
}

}  // namespace

std::optional<std::string> process_environment(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::vector<std::string> preferred_languages_from_environment(const EnvironmentLookup& lookup) {
    std::vector<std::string> languages;
    if (auto list = lookup("LANGUAGE")) {
        std::string_view rest = *list;
        while (true) {
            const auto colon = rest.find(':');
            if (auto tag = locale_to_language_tag(rest.substr(0, colon))) languages.push_back(std::move(*tag));
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        auto value = lookup(name);
        if (!value || value->empty()) continue;
        if (auto tag = locale_to_language_tag(*value)) languages.push_back(std::move(*tag));
        break;
    }
    return languages;
}

Status spawn_url_opener(const std::string& program, const std::string& url) {
    SpawnOptions options;
    options.program = program;
    options.args = {url};
    options.stdin_mode = StdioMode::Null;
    // Its own group keeps a terminal's Ctrl+C meant for this program away from the browser or
    // mail program the opener starts.
    options.new_process_group = true;
    auto child = ZELK_TRY_VALUE(spawn_result_or_error(spawn_process(options)));
    auto opener = std::make_shared<ChildProcess>(std::move(child));
    try {
        std::thread([opener] { (void)opener->wait(); }).detach();
    } catch (const std::system_error&) {
        // Without a watcher the opener is waited for here: a short stall is better than a zombie
        // or a killed opener.
        (void)opener->wait();
    }
    return {};
}

Status SystemDesktop::open_externally(const std::string& url) { return spawn_url_opener(opener_, url); }

std::vector<std::string> SystemDesktop::preferred_languages() const { return preferred_languages_from_environment(); }

Status SystemDesktop::set_badge_count(std::optional<std::int64_t>) { return fail(SYSTEM_DESKTOP_UNSUPPORTED); }

Status SystemDesktop::copy_text(std::string) { return fail(SYSTEM_DESKTOP_UNSUPPORTED); }

}  // namespace zelk
