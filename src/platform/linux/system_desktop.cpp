#include "platform/linux/system_desktop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>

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

UrlOpeners::UrlOpeners() : wake_(::eventfd(0, EFD_CLOEXEC)) {}

UrlOpeners::~UrlOpeners() { waiters_.join_all(); }

Status UrlOpeners::open(const std::string& program, const std::string& url) {
    SpawnOptions options;
    options.program = program;
    options.args = {url};
    options.stdin_mode = StdioMode::Null;
    // Its own group keeps a terminal's Ctrl+C meant for this program away from the browser or
    // mail program the opener starts.
    options.new_process_group = true;
    // The browser or mail program it starts is the user's, and outlives it.
    options.descendants = DescendantReach::Nothing;
    auto child = ZELK_TRY_VALUE(spawn_result_or_error(spawn_process(options)));
    auto opener = std::make_shared<ChildProcess>(std::move(child));
    const auto stop = [this] {
        leaving_.store(true);
        const std::uint64_t one = 1;
        if (wake_ && ::write(wake_.get(), &one, sizeof one) < 0) {
            // Nothing to do: a waiter also sees `leaving_` at its next look.
        }
    };
    if (!waiters_.start([this, opener] { wait_for(*opener); }, stop)) {
        // Without a waiter the opener is waited for here, a little while: a short stall is better
        // than a zombie or a killed opener. One that still runs then is left to the reaper of
        // adopted children.
        if (!opener->wait(std::chrono::seconds(2))) opener->leave_running();
    }
    return {};
}

void UrlOpeners::wait_for(ChildProcess& opener) {
    // The opener's process descriptor becomes readable when it exits; where the system has none,
    // the opener is looked at every 100 ms.
    const UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, opener.pid(), 0)));
    const int timeout_ms = exited && wake_ ? -1 : 100;
    while (true) {
        auto ended = opener.try_wait();
        if (ended && *ended) return;
        if (!ended || leaving_.load()) break;
        pollfd entries[2] = {{exited.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        if (::poll(entries, 2, timeout_ms) < 0 && errno != EINTR) break;
    }
    // Still running as the waiting stops (or it cannot be looked at): it runs on, unstopped.
    opener.leave_running();
}

Status SystemDesktop::open_externally(const std::string& url) { return openers_.open(opener_, url); }

std::vector<std::string> SystemDesktop::preferred_languages() const { return preferred_languages_from_environment(); }

Status SystemDesktop::set_badge_count(std::optional<std::int64_t>) { return fail(SYSTEM_DESKTOP_UNSUPPORTED); }

Status SystemDesktop::copy_text(std::string) { return fail(SYSTEM_DESKTOP_UNSUPPORTED); }

}  // namespace zelk
