/*
 * Runs one table of byte counts through two formatters, one with the exact count included and one
 * without, and compares both texts word for word.
 */
#include "app/ByteCountFormatter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace qm::app {
namespace {

TEST(ByteCountFormatterTest, TheDocumentedTexts) {
    struct Case {
        int64_t bytes;
        const char* plain;
        const char* withCount;
    };
    // 999949 and 999950 sit on either side of a rounding edge: 999.949 becomes 999.9 KB, while
    // 999.950 would round to 1000.0 KB and so moves up to 1 MB. The smallest int64_t has no
    // positive counterpart, so it checks that sign and digits survive there too.
    const Case cases[] = {
        {0, "0 bytes", "0 bytes"},
        {1, "1 byte", "1 byte"},
        {999, "999 bytes", "999 bytes"},
        {1000, "1 KB", "1 KB (1,000 bytes)"},
        {1049, "1 KB", "1 KB (1,049 bytes)"},
        {1500, "1.5 KB", "1.5 KB (1,500 bytes)"},
        {999949, "999.9 KB", "999.9 KB (999,949 bytes)"},
        {999950, "1 MB", "1 MB (999,950 bytes)"},
        {2500000, "2.5 MB", "2.5 MB (2,500,000 bytes)"},
        {1234567890123, "1.2 TB", "1.2 TB (1,234,567,890,123 bytes)"},
        {-1500, "-1.5 KB", "-1.5 KB (-1,500 bytes)"},
        {std::numeric_limits<int64_t>::max(), "9.2 EB", "9.2 EB (9,223,372,036,854,775,807 bytes)"},
        {std::numeric_limits<int64_t>::min(), "-9.2 EB", "-9.2 EB (-9,223,372,036,854,775,808 bytes)"},
    };
    ByteCountFormatter plain;
    ByteCountFormatter withCount;
    withCount.includesActualByteCount = true;
    for (const auto& c : cases) {
        EXPECT_EQ(plain.string(c.bytes), c.plain) << c.bytes;
        EXPECT_EQ(withCount.string(c.bytes), c.withCount) << c.bytes;
    }
}

}  // namespace
}  // namespace qm::app
