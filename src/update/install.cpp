#include "update/install.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/fs.h"
#include "base/descriptors.h"
#include "child/supervisor_protocol.h"
#include "update/archive_library.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;

std::string os_error(int error) { return std::strerror(error); }

// Made only once `archive_library()` has answered.
struct ReaderDeleter {
    void operator()(archive* a) const { archive_library()->read_free(a); }
};
struct WriterDeleter {
    void operator()(archive* a) const { archive_library()->write_free(a); }
};

std::string archive_error(const ArchiveLibrary& la, archive* a) {
    const char* text = la.error_string(a);
    return text != nullptr ? text : "unknown error";
}

// The entry's path inside the folder, without "." parts; an error for anything that could leave it.
Result<std::string> relative_entry_path(const char* raw) {
    if (raw == nullptr) return fail("the update archive holds an entry without a name");
    std::string_view path(raw);
    if (path.starts_with('/')) return fail("the update archive holds an absolute path: " + std::string(path));
    std::string out;
    while (!path.empty()) {
        const auto slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        if (part == "..") return fail("the update archive holds a path that leaves its folder: " + std::string(raw));
        if (!part.empty() && part != ".") {
            if (!out.empty()) out.push_back('/');
            out.append(part);
        }
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

const char* type_name(mode_t type) {
    switch (type) {
        case AE_IFLNK: return "a symbolic link";
        case AE_IFCHR: return "a character device";
        case AE_IFBLK: return "a block device";
        case AE_IFIFO: return "a named pipe";
        case AE_IFSOCK: return "a socket";
        default: return "an entry of unknown type";
    }
}

Status check_entry(const ArchiveLibrary& la, archive_entry* entry, const std::string& name) {
    if (la.entry_hardlink(entry) != nullptr) return fail("the update archive holds a hard link: " + name);
    if (la.entry_symlink(entry) != nullptr) return fail("the update archive holds a symbolic link: " + name);
    const mode_t type = la.entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR) {
        return fail(std::string("the update archive holds ") + type_name(type) + ": " + name);
    }
    if ((la.entry_mode(entry) & (S_ISUID | S_ISGID)) != 0) {
        return fail("the update archive holds a setuid or setgid entry: " + name);
    }
    return {};
}

// What an archive has unpacked so far, against its limits.
struct UnpackTally {
    const UnpackLimits& limits;
    std::size_t entries = 0;
    std::uint64_t bytes = 0;

    Status add_entry() {
        if (++entries > limits.max_entries) {
            return fail("the update archive holds more than " + std::to_string(limits.max_entries) + " entries");
        }
        return {};
    }
    Status add_bytes(std::uint64_t more) {
        if (more > limits.max_bytes - std::min(bytes, limits.max_bytes)) {
            return fail("the update archive unpacks to more than " + std::to_string(limits.max_bytes) + " bytes");
        }
        bytes += more;
        return {};
    }
};

// Copies the entry's data, counting every byte it places (holes of a sparse entry included), so
// that an entry that holds more than it declared cannot pass the size limit either.
Status copy_entry_data(const ArchiveLibrary& la, archive* reader, archive* writer, const std::string& name,
                       std::uint64_t declared, UnpackTally& tally) {
    std::uint64_t counted = declared;
    for (;;) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        const int r = la.read_data_block(reader, &block, &size, &offset);
        if (r == ARCHIVE_EOF) return {};
        if (r != ARCHIVE_OK)
            return fail("the update archive could not be read at " + name + ": " + archive_error(la, reader));
        const std::uint64_t block_end = static_cast<std::uint64_t>(std::max<la_int64_t>(offset, 0)) + size;
        if (block_end > counted) {
            ZELK_TRY(tally.add_bytes(block_end - counted));
            counted = block_end;
        }
        if (la.write_data_block(writer, block, size, offset) != ARCHIVE_OK) {
            return fail("the update could not be written at " + name + ": " + archive_error(la, writer));
        }
    }
}

Status check_writable(const fs::path& folder) {
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        return fail("the application folder " + folder.string() + " cannot be written: " + os_error(errno));
    }
    return {};
}

// A new, empty, private folder beside `install_dir`, named after it so that a leftover is easy to
// recognise.
Result<fs::path> make_sibling_folder(const fs::path& install_dir, std::string_view kind) {
    std::string pattern =
        (install_dir.parent_path() / ("." + install_dir.filename().string() + "-" + std::string(kind) + "-XXXXXX"))
            .string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        return fail("the application folder " + install_dir.parent_path().string() +
                    " cannot be written: " + os_error(errno));
    }
    return fs::path(pattern);
}

// Whether `name` is a folder that an install into `install_name` makes beside it: the kind, then
// the six characters that mkdtemp puts in place of "XXXXXX".
bool is_leftover_of(std::string_view name, std::string_view install_name) {
    for (const std::string_view kind : {std::string_view("-update-"), std::string_view("-swap-")}) {
        const std::string prefix = "." + std::string(install_name) + std::string(kind);
        if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
        const std::string_view suffix = name.substr(prefix.size());
        if (std::all_of(suffix.begin(), suffix.end(),
                        [](char c) { return std::isalnum(static_cast<unsigned char>(c)); })) {
            return true;
        }
    }
    return false;
}

// The installed folder's name when `name` is one of its leftovers.
std::optional<std::string> install_name_of_leftover(std::string_view name) {
    if (!name.starts_with('.')) return std::nullopt;
    for (const std::string_view kind : {std::string_view("-update-"), std::string_view("-swap-")}) {
        const auto at = name.rfind(kind);
        if (at == std::string_view::npos || at <= 1) continue;
        const std::string install_name(name.substr(1, at - 1));
        if (is_leftover_of(name, install_name)) return install_name;
    }
    return std::nullopt;
}

void remove_folder(const fs::path& folder) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

// Renames are on disk once their folder is flushed.
void sync_folder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

// Everything written must be on disk before the swap makes it the application.
void flush_folder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::syncfs(fd);
    ::close(fd);
}

// One install at a time per folder, across processes too (two users may share an installation):
// an exclusive lock on the folder that holds the application folder, held while the install or a
// repair runs. Where the file system has no such locks, both go on without one.
Result<UniqueFd> lock_installs(const fs::path& parent) {
    UniqueFd fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return fail("the application folder " + parent.string() + " cannot be opened: " + os_error(errno));
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
    if (errno == EWOULDBLOCK)
        return fail("another install of the application into " + parent.string() + " is under way");
    return UniqueFd();
}

// The launcher link `<prefix>/bin/zelk-vaskor` names `../lib/<folder>/zelk-vaskor`.
fs::path link_target(const fs::path& install_dir, const fs::path& folder) {
    return fs::path("..") / install_dir.parent_path().filename() / folder.filename() / APP_PROGRAM_FILE;
}

fs::path launcher_link_path(const fs::path& install_dir) {
    return install_dir.parent_path().parent_path() / "bin" / APP_PROGRAM_FILE;
}

// Where the next link is made before it is renamed over the launcher link.
fs::path next_link_path(const fs::path& link) {
    return link.parent_path() / ("." + link.filename().string() + "-link");
}

// The launcher link, when it is the one the install made (it names the installed folder's program)
// and its folder can be written; other links and copies are left alone.
std::optional<fs::path> own_launcher_link(const fs::path& install_dir) {
    const fs::path link = launcher_link_path(install_dir);
    std::error_code ec;
    if (fs::read_symlink(link, ec) != link_target(install_dir, install_dir) || ec) return std::nullopt;
    if (::access(link.parent_path().c_str(), W_OK | X_OK) != 0) return std::nullopt;
    return link;
}

// Points the link at `target` in one step: a new link beside it is renamed over it, so that the
// link names one program or the other at every moment.
bool point_link(const fs::path& link, const fs::path& target) {
    const fs::path next = next_link_path(link);
    (void)::unlink(next.c_str());
    if (::symlink(target.c_str(), next.c_str()) != 0) return false;
    if (::rename(next.c_str(), link.c_str()) != 0) {
        (void)::unlink(next.c_str());
        return false;
    }
    sync_folder(link.parent_path());
    return true;
}

// The two renames of a swap without RENAME_EXCHANGE. Between them there is no folder `a`; the
// launcher link then names a whole copy of the application (first `b`'s, then the old one's under
// its leftover name), so that a kill there leaves a program that starts and repairs the install.
Status swap_by_renames(const fs::path& a, const fs::path& b, const std::function<void(InstallStep)>& after_step) {
    auto step = [&after_step](InstallStep done) {
        if (after_step) after_step(done);
    };
    const fs::path parent = a.parent_path();
    auto aside = ZELK_TRY_VALUE(make_sibling_folder(a, "swap"));
    std::optional<fs::path> link = own_launcher_link(a);
    if (link && !point_link(*link, link_target(a, b))) link.reset();
    if (link) step(InstallStep::LinkedToNew);
    // `aside` is an empty folder, which a rename replaces.
    if (::rename(a.c_str(), aside.c_str()) != 0) {
        const int error = errno;
        remove_folder(aside);
        if (link) point_link(*link, link_target(a, a));
        return fail("the application folder could not be replaced: " + os_error(error));
    }
    sync_folder(parent);
    step(InstallStep::MovedAside);
    if (link && point_link(*link, link_target(a, aside))) step(InstallStep::LinkedToOld);
    if (::rename(b.c_str(), a.c_str()) != 0) {
        const int error = errno;
        if (::rename(aside.c_str(), a.c_str()) != 0) {
            return fail("the application folder could not be replaced, and the old one was left at " + aside.string() +
                        ": " + os_error(errno));
        }
        sync_folder(parent);
        if (link) point_link(*link, link_target(a, a));
        return fail("the application folder could not be replaced: " + os_error(error));
    }
    sync_folder(parent);
    step(InstallStep::MovedIn);
    if (link && point_link(*link, link_target(a, a))) step(InstallStep::LinkedBack);
    if (::rename(aside.c_str(), b.c_str()) != 0) {
        // The new folder is in place; the old one only keeps another name until it is removed.
        remove_folder(aside);
    }
    return {};
}

// A program of the unpacked application (`what` says which) must be a regular file that its owner,
// the user who unpacked it, may run. Only its mode is read: nothing of an archive runs before the
// swap has made it the application.
Status check_runnable(const fs::path& folder, std::string_view name, std::string_view what) {
    const std::string named = std::string(what) + " " + std::string(name);
    struct stat info {};
    if (::lstat((folder / name).c_str(), &info) != 0) return fail("the update archive holds no " + named);
    if (!S_ISREG(info.st_mode)) return fail("the update archive's " + named + " is not a regular file");
    if ((info.st_mode & S_IXUSR) == 0) return fail("the update archive's " + named + " cannot be run");
    return {};
}

// The version of the unpacked application in `folder`, which must be the one the feed offered and
// newer than the running one. The program and its supervisor must both be there and runnable:
// without the supervisor the new program would start but could start none of its children.
Result<std::string> check_new_application(const fs::path& folder, const SemVer& running, const SemVer& offered) {
    ZELK_TRY(check_runnable(folder, APP_PROGRAM_FILE, "program"));
    ZELK_TRY(check_runnable(folder, supervisor::PROGRAM_FILE, "supervisor"));
    auto text = read_file_text(folder / APP_VERSION_FILE, 256);
    if (!text) return fail("the update archive holds no version file");
    std::string_view version = *text;
    while (!version.empty() && (version.back() == '\n' || version.back() == '\r' || version.back() == ' ')) {
        version.remove_suffix(1);
    }
    auto parsed = parse_semver(version);
    if (!parsed) return fail("the update archive's version \"" + std::string(version) + "\" is not a semantic version");
    // Build metadata counts here: the archive must be the very release the feed announced.
    if (parsed->to_string() != offered.to_string()) {
        return fail("the update archive holds version " + parsed->to_string() + ", not the version " +
                    offered.to_string() + " that the feed offered");
    }
    if (*parsed <= running) {
        return fail("the update archive holds version " + parsed->to_string() + ", which is not newer than " +
                    running.to_string());
    }
    return std::string(version);
}

}  // namespace

Result<fs::path> installed_app_folder() {
    std::error_code ec;
    const fs::path program = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("the program's own path is unknown: " + ec.message());
    const fs::path folder = program.parent_path();
    if (!fs::is_regular_file(folder / APP_VERSION_FILE, ec)) {
        return fail("this copy of Zelk Vaskor is not an installed application folder: " + folder.string());
    }
    return folder;
}

Result<fs::path> repair_interrupted_install(const fs::path& program_folder) {
    const fs::path parent = program_folder.parent_path();
    const std::string own_name = program_folder.filename().string();
    const fs::path install_dir = parent / install_name_of_leftover(own_name).value_or(own_name);
    // An install under way in another process is not cut short: its work is not ours to undo.
    auto lock = lock_installs(parent);
    if (!lock) return install_dir;

    std::error_code ec;
    if (!fs::is_directory(install_dir, ec)) {
        // Only a program that a launcher link of a cut-short swap started runs from a leftover;
        // its folder is a whole application, the one the link named.
        if (program_folder == install_dir)
            return fail("the application folder " + install_dir.string() + " is missing");
        if (::rename(program_folder.c_str(), install_dir.c_str()) != 0) {
            return fail("the application folder " + install_dir.string() +
                        " could not be put back: " + os_error(errno));
        }
        sync_folder(parent);
    }
    const fs::path link = launcher_link_path(install_dir);
    const fs::path target = fs::read_symlink(link, ec);
    const fs::path own_target = link_target(install_dir, install_dir);
    // A link that a cut-short swap left naming a leftover names the installed folder again.
    if (!ec && target.filename() == own_target.filename() &&
        target.parent_path().parent_path() == own_target.parent_path().parent_path() &&
        is_leftover_of(target.parent_path().filename().string(), install_dir.filename().string())) {
        point_link(link, own_target);
    }
    (void)::unlink(next_link_path(link).c_str());
    std::vector<fs::path> leftovers;
    for (const auto& entry : fs::directory_iterator(parent, ec)) {
        if (is_leftover_of(entry.path().filename().string(), install_dir.filename().string())) {
            leftovers.push_back(entry.path());
        }
    }
    for (const fs::path& leftover : leftovers) remove_folder(leftover);
    return install_dir;
}

Status check_install_folder(const fs::path& install_dir) {
    struct stat installed {};
    if (::stat(install_dir.c_str(), &installed) != 0 || !S_ISDIR(installed.st_mode)) {
        return fail("the application folder " + install_dir.string() + " is missing");
    }
    // A user who may not change the application learns it before anything is downloaded or written.
    ZELK_TRY(check_writable(install_dir.parent_path()));
    return check_writable(install_dir);
}

Status extract_update_archive(std::string_view archive_bytes, const fs::path& into, const UnpackLimits& limits,
                              const Interrupt* stop) {
    const ArchiveLibrary* library = archive_library();
    if (library == nullptr) return fail("the update archive could not be opened: libarchive.so.13 could not be loaded");
    const ArchiveLibrary& la = *library;
    std::unique_ptr<archive, ReaderDeleter> reader(la.read_new());
    std::unique_ptr<archive, WriterDeleter> writer(la.write_disk_new());
    if (!reader || !writer) return fail("the update archive could not be opened: out of memory");
    la.read_support_filter_gzip(reader.get());
    la.read_support_format_tar(reader.get());
    // Paths were checked above and made absolute under `into`; libarchive refuses again anything
    // that would pass through a symbolic link or climb with "..". Owners, ACLs, extended
    // attributes and file flags of the archive are not restored.
    la.write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    if (la.read_open_memory(reader.get(), archive_bytes.data(), archive_bytes.size()) != ARCHIVE_OK) {
        return fail("the update archive could not be opened: " + archive_error(la, reader.get()));
    }
    UnpackTally tally{limits};
    bool first = true;
    for (;;) {
        archive_entry* entry = nullptr;
        const int r = la.read_next_header(reader.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) return fail("the update archive could not be read: " + archive_error(la, reader.get()));
        if (stop != nullptr && stop->raised()) return fail("the update check was stopped");
        if (first && la.filter_code(reader.get(), 0) != ARCHIVE_FILTER_GZIP) {
            return fail("the update archive is not gzip-compressed");
        }
        first = false;
        ZELK_TRY(tally.add_entry());
        const char* raw = la.entry_pathname(entry);
        const std::string name = raw != nullptr ? raw : "";
        auto relative = ZELK_TRY_VALUE(relative_entry_path(raw));
        ZELK_TRY(check_entry(la, entry, name));
        // The folder itself exists already.
        if (relative.empty()) continue;
        // What the entry declares is counted before any of it is written.
        const std::uint64_t declared = la.entry_size_is_set(entry) != 0
                                           ? static_cast<std::uint64_t>(std::max<la_int64_t>(la.entry_size(entry), 0))
                                           : 0;
        if (la.entry_filetype(entry) == AE_IFREG) ZELK_TRY(tally.add_bytes(declared));
        la.entry_set_pathname(entry, (into / relative).c_str());
        // Nobody but the owner may change the application: group and other write are taken off.
        la.entry_set_perm(entry, la.entry_perm(entry) & 0755);
        if (la.write_header(writer.get(), entry) != ARCHIVE_OK) {
            return fail("the update could not be written at " + name + ": " + archive_error(la, writer.get()));
        }
        if (la.entry_filetype(entry) == AE_IFREG) {
            ZELK_TRY(copy_entry_data(la, reader.get(), writer.get(), name, declared, tally));
        }
        if (la.write_finish_entry(writer.get()) != ARCHIVE_OK) {
            return fail("the update could not be written at " + name + ": " + archive_error(la, writer.get()));
        }
    }
    if (first) return fail("the update archive is empty");
    if (la.write_close(writer.get()) != ARCHIVE_OK) {
        return fail("the update could not be written: " + archive_error(la, writer.get()));
    }
    return {};
}

Status swap_folders(const fs::path& a, const fs::path& b, SwapMethod method,
                    const std::function<void(InstallStep)>& after_step) {
    if (method == SwapMethod::Exchange) {
        if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) {
            sync_folder(a.parent_path());
            if (after_step) after_step(InstallStep::Exchanged);
            return {};
        }
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
            return fail("the application folder could not be replaced: " + os_error(errno));
        }
    }
    return swap_by_renames(a, b, after_step);
}

Result<std::string> install_update_archive(std::string_view archive, const fs::path& install_dir, const SemVer& running,
                                           const SemVer& offered, const UpdateInstallOptions& options) {
    ZELK_TRY(check_install_folder(install_dir));
    auto lock = ZELK_TRY_VALUE(lock_installs(install_dir.parent_path()));
    struct stat installed {};
    if (::stat(install_dir.c_str(), &installed) != 0) {
        return fail("the application folder " + install_dir.string() + " is missing");
    }
    auto step = [&options](InstallStep done) {
        if (options.after_step) options.after_step(done);
    };
    auto staged = ZELK_TRY_VALUE(make_sibling_folder(install_dir, "update"));
    step(InstallStep::Staged);
    auto outcome = [&]() -> Result<std::string> {
        ZELK_TRY(extract_update_archive(archive, staged, options.limits, options.stop));
        step(InstallStep::Unpacked);
        auto version = ZELK_TRY_VALUE(check_new_application(staged, running, offered));
        if (::chmod(staged.c_str(), installed.st_mode & 0777) != 0) {
            return fail("the update could not be written: " + os_error(errno));
        }
        flush_folder(staged);
        ZELK_TRY(swap_folders(install_dir, staged, options.swap, options.after_step));
        return version;
    }();
    // After a swap `staged` names the old application folder; after a failure, the partial new one.
    remove_folder(staged);
    if (outcome) step(InstallStep::OldRemoved);
    return outcome;
}

}  // namespace zelk
