// The line reader of the Codex app server's output, with its cap on a line: for any output, the
// lines it yields and the lines it refuses as too long, put back together with their line feeds
// (and the carriage returns dropped before them), are the output exactly; no line holds a line
// feed; every line yielded fits the cap and every line refused does not, each refused once;
// nothing is lost at the reader's buffer boundaries. Most inputs are read with a small cap (chosen
// by the input's size, so the seeds keep their meaning), the rest with the application's own.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "codex/connection.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const int fd = ::memfd_create("codex-output", MFD_CLOEXEC);
    if (fd < 0) std::abort();
    const std::string_view output(reinterpret_cast<const char*>(data), size);
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size) ||
        ::lseek(fd, 0, SEEK_SET) != 0) {
        std::abort();
    }
    const std::size_t cap = size % 4 == 0 ? zelk::CODEX_LINE_MAX_BYTES : 1 + size % 97;
    zelk::CodexLineReader reader(zelk::UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)), nullptr, cap);
    std::size_t at = 0;
    while (true) {
        auto line = reader.next();
        if (!line) {
            if (line.error() != zelk::CODEX_LINE_TOO_LONG_TEXT) std::abort();
            // The refused line runs from `at` through its line feed, or to the end.
            const std::size_t feed = output.find('\n', at);
            const std::size_t end = feed == std::string_view::npos ? output.size() : feed + 1;
            if (at >= output.size() || end - at <= cap) std::abort();
            at = end;
            continue;
        }
        if (!*line) break;
        if ((*line)->find('\n') != std::string::npos) std::abort();
        if (output.substr(at, (*line)->size()) != **line) std::abort();
        const std::size_t begin = at;
        at += (*line)->size();
        if (at < output.size()) {
            if (output[at] == '\n') {
                at += 1;
            } else if (output.substr(at, 2) == "\r\n") {
                at += 2;
            } else {
                std::abort();
            }
        }
        if (at - begin > cap) std::abort();
        if (at == begin) std::abort();  // an empty read that is not the end
    }
    if (at != output.size()) std::abort();
    return 0;
}
