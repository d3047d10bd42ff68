#include "base/line_reader.h"
#include "base/os_error.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace zelk {
namespace {

// How much one read takes at most.
constexpr std::size_t READ_CHUNK_BYTES = 64 * 1024;

}  // namespace

BufferedLineReader::BufferedLineReader(UniqueFd fd, std::string_view read_ahead) : fd_(std::move(fd)) {
    make_room(read_ahead.size(), read_ahead.size());
    if (!read_ahead.empty()) std::memcpy(data_.get(), read_ahead.data(), read_ahead.size());
    size_ = read_ahead.size();
}

std::string BufferedLineReader::take_buffered() {
    std::string rest(buffered());
    start_ = size_ = scanned_ = 0;
    return rest;
}

bool BufferedLineReader::drop_buffered() {
    const bool line_feed_last = size_ > start_ && data_[size_ - 1] == '\n';
    start_ = size_ = scanned_ = 0;
    return line_feed_last;
}

void BufferedLineReader::make_room(std::size_t wanted, std::size_t most) {
    // Nothing left but a partial line: drop what was handed out before reading more.
    if (start_ > 0) {
        std::memmove(data_.get(), data_.get() + start_, size_ - start_);
        size_ -= start_;
        scanned_ -= std::min(scanned_, start_);
        start_ = 0;
    }
    const std::size_t needed = size_ + wanted;
    if (needed <= capacity_) return;
    // Doubling keeps a long line from being copied once per read; the room is not cleared, and
    // only the bytes read so far move.
    const std::size_t capacity = std::max(needed, std::min(capacity_ * 2, std::max(most, needed)));
    auto grown = std::make_unique_for_overwrite<char[]>(capacity);
    if (size_ > 0) std::memcpy(grown.get(), data_.get(), size_);
    data_ = std::move(grown);
    capacity_ = capacity;
}

Result<std::string> BufferedLineReader::read_line(std::size_t max_bytes) {
    while (true) {
        const std::string_view bytes(data_.get(), size_);
        const std::size_t from = std::max(scanned_, start_);
        const std::size_t line_feed = bytes.find('\n', from);
        const std::size_t searched_to = line_feed == std::string_view::npos ? size_ : line_feed + 1;
        searched_ += searched_to - std::min(from, searched_to);
        if (line_feed != std::string_view::npos) {
            const std::size_t length = line_feed + 1 - start_;
            if (length > max_bytes) {
                return fail("line_too_long");
            }
            std::string line(bytes.substr(start_, length));
            start_ += length;
            scanned_ = start_;
            return line;
        }
        scanned_ = size_;
        if (size_ - start_ > max_bytes) {
            return fail("line_too_long");
        }
        // Never read further ahead than deciding this line needs, so a line without end cannot
        // make the buffer grow without bound.
        const std::size_t wanted = std::min(READ_CHUNK_BYTES, max_bytes + 1 - (size_ - start_));
        make_room(wanted, max_bytes + 1);
        const bool interrupted = interrupt_ && !interrupt_->wait_readable(fd_.get());
        const ssize_t got = interrupted ? 0 : ::read(fd_.get(), data_.get() + size_, wanted);
        if (got < 0) {
            const int error = errno;
            if (error == EINTR) {
                continue;
            }
            return fail(os_error_text(error));
        }
        if (got == 0) {
            // The end of the stream: the rest is the last line (empty when nothing is left), and
            // the buffer goes with it.
            std::string rest(buffered());
            data_.reset();
            capacity_ = size_ = start_ = scanned_ = 0;
            return rest;
        }
        size_ += static_cast<std::size_t>(got);
    }
}

}  // namespace zelk
