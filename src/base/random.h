// Random bytes from the system's entropy source.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/result.h"

namespace zelk {

// `count` bytes from getrandom(2). Thread-safe.
Result<std::vector<unsigned char>> random_bytes(std::size_t count);
// `count` random bytes as lowercase hexadecimal (2 * count digits). Thread-safe.
Result<std::string> random_hex(std::size_t count);

}  // namespace zelk
