// The line reader of the Codex app server's output: for any output, the lines it yields, put back
// together with their line feeds (and the carriage returns dropped before them), are the output
// exactly; no line holds a line feed; nothing is lost at the reader's buffer boundaries.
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
    zelk::CodexLineReader reader(fd);
    std::size_t at = 0;
    while (auto line = reader.next()) {
        if (line->find('\n') != std::string::npos) std::abort();
        if (output.substr(at, line->size()) != *line) std::abort();
        at += line->size();
        if (at == output.size()) continue;  // the last line, without a line feed
        if (output[at] == '\n') {
            at += 1;
        } else if (output.substr(at, 2) == "\r\n") {
            at += 2;
        } else {
            std::abort();
        }
    }
    if (at != output.size()) std::abort();
    return 0;
}
