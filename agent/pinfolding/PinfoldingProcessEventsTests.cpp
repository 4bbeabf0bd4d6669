#include "agent/pinfolding/PinfoldingProcessEvents.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace qm {
namespace {

TEST(PinfoldedRepeatTimeTest, KeepsEveryTextWholeWhetherItFitsInsideOrNot) {
    const std::string cases[] = {
        "",
        "2026-12-14 09:37:02",
        std::string(31, 'a'),
        std::string(32, 'b'),
        "2026-12-14 09:37:02.123456789 +0000 with a zone name that is long",
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        const PinfoldedRepeatTime time(text);
        EXPECT_EQ(time.view(), text);
        // As a queued report carries it.
        PinfoldedRepeatTime copied = time;
        const PinfoldedRepeatTime moved = std::move(copied);
        EXPECT_EQ(moved.view(), text);
    }
}

}  // namespace
}  // namespace qm
