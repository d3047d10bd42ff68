#include "base/os_error.h"

#include <cstring>

namespace zelk {

std::string os_error_text(int errno_value) {
    char buffer[256];
    // The GNU strerror_r answers a pointer that may or may not point into the buffer.
    const char* message = strerror_r(errno_value, buffer, sizeof buffer);
    return std::string(message) + " (os error " + std::to_string(errno_value) + ")";
}

}  // namespace zelk
