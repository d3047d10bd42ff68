#include "base/line_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace zelk {
namespace {

// How much one read takes at most.
constexpr std::size_t READ_CHUNK_BYTES = 64 * 1024;

}  // namespace

Result<std::string> BufferedLineReader::read_line(std::size_t max_bytes) {
    while (true) {
        const std::size_t from = std::max(scanned_, start_);
        std::size_t line_feed = buffer_.find('\n', from);
        const std::size_t searched_to = line_feed == std::string::npos ? buffer_.size() : line_feed + 1;
        searched_ += searched_to - std::min(from, searched_to);
        if (line_feed != std::string::npos) {
            std::size_t length = line_feed + 1 - start_;
            if (length > max_bytes) {
                return fail("line_too_long");
            }
            std::string line = buffer_.substr(start_, length);
            start_ += length;
            scanned_ = start_;
            return line;
        }
        // Nothing left but a partial line: drop what was handed out before reading more.
        if (start_ > 0) {
            buffer_.erase(0, start_);
            start_ = 0;
        }
        scanned_ = buffer_.size();
        if (buffer_.size() > max_bytes) {
            return fail("line_too_long");
        }
        // Never read further ahead than deciding this line needs, so a line without end cannot
        // make the buffer grow without bound.
        std::size_t wanted = std::min(READ_CHUNK_BYTES, max_bytes + 1 - buffer_.size());
        std::size_t old_size = buffer_.size();
        buffer_.resize(old_size + wanted);
        const bool interrupted = interrupt_ && !interrupt_->wait_readable(fd_.get());
        ssize_t got = interrupted ? 0 : ::read(fd_.get(), buffer_.data() + old_size, wanted);
        if (got < 0) {
            int error = errno;
            buffer_.resize(old_size);
            if (error == EINTR) {
                continue;
            }
            return fail(os_error_text(error));
        }
        buffer_.resize(old_size + static_cast<std::size_t>(got));
        if (got == 0) {
            // The end of the stream: the rest is the last line (empty when nothing is left).
            scanned_ = 0;
            start_ = 0;
            return std::exchange(buffer_, std::string());
        }
    }
}

}  // namespace zelk
