#include "base/uuid.h"

#include <gtest/gtest.h>

namespace zelk {
namespace {

constexpr UuidBytes kSample = {0x67, 0xe5, 0x50, 0x44, 0x10, 0xb1, 0x42, 0x6f,
                               0x92, 0x47, 0xbb, 0x68, 0x0e, 0x5f, 0xe0, 0xc8};

struct UuidCase {
    const char* text;
    bool parses;
};

class UuidTextForms : public ::testing::TestWithParam<UuidCase> {};

TEST_P(UuidTextForms, reads_the_four_usual_forms_and_nothing_else) {
    const UuidCase& c = GetParam();
    const auto parsed = parse_uuid(c.text);
    ASSERT_EQ(parsed.has_value(), c.parses) << c.text;
    if (c.parses) {
        EXPECT_EQ(*parsed, kSample) << c.text;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, UuidTextForms,
    ::testing::Values(
        UuidCase{"67e55044-10b1-426f-9247-bb680e5fe0c8", true},
        UuidCase{"67E55044-10B1-426F-9247-BB680E5FE0C8", true},
        UuidCase{"67e5504410b1426f9247bb680e5fe0c8", true},
        UuidCase{"67E5504410b1426F9247bb680e5fe0C8", true},
        UuidCase{"{67e55044-10b1-426f-9247-bb680e5fe0c8}", true},
        UuidCase{"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", true},
        UuidCase{"urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8", true},
        // Not one of the four forms.
        UuidCase{"", false},
        UuidCase{"{67e5504410b1426f9247bb680e5fe0c8}", false},
        UuidCase{"urn:uuid:67e5504410b1426f9247bb680e5fe0c8", false},
        UuidCase{"URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8", false},
        UuidCase{"{67e55044-10b1-426f-9247-bb680e5fe0c8", false},
        UuidCase{"(67e55044-10b1-426f-9247-bb680e5fe0c8)", false},
        UuidCase{" 67e55044-10b1-426f-9247-bb680e5fe0c8", false},
        UuidCase{"67e55044-10b1-426f-9247-bb680e5fe0c8 ", false},
        // Hyphens in the wrong place, missing or extra.
        UuidCase{"67e5504-410b1-426f-9247-bb680e5fe0c8", false},
        UuidCase{"67e55044-10b1-426f-9247bb680e5fe0c8", false},
        UuidCase{"67e55044-10b1-426f-9247-bb680e5fe0c8-", false},
        UuidCase{"67e55044-10b1-426f-9247-bb680e5fe0-8", false},
        UuidCase{"-7e5504410b1426f9247bb680e5fe0c8", false},
        // Digits that are not hexadecimal, one too few or too many.
        UuidCase{"67e55044-10b1-426f-9247-bb680e5fe0cg", false},
        UuidCase{"67e5504410b1426f9247bb680e5fe0c", false},
        UuidCase{"67e5504410b1426f9247bb680e5fe0c80", false},
        UuidCase{"0x67e5504410b1426f9247bb680e5fe0", false}));

TEST(UuidFormat, writes_lowercase_hyphenated_text_that_reads_back) {
    EXPECT_EQ(format_uuid(kSample), "67e55044-10b1-426f-9247-bb680e5fe0c8");
    EXPECT_EQ(format_uuid(UuidBytes{}), "00000000-0000-0000-0000-000000000000");

    UuidBytes all_ones;
    all_ones.fill(0xff);
    EXPECT_EQ(format_uuid(all_ones), "ffffffff-ffff-ffff-ffff-ffffffffffff");
    EXPECT_EQ(parse_uuid(format_uuid(all_ones)), all_ones);
}

}  // namespace
}  // namespace zelk
