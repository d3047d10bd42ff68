/*
 * Looks up JSON Pointers in one small document and expects the string found there, or nullopt for
 * a value of another type, a malformed pointer or a path that leads nowhere.
 */
#include "base/json_pointer.h"

#include <gtest/gtest.h>

namespace zelk {
namespace {

TEST(JsonPointerStr, answers_only_strings_and_never_throws) {
    const Json value = Json::parse(R"({"a":{"b":"x","n":1,"l":["y"]},"c/d":"slash","e~f":"tilde"})");
    EXPECT_EQ(json_pointer_str(value, "/a/b"), "x");
    EXPECT_EQ(json_pointer_str(value, "/a/l/0"), "y");
    EXPECT_EQ(json_pointer_str(value, "/c~1d"), "slash");
    EXPECT_EQ(json_pointer_str(value, "/e~0f"), "tilde");
    // An index with a leading zero, the past-the-end "-" and an escape other than ~0 or ~1 count
    // as not found too.
    for (const char* pointer : {"/a/n", "/a", "/a/l/1", "/a/l/01", "/a/l/-", "/a/b/c", "a/b", "/e~2f", "/x"}) {
        EXPECT_EQ(json_pointer_str(value, pointer), std::nullopt) << pointer;
    }
    EXPECT_EQ(json_pointer_str(Json("top"), ""), "top");
}

}  // namespace
}  // namespace zelk
