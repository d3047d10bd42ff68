#include "update/install.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "base/fs.h"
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

Status copy_entry_data(const ArchiveLibrary& la, archive* reader, archive* writer, const std::string& name) {
    for (;;) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        const int r = la.read_data_block(reader, &block, &size, &offset);
        if (r == ARCHIVE_EOF) return {};
        if (r != ARCHIVE_OK) return fail("the update archive could not be read at " + name + ": " + archive_error(la, reader));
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
    std::string pattern = (install_dir.parent_path() / ("." + install_dir.filename().string() + "-" +
                                                         std::string(kind) + "-XXXXXX"))
                              .string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        return fail("the application folder " + install_dir.parent_path().string() +
                    " cannot be written: " + os_error(errno));
    }
    return fs::path(pattern);
}

void remove_folder(const fs::path& folder) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

Status check_new_application(const fs::path& folder, const SemVer& running) {
    struct stat info {};
    const fs::path program = folder / APP_PROGRAM_FILE;
    if (::lstat(program.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & S_IXUSR) == 0) {
        return fail("the update archive holds no program " + std::string(APP_PROGRAM_FILE));
    }
    auto text = read_file_text(folder / APP_VERSION_FILE, 256);
    if (!text) return fail("the update archive holds no version file");
    std::string_view version = *text;
    while (!version.empty() && (version.back() == '\n' || version.back() == '\r' || version.back() == ' ')) {
        version.remove_suffix(1);
    }
    auto parsed = parse_semver(version);
    if (!parsed) return fail("the update archive's version \"" + std::string(version) + "\" is not a semantic version");
    if (*parsed <= running) {
        return fail("the update archive holds version " + parsed->to_string() + ", which is not newer than " +
                    running.to_string());
    }
    return {};
}

// Everything written must be on disk before the swap makes it the application.
void flush_folder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::syncfs(fd);
    ::close(fd);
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

Status extract_update_archive(std::string_view archive_bytes, const fs::path& into) {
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
    bool first = true;
    for (;;) {
        archive_entry* entry = nullptr;
        const int r = la.read_next_header(reader.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) return fail("the update archive could not be read: " + archive_error(la, reader.get()));
        if (first && la.filter_code(reader.get(), 0) != ARCHIVE_FILTER_GZIP) {
            return fail("the update archive is not gzip-compressed");
        }
        first = false;
        const char* raw = la.entry_pathname(entry);
        const std::string name = raw != nullptr ? raw : "";
        auto relative = ZELK_TRY_VALUE(relative_entry_path(raw));
        ZELK_TRY(check_entry(la, entry, name));
        // The folder itself exists already.
        if (relative.empty()) continue;
        la.entry_set_pathname(entry, (into / relative).c_str());
        la.entry_set_perm(entry, la.entry_perm(entry) & 0777);
        if (la.write_header(writer.get(), entry) != ARCHIVE_OK) {
            return fail("the update could not be written at " + name + ": " + archive_error(la, writer.get()));
        }
        if (la.entry_filetype(entry) == AE_IFREG) ZELK_TRY(copy_entry_data(la, reader.get(), writer.get(), name));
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

Status swap_folders(const fs::path& a, const fs::path& b, SwapMethod method) {
    if (method == SwapMethod::Exchange) {
        if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return {};
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
            return fail("the application folder could not be replaced: " + os_error(errno));
        }
    }
    // Without an exchange: `a` steps aside to a free name, `b` takes its place, and `a` takes the
    // place of `b`. Should the second step fail, the first is undone.
    auto aside = ZELK_TRY_VALUE(make_sibling_folder(a, "swap"));
    if (::rename(a.c_str(), aside.c_str()) != 0) {
        const int error = errno;
        remove_folder(aside);
        return fail("the application folder could not be replaced: " + os_error(error));
    }
    if (::rename(b.c_str(), a.c_str()) != 0) {
        const int error = errno;
        if (::rename(aside.c_str(), a.c_str()) != 0) {
            return fail("the application folder could not be replaced, and the old one was left at " +
                        aside.string() + ": " + os_error(errno));
        }
        return fail("the application folder could not be replaced: " + os_error(error));
    }
    if (::rename(aside.c_str(), b.c_str()) != 0) {
        // The new folder is in place; the old one only keeps another name until it is removed.
        remove_folder(aside);
    }
    return {};
}

Status install_update_archive(std::string_view archive, const fs::path& install_dir, const SemVer& running,
                              SwapMethod method) {
    // A user who may not change the application gets an error before anything is written.
    ZELK_TRY(check_writable(install_dir.parent_path()));
    ZELK_TRY(check_writable(install_dir));
    struct stat installed {};
    if (::stat(install_dir.c_str(), &installed) != 0 || !S_ISDIR(installed.st_mode)) {
        return fail("the application folder " + install_dir.string() + " is missing");
    }
    auto staged = ZELK_TRY_VALUE(make_sibling_folder(install_dir, "update"));
    auto outcome = [&]() -> Status {
        ZELK_TRY(extract_update_archive(archive, staged));
        ZELK_TRY(check_new_application(staged, running));
        if (::chmod(staged.c_str(), installed.st_mode & 0777) != 0) {
            return fail("the update could not be written: " + os_error(errno));
        }
        flush_folder(staged);
        return swap_folders(install_dir, staged, method);
    }();
    // After a swap `staged` names the old application folder; after a failure, the partial new one.
    remove_folder(staged);
    return outcome;
}

}  // namespace zelk
