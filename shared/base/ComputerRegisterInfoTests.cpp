/*
 * Pins down when a registration pair counts as broken, and that equality and hash go by the values
 * of both texts.
 */
#include "shared/base/ComputerRegisterInfo.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace qm {
namespace {

TEST(ComputerRegisterInfoTest, APairWithAnEmptyHalfIsBroken) {
    // All four mixes of empty and filled halves appear. The pair of single spaces is not broken,
    // because only emptiness is tested and nothing is trimmed.
    const std::vector<std::pair<ComputerRegisterInfo, bool>> cases{{{"", ""}, true},
                                                                   {{"", "key"}, true},
                                                                   {{"id", ""}, true},
                                                                   {{" ", " "}, false},
                                                                   {{"id", "key"}, false}};
    for (const auto& [info, broken] : cases)
        EXPECT_EQ(info.isBroken(), broken) << '"' << info.computerId << "\", \"" << info.authKey << '"';
}

TEST(ComputerRegisterInfoTest, EqualPairsHashAlike) {
    const ComputerRegisterInfo a{"id", "key"};
    EXPECT_EQ(a, (ComputerRegisterInfo{"id", "key"}));
    EXPECT_EQ(a.hashValue(), (ComputerRegisterInfo{"id", "key"}).hashValue());
    // Only the second half differs here, so a comparison by computerId alone would fail.
    EXPECT_NE(a, (ComputerRegisterInfo{"id", "other"}));
}

}  // namespace
}  // namespace qm
