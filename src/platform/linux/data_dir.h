// The application's data folder.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace zelk {

// $XDG_DATA_HOME (else ~/.local/share) joined with `identifier`, created with mode 0700 when missing.
// Errors: no home folder, or the folder cannot be created (the system's message). Thread-safe.
Result<std::filesystem::path> resolve_app_data_dir(std::string_view identifier);

}  // namespace zelk
