/*
 * Replaces a file by writing a temporary sibling and renaming it over the target, so a reader
 * finds either the old content or the whole new one. `write_file_atomic` builds the temporary name
 * and `is_temp_file_of` recognises it, so the two must change together. `remove_stale_temp_files`
 * relies on that pattern to delete what an interrupted write left. It goes by name and file type
 * alone, so it belongs where no write to the same target is running.
 */
#include "base/fs.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/random.h"
#include "base/os_error.h"

namespace zelk {

namespace {

// Has to match the length of the `random_hex(8)` suffix in `write_file_atomic`.
constexpr std::size_t TEMP_SUFFIX_HEX_DIGITS = 16;

// ".<target name>.<16 hex digits>.tmp", the name of a temporary file of `target`.
bool is_temp_file_of(const std::string& name, const std::string& target_name) {
    const std::string head = "." + target_name + ".";
    constexpr std::string_view tail = ".tmp";
    // For the target "a.txt" the head ".a.txt." has 7 characters, so only names of 7 + 16 + 4 = 27
    // pass. The exact length also keeps the digit loop inside the name.
    if (name.size() != head.size() + TEMP_SUFFIX_HEX_DIGITS + tail.size() || !name.starts_with(head) ||
        !name.ends_with(tail)) {
        return false;
    }
    for (std::size_t i = head.size(); i < head.size() + TEMP_SUFFIX_HEX_DIGITS; ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace

void remove_stale_temp_files(const std::filesystem::path& target) {
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    const std::string target_name = target.filename().string();
    std::error_code error;
    // The error code overloads make a missing or unreadable folder end the scan quietly instead of
    // throwing.
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        // `symlink_status` does not follow links, so a link or folder with a matching name is
        // kept.
        if (is_temp_file_of(name, target_name) &&
            it->symlink_status(error).type() == std::filesystem::file_type::regular) {
            ::unlink(it->path().c_str());
        }
    }
}

Status write_file_atomic(const std::filesystem::path& target, std::string_view content, unsigned mode, Umask umask) {
    // The temporary file shares the target's folder because rename cannot cross file systems. A
    // bare "a.txt" has no parent and uses ".".
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    // A random part per writer: two writers of the same target never share a temporary file.
    auto suffix = ZELK_TRY_VALUE(random_hex(8));
    const std::filesystem::path temp = folder / ("." + target.filename().string() + "." + suffix + ".tmp");

    // O_EXCL makes the open fail if the name is already taken, so no existing file is written
    // into.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return fail(os_error_text(errno));
    // Takes the error number by value, because close and unlink may overwrite errno.
    auto abandon = [&](int error_number) {
        ::close(fd);
        ::unlink(temp.c_str());
        return fail(os_error_text(error_number));
    };
    std::size_t written = 0;
    while (written < content.size()) {
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return abandon(errno);
        }
        written += static_cast<std::size_t>(n);
    }
    // Created with `mode`, the file already has it less the umask.
    if (umask == Umask::Ignored && ::fchmod(fd, mode) != 0) return abandon(errno);
    // The content must reach the disk before the rename, or a power loss could leave the target
    // name on an incomplete file.
    if (::fsync(fd) != 0) return abandon(errno);
    // `abandon` is not used here: it would close the descriptor a second time.
    if (::close(fd) != 0) {
        const int error_number = errno;
        ::unlink(temp.c_str());
        return fail(os_error_text(error_number));
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const int error_number = errno;
        ::unlink(temp.c_str());
        return fail(os_error_text(error_number));
    }
    // Make the rename itself durable; a failure here leaves a complete file either way.
    const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
    return {};
}

Result<std::string> read_file_text(const std::filesystem::path& path, std::size_t max_bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(os_error_text(errno));
    std::string out;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error_number = errno;
            ::close(fd);
            return fail(os_error_text(error_number));
        }
        if (n == 0) break;
        // Checked before appending: with a limit of 10 and 8 bytes held, 2 more pass and 3 fail.
        // Too much content is an error here, not cut short.
        if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
            ::close(fd);
            return fail("file too large");
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

std::string joined_path(std::string_view folder, std::string_view rest) {
    // An absolute `rest` replaces `folder`: "/a" and "/b" give "/b", while "/a" and "b" give
    // "/a/b".
    return (std::filesystem::path(folder) / std::filesystem::path(rest)).string();
}

}  // namespace zelk
