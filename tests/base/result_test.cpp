/*
 * Exercises ZELK_TRY_VALUE with a move-only value: on success it yields the value inside a larger
 * expression, on failure it makes the enclosing function return the same error, whatever that
 * function's own value type.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/result.h"

namespace zelk {
namespace {

Result<std::unique_ptr<int>> boxed(bool ok, int value) {
    if (!ok) return fail("no box");
    return std::make_unique<int>(value);
}

// A different value type from the one unwrapped, and a move-only value.
Result<std::string> doubled_text(bool ok) {
    // On failure the function returns before the dereference; otherwise 21 becomes 42.
    const int doubled = *ZELK_TRY_VALUE(boxed(ok, 21)) * 2;
    return std::to_string(doubled);
}

Status store_into(bool ok, std::unique_ptr<int>& out) {
    out = ZELK_TRY_VALUE(boxed(ok, 7));
    return {};
}

TEST(TryValue, yields_the_value_inside_an_expression_or_returns_the_error_unchanged) {
    EXPECT_EQ(doubled_text(true), Result<std::string>("42"));
    EXPECT_EQ(doubled_text(false), Result<std::string>(fail("no box")));

    std::unique_ptr<int> out;
    ASSERT_TRUE(store_into(true, out).has_value());
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(*out, 7);

    // Emptied first, so the null check below shows that the failed call assigned nothing.
    out.reset();
    const Status failed = store_into(false, out);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "no box");
    EXPECT_EQ(out, nullptr);
}

}  // namespace
}  // namespace zelk
