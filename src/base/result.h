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

inline tl::unexpected<std::string> fail(std::string message) { return tl::unexpected<std::string>(std::move(message)); }

}  // namespace zelk

// Early return of the error of a Result-producing expression.
#define ZELK_TRY(expr)                                     \
    do {                                                   \
        auto&& zelk_try_result_ = (expr);                  \
        if (!zelk_try_result_) {                           \
            return ::zelk::fail(zelk_try_result_.error()); \
        }                                                  \
    } while (false)

// The value of a Result-producing expression, or early return of its error. Usable inside an
// expression (`auto text = ZELK_TRY_VALUE(read_file(path));`) in functions answering any Result or
// Status. The value is moved out, so a named Result passed in is left moved-from.
// A GCC statement expression: the value of its last statement is what the macro yields.
#define ZELK_TRY_VALUE(expr)                                         \
    ({                                                               \
        auto&& zelk_try_value_ = (expr);                             \
        if (!zelk_try_value_) {                                      \
            return ::zelk::fail(std::move(zelk_try_value_).error()); \
        }                                                            \
        std::move(*zelk_try_value_);                                 \
    })
