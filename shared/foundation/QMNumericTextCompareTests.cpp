/*
 * Each pair is compared in both directions, so the result must be exactly -1, 0 or 1 and change
 * sign when the arguments swap.
 */
#include <gtest/gtest.h>

#include "shared/foundation/QMNumericTextCompare.h"

namespace qm {
namespace {

TEST(NumericTextCompareTest, DigitRunsCompareAsNumbers) {
    // The last pair has 20 and 21 digits, more than a 64-bit integer can hold.
    const struct {
        const char* a;
        const char* b;
        int order;
    } cases[] = {
        {"3.10", "3.9", 1},      {"4.2.10", "4.2.9", 1},
        {"4.2.9", "4.2.10", -1}, {"120", "121", -1},
        {"3.0.5", "3.1", -1},    {"3.1", "3.1", 0},
        {"007", "7", 0},         {"3.1", "3.1.0", -1},
        {"0.0", "0", 1},         {"", "", 0},
        {"", "1", -1},           {"1.0b2", "1.0b10", -1},
        {"1.a", "1.b", -1},      {"99999999999999999999", "100000000000000000000", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compareNumerically(c.a, c.b), c.order) << c.a << " vs " << c.b;
        EXPECT_EQ(compareNumerically(c.b, c.a), -c.order) << c.b << " vs " << c.a;
    }
}

}  // namespace
}  // namespace qm
