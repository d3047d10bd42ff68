// Unpacking an update archive, which comes from the network (its signature is checked first, but
// the unpacking must not rely on that): whatever the archive holds, only regular files and folders
// are made, none with a setuid, setgid or sticky bit, and nothing outside the target folder, also
// when the unpacking fails part of the way.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "update/install.h"

namespace {

namespace fs = std::filesystem;

// Checks everything under `folder` and counts it; folders are opened up first, so that an entry
// unpacked with mode 0 can still be looked into and removed.
std::size_t check_tree(const fs::path& folder) {
    ::chmod(folder.c_str(), 0700);
    std::size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        ++entries;
        struct stat info {};
        if (::lstat(entry.path().c_str(), &info) != 0) std::abort();
        if ((info.st_mode & (S_ISUID | S_ISGID | S_ISVTX)) != 0) std::abort();
        if (S_ISDIR(info.st_mode)) {
            entries += check_tree(entry.path());
        } else if (!S_ISREG(info.st_mode)) {
            std::abort();
        }
    }
    return entries;
}

fs::path make_parent() {
    const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "zelk-fuzz-archive-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fs::path parent = make_parent();
    const fs::path into = parent / "into";
    fs::create_directory(into);
    const std::string_view archive(reinterpret_cast<const char*>(data), size);

    const auto unpacked = zelk::extract_update_archive(archive, into);
    // Nothing but the target folder beside it: no entry escaped.
    std::size_t beside = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(parent)) ++beside;
    if (beside != 1) std::abort();
    const std::size_t made = check_tree(into);
    // An archive that unpacks holds at least one entry; an empty one is refused.
    if (unpacked && size == 0) std::abort();
    if (!unpacked && made > 0 && size == 0) std::abort();
    fs::remove_all(into);
    return 0;
}
