// Value-or-error-text results, the way every fallible operation in the program answers.
#pragma once

#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace zelk {

// A value, or a human-readable error text (or a snake_case code) for the caller.
template <typename T>
using Result = tl::expected<T, std::string>;

// Success without a value.
using Status = Result<void>;

inline tl::unexpected<std::string> fail(std::string message) {
    return tl::unexpected<std::string>(std::move(message));
}

}  // namespace zelk

// Early return of the error of a Result-producing expression.
#define ZELK_TRY(expr)                                      \
    do {                                                    \
        auto&& zelk_try_result_ = (expr);                   \
        if (!zelk_try_result_) {                            \
            return ::zelk::fail(zelk_try_result_.error());  \
        }                                                   \
    } while (false)
