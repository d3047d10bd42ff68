// The parts of a Linux desktop session that need no toolkit: the message languages of the
// environment and starting a URL opener program. Backends build on these.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/owned_threads.h"
#include "child/spawn.h"
#include "base/result.h"
#include "platform/desktop.h"

namespace zelk {

// Reads one environment variable; none when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process's own environment.
std::optional<std::string> process_environment(std::string_view name);

// The message languages as gettext reads them: every entry of LANGUAGE (a colon-separated list),
// then the message locale, which is LC_ALL, else LC_MESSAGES, else LANG (the first one set and not
// empty). Each locale name becomes a language tag: "sv_SE.UTF-8@euro" gives "sv-SE"; the portable
// locale ("C", "C.UTF-8", "POSIX") gives "en". Empty entries are skipped; nothing set gives an
// empty list. Thread-safe when `lookup` is.
std::vector<std::string> preferred_languages_from_environment(const EnvironmentLookup& lookup = process_environment);

// The URL openers started through it. Each is waited for by a thread of its own, so no zombie is
// left; the threads are joined when the object goes. An opener still running then is left to run
// on (it may be the user's browser at work, started in the foreground), not stopped.
class UrlOpeners {
public:
    UrlOpeners();
    // Stops the waiting and joins every waiter.
    ~UrlOpeners();
    UrlOpeners(const UrlOpeners&) = delete;
    UrlOpeners& operator=(const UrlOpeners&) = delete;

    // Starts `program` (a path, or a name searched in PATH) with `url` as its one argument, never
    // through a shell, with standard input on the null device and in a process group of its own.
    // Does not wait for it. Fails with the system's text when the program cannot be started.
    // Thread-safe.
    Status open(const std::string& program, const std::string& url);

    // The waiters held, ended or not. Thread-safe.
    std::size_t waiter_count() const { return waiters_.size(); }

private:
    void wait_for(ChildProcess& opener);

    std::atomic<bool> leaving_{false};
    UniqueFd wake_;  // readable once the waiting stops
    OwnedThreads waiters_;
};

inline constexpr const char* SYSTEM_DESKTOP_UNSUPPORTED = "not available without the window system";

// The desktop of the session this process runs in: URLs go to an opener program ("xdg-open",
// which hands them to the session's default handler) and languages come from the environment.
class SystemDesktop final : public Desktop {
public:
    explicit SystemDesktop(std::string opener = "xdg-open") : opener_(std::move(opener)) {}
    Status open_externally(const std::string& url) override;
    std::vector<std::string> preferred_languages() const override;
    // Without a toolkit there is no launcher to badge and no clipboard to own: both fail with
    // SYSTEM_DESKTOP_UNSUPPORTED. The GTK desktop offers them.
    Status set_badge_count(std::optional<std::int64_t> count) override;
    Status copy_text(std::string text) override;

private:
    std::string opener_;
    UrlOpeners openers_;
};

}  // namespace zelk
