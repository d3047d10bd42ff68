/*
 * Flushes the message by hand, since `_Exit` skips destructors and exit handlers.
 */
#include "base/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace zelk {

void fatal(const std::string& message, int code) {
    std::fputs((message + "\n").c_str(), stderr);
    std::fflush(stderr);
    std::_Exit(code);
}

}  // namespace zelk
