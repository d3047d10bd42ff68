/*
 * Gathers kernel random bytes until the requested count is reached and can spell them as hex; a
 * failed read yields only its error, never partial bytes.
 */
#include "base/random.h"
#include "base/os_error.h"

#include <cerrno>
#include <sys/random.h>

namespace zelk {

Result<std::vector<unsigned char>> random_bytes(std::size_t count) {
    std::vector<unsigned char> out(count);
    std::size_t filled = 0;
    while (filled < count) {
        // One call may deliver fewer bytes than asked, so each pass requests only the remainder.
        const ssize_t n = ::getrandom(out.data() + filled, count - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        filled += static_cast<std::size_t>(n);
    }
    return out;
}

Result<std::string> random_hex(std::size_t count) {
    auto bytes = ZELK_TRY_VALUE(random_bytes(count));
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(count * 2);
    for (unsigned char b : bytes) {
        // High half first: 0x3A becomes '3', then 'a'.
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

}  // namespace zelk
