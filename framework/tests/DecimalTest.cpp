// Whole numbers as settings and arguments hold them: digits with an
// optional '-', within a range; anything else refused, the value untouched.
#include "Decimal.h"

#include <climits>
#include <gtest/gtest.h>

namespace {

TEST(Decimal, TakesDigitsWithinTheRangeAndRefusesTheRest)
{
    // Both ends of the range are allowed: 255 passes and 256 fails. 4294967301 is 2^32 + 5 and
    // would pass as 5 if it were cut to 32 bits before the check. The full-range rows assume a
    // 64-bit long; one past either end cannot be caught by comparing with the limits, so overflow
    // must be noticed while converting.
    const struct {
        const char* text;
        long low, high;
        int rc;
        long value;
    } cases[] = {
        {"0", 0, 255, 0, 0},
        {"255", 0, 255, 0, 255},
        {"007", 0, 255, 0, 7},
        {"-1", -1, 1, 0, -1},
        {"256", 0, 255, -1, 9},
        {"-1", 0, 255, -1, 9},
        {"4294967296", 0, 255, -1, 9},
        {"4294967301", 0, 255, -1, 9},
        {"9223372036854775807", LONG_MIN, LONG_MAX, 0, LONG_MAX},
        {"-9223372036854775808", LONG_MIN, LONG_MAX, 0, LONG_MIN},
        {"9223372036854775808", LONG_MIN, LONG_MAX, -1, 9},
        {"-9223372036854775809", LONG_MIN, LONG_MAX, -1, 9},
        {"99999999999999999999999", LONG_MIN, LONG_MAX, -1, 9},
        {"", 0, 255, -1, 9},
        {"-", 0, 255, -1, 9},
        {"+1", 0, 255, -1, 9},
        {" 1", 0, 255, -1, 9},
        {"1 ", 0, 255, -1, 9},
        {"12x", 0, 255, -1, 9},
        {"0x10", 0, 255, -1, 9},
        {"1.5", 0, 255, -1, 9},
        {"abc", 0, 255, -1, 9},
        {nullptr, 0, 255, -1, 9},
    };
    for (const auto& c : cases) {
        // No accepted row gives 9, so a 9 left here means that the refusal wrote nothing.
        long value = 9;
        EXPECT_EQ(CDecimal::Parse(c.text, c.low, c.high, &value), c.rc) << (c.text ? c.text : "NULL");
        EXPECT_EQ(value, c.value) << (c.text ? c.text : "NULL");
    }
    EXPECT_EQ(CDecimal::Parse("1", 0, 1, nullptr), -1);
}

} // namespace
