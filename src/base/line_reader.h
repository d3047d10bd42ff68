// Reading a descriptor one line at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/interrupt.h"
#include "base/descriptors.h"
#include "base/result.h"

namespace zelk {

// Reads a child's output one line at a time. The bytes it has read past the last line handed out
// stay in it, so the descriptor and those bytes can be handed on to a later reader. Not
// synchronised: one thread at a time.
class BufferedLineReader {
public:
    explicit BufferedLineReader(UniqueFd fd) : fd_(std::move(fd)) {}
    // Continues where another reader left off: `read_ahead` are the bytes it had read past its
    // last line.
    BufferedLineReader(UniqueFd fd, std::string_view read_ahead);

    // The next line: the bytes up to and including the next line feed, or up to the end of the
    // stream for a last line without one; the empty text at the end of the stream. Fails with
    // "line_too_long" when the line (line feed included) would be longer than `max_bytes`, and
    // with the os error text when a read fails. Reads interrupted by a signal are retried. Blocks;
    // once an interrupt given to `set_interrupt` is raised, a read that would wait reads as the end
    // of the stream.
    Result<std::string> read_line(std::size_t max_bytes);

    // Makes the waits for more output end when `interrupt` is raised.
    void set_interrupt(std::shared_ptr<const Interrupt> interrupt) { interrupt_ = std::move(interrupt); }

    // True when the next `read_line` can answer from the bytes read ahead, without reading.
    bool has_line() const { return buffered().find('\n', std::max(scanned_, start_) - start_) != std::string::npos; }

    // How many bytes the searches for a line feed have looked at so far: each byte read once,
    // however many reads its line takes.
    std::size_t bytes_searched() const { return searched_; }

    int fd() const { return fd_.get(); }
    // The bytes read ahead of the lines handed out so far.
    std::string_view buffered() const { return std::string_view(data_.get() + start_, size_ - start_); }
    // Hands the descriptor on; the reader holds none afterwards.
    UniqueFd release_fd() { return std::move(fd_); }
    // Hands the bytes read ahead on; the reader's buffer is empty afterwards.
    std::string take_buffered();
    // Drops the bytes read ahead where they lie, and answers whether the last of them is a line
    // feed. After "line_too_long" those bytes are what was read of the refused line, so this tells
    // whether its end was read without ever holding the line twice, as a copy to look at would.
    bool drop_buffered();

private:
    // Makes room for `wanted` more bytes after the ones read, moving the bytes not handed out to
    // the front first. Grows to no more than `most` bytes where that is enough.
    void make_room(std::size_t wanted, std::size_t most);

    UniqueFd fd_;
    // The bytes read, `size_` of them in a block of `capacity_`. The room after them is not
    // cleared: a read writes it.
    std::unique_ptr<char[]> data_;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
    // Where the bytes not handed out yet begin. Lines are taken by moving this offset; the front
    // is dropped once per read, so many short lines do not each move the rest of the buffer.
    std::size_t start_ = 0;
    // How far the buffer has been searched for a line feed without finding one.
    std::size_t scanned_ = 0;
    std::size_t searched_ = 0;
    std::shared_ptr<const Interrupt> interrupt_;
};

}  // namespace zelk
