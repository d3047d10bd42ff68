// Installing a verified update archive: unpacked with care into a new folder beside the installed
// application folder, checked, then swapped with the installed folder.
//
// The installed layout is one folder (`<prefix>/lib/zelk-vaskor/`) holding the program, the
// supervisor program it runs its children under (child/child_process.h), the file `version` with its
// version and whatever else it loads; `<prefix>/bin/zelk-vaskor` is a
// symbolic link into it (the launcher link). An update archive is a gzip-compressed tar of that
// folder's contents.
//
// While an install runs, its work lies beside the installed folder under names that a start
// recognises: `.zelk-vaskor-update-XXXXXX` (the new folder being unpacked) and
// `.zelk-vaskor-swap-XXXXXX` (the old folder on its way out); `<prefix>/bin/.zelk-vaskor-link`
// is a link being put in place. A start after an install that was cut short puts the installed
// folder and the launcher link right and removes these (`repair_interrupted_install`).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/interrupt.h"
#include "base/result.h"
#include "base/semver.h"

namespace zelk {

// The program and the version file inside the application folder.
inline constexpr std::string_view APP_PROGRAM_FILE = "zelk-vaskor";
inline constexpr std::string_view APP_VERSION_FILE = "version";

enum class SwapMethod {
    // renameat2 with RENAME_EXCHANGE, falling back to the next where the file system lacks it.
    Exchange,
    // Two renames, the first undone when the second fails. Between them the launcher link names
    // a whole copy of the application, so that a kill there leaves one that starts and repairs.
    RenameWithRollback,
};

// What an update may unpack to. A release is about 111 MB in a handful of files; these are far
// above that, and an archive past either is refused whole.
struct UnpackLimits {
    std::uint64_t max_bytes = std::uint64_t{1} << 30;  // 1 GiB of file contents
    std::size_t max_entries = 10'000;                  // files and folders
};

// The points of an install after which a kill leaves something for the next start to repair.
enum class InstallStep {
    Staged,       // the new, empty folder beside the installed one exists
    Unpacked,     // the archive is unpacked into it
    Exchanged,    // RENAME_EXCHANGE swapped the two folders
    LinkedToNew,  // fallback: the launcher link names the new folder's program
    MovedAside,   // fallback: the installed folder has a leftover's name
    LinkedToOld,  // fallback: the launcher link names the old folder's program
    MovedIn,      // fallback: the new folder is the installed folder
    LinkedBack,   // fallback: the launcher link names the installed folder's program again
    OldRemoved,   // the old folder is gone
};

struct UpdateInstallOptions {
    SwapMethod swap = SwapMethod::Exchange;
    UnpackLimits limits;
    // Unpacking ends, and the install fails, once this is raised; null: never.
    const Interrupt* stop = nullptr;
    // Called after each step; tests end the process there the way a kill would. Empty: none.
    std::function<void(InstallStep)> after_step;
};

// The folder of the running program when it is an installed application folder (it holds the
// version file); an error otherwise, for example when the program runs from its build folder.
// Call at start-up: once an update has replaced the folder, the running program has none. After a
// cut-short install the answer may be a leftover's folder: `repair_interrupted_install` takes it.
Result<std::filesystem::path> installed_app_folder();

// Puts right what an install cut short by a kill left behind, for the program that runs from
// `program_folder` (the installed folder, or a leftover's folder that the launcher link named
// while the install was cut short): a missing installed folder is put back (the running program's
// own copy when it runs from a leftover, else the old folder moved aside), the launcher link names
// the installed folder's program again, and every leftover beside them is removed. Does nothing
// while another process installs into the folder. Answers the installed folder. Call at start-up,
// before any update check.
Result<std::filesystem::path> repair_interrupted_install(const std::filesystem::path& program_folder);

// What can be known of an install before its archive is downloaded: that the installed folder is a
// folder and that it and its parent can be written. Thread-safe.
Status check_install_folder(const std::filesystem::path& install_dir);

// Unpacks `archive` (gzip-compressed tar) into `into`, an existing empty folder. Only regular files
// and folders are taken, with relative paths that stay inside; links, devices, setuid and setgid
// bits, absolute paths, ".." and an archive past `limits` refuse the whole archive. Group and
// other write are taken off every mode. Between entries it ends when `stop` is raised. On an error
// `into` may hold part of the archive; the caller removes it. Thread-safe.
Status extract_update_archive(std::string_view archive, const std::filesystem::path& into,
                              const UnpackLimits& limits = {}, const Interrupt* stop = nullptr);

// Swaps two folders in one parent, calling `after_step` as in `UpdateInstallOptions`. Thread-safe.
Status swap_folders(const std::filesystem::path& a, const std::filesystem::path& b, SwapMethod method,
                    const std::function<void(InstallStep)>& after_step = {});

// Installs the archive over `install_dir`: checks the folder (`check_install_folder`), unpacks
// into a new folder beside it, requires the new folder's program and its supervisor, each a
// regular file its owner may run, and a version that is `offered` (the version the feed announced)
// and newer than `running`, then swaps the folders and removes the old one. Answers the installed
// version as its version file gives it. On any error the installed folder is unchanged and the new
// folder is gone. Thread-safe; an install into a folder that another one is installing into fails.
Result<std::string> install_update_archive(std::string_view archive, const std::filesystem::path& install_dir,
                                           const SemVer& running, const SemVer& offered,
                                           const UpdateInstallOptions& options = {});

}  // namespace zelk
