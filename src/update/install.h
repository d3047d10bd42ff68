// Installing a verified update archive: unpacked with care into a new folder beside the installed
// application folder, checked, then swapped with the installed folder in one step.
//
// The installed layout is one folder (`<prefix>/lib/zelk-vaskor/`) holding the program, the
// file `version` with its version and whatever else it loads; `<prefix>/bin/zelk-vaskor` is a
// symbolic link into it. An update archive is a gzip-compressed tar of that folder's contents.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "base/semver.h"

namespace zelk {

// The program and the version file inside the application folder.
inline constexpr std::string_view APP_PROGRAM_FILE = "zelk-vaskor";
inline constexpr std::string_view APP_VERSION_FILE = "version";

enum class SwapMethod {
    // renameat2 with RENAME_EXCHANGE, falling back to the next where the file system lacks it.
    Exchange,
    // Two renames, the first undone when the second fails.
    RenameWithRollback,
};

// The folder of the running program when it is an installed application folder (it holds the
// version file); an error otherwise, for example when the program runs from its build folder.
// Call at start-up: once an update has replaced the folder, the running program has none.
Result<std::filesystem::path> installed_app_folder();

// Unpacks `archive` (gzip-compressed tar) into `into`, an existing empty folder. Only regular files
// and folders are taken, with relative paths that stay inside; links, devices, setuid and setgid
// bits, absolute paths and ".." refuse the whole archive. On an error `into` may hold part of the
// archive; the caller removes it. Thread-safe.
Status extract_update_archive(std::string_view archive, const std::filesystem::path& into);

// Swaps two folders in one parent. Thread-safe.
Status swap_folders(const std::filesystem::path& a, const std::filesystem::path& b, SwapMethod method);

// Installs the archive over `install_dir`: checks that the folder and its parent can be written,
// unpacks into a new folder beside it, requires the new folder's program and a version newer than
// `running`, then swaps the folders and removes the old one. On any error the installed folder is
// unchanged and the new folder is gone. Thread-safe, but one install at a time per folder.
Status install_update_archive(std::string_view archive, const std::filesystem::path& install_dir,
                              const SemVer& running, SwapMethod method = SwapMethod::Exchange);

}  // namespace zelk
