// The one form in which an operating-system error becomes a text in this program.
#pragma once

#include <string>

namespace zelk {

// The system's message for an errno value followed by " (os error N)", for example
// "No such file or directory (os error 2)". Every operating-system error that becomes a text in
// this program takes this form. Thread-safe.
std::string os_error_text(int errno_value);

}  // namespace zelk
