// The one way to end the process on an error nothing can recover from.
#pragma once

#include <string>

namespace zelk {

// Prints "<message>" to standard error and ends the process with `code`. Never returns.
[[noreturn]] void fatal(const std::string& message, int code = 1);

}  // namespace zelk
