// File helpers: whole-file writes that never leave a half-written target.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zelk {

// Whether the process's umask takes bits away from the mode given for a new file.
enum class Umask { Ignored, Applied };

// Writes `content` to a temporary file in the target's folder (a name unique to this writer),
// flushes it to disk and renames it over `target` in one step. On any failure the temporary file is
// removed and the old target stays whole. `mode` is applied to the new file, as it is or less the
// umask. Thread-safe. Errors are the system's message followed by " (os error N)".
Status write_file_atomic(const std::filesystem::path& target, std::string_view content, unsigned mode = 0600,
                         Umask umask = Umask::Ignored);

// Removes the temporary files that `write_file_atomic` left beside `target` when the process was
// killed mid-write. Only for the start of the program, when no write of the target is under way.
void remove_stale_temp_files(const std::filesystem::path& target);

// `rest` appended to `folder` as one path, with a separator between them unless `folder` ends in
// one; an absolute `rest` replaces the folder. Thread-safe.
std::string joined_path(std::string_view folder, std::string_view rest);

// Reads a whole file. Errors as above. With `max_bytes`, a larger file fails with "file too large".
Result<std::string> read_file_text(const std::filesystem::path& path, std::size_t max_bytes = SIZE_MAX);

}  // namespace zelk
