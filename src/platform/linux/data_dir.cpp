/*
 * Picks the base folder from the environment or the user database, then creates the application's
 * folder in it and checks that it really is a folder.
 */
#include "platform/linux/data_dir.h"
#include "base/os_error.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelk {

namespace {

std::filesystem::path home_folder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return {};
}

}  // namespace

Result<std::filesystem::path> resolve_app_data_dir(std::string_view identifier) {
    std::filesystem::path base;
    // A relative value is ignored, as if the variable were unset.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') {
        base = xdg;
    } else {
        const auto home = home_folder();
        if (home.empty()) return fail("no home folder");
        base = home / ".local" / "share";
    }
    const auto folder = base / std::string(identifier);
    std::error_code ec;
    // The error is dropped because a missing base makes the mkdir below fail with its own message.
    std::filesystem::create_directories(base, ec);
    // An existing folder is accepted and keeps its mode.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail(os_error_text(errno));
    }
    struct stat info {};
    // EEXIST also covers a plain file, hence this check; stat follows links, so a link to a folder
    // passes.
    if (::stat(folder.c_str(), &info) != 0) return fail(os_error_text(errno));
    if (!S_ISDIR(info.st_mode)) return fail(os_error_text(ENOTDIR));
    return folder;
}

}  // namespace zelk
