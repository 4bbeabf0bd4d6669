#include "shared/ui/NSWindowCloseButtonOnly.h"

#include <gtest/gtest.h>

#include "platform/ui/testing/QtTestApplication.h"

namespace qm {
namespace {

constexpr Qt::WindowFlags kTitleBarButtons =
    Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint;

// Asked for the minimize or the maximize button, the title bar shows neither;
// the close button is there whatever was asked, and other flags stay.
TEST(NSWindowCloseButtonOnlyTest, TheTitleBarOffersTheCloseButtonAlone) {
    test::testApplication();
    const struct {
        const char* name;
        Qt::WindowFlags asked;
        Qt::WindowFlags kept;
    } cases[] = {
        {"nothing", {}, {}},
        {"minimize", Qt::WindowMinimizeButtonHint, {}},
        {"maximize", Qt::WindowMaximizeButtonHint, {}},
        {"both and close", Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint, {}},
        {"on top", Qt::WindowStaysOnTopHint, Qt::WindowStaysOnTopHint},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Qt::WindowFlags flags = NSWindowCloseButtonOnly::titleBarFlags(c.asked);
        EXPECT_EQ(flags & kTitleBarButtons, Qt::WindowCloseButtonHint);
        // Without it the window system would choose the buttons itself.
        EXPECT_TRUE(flags & Qt::CustomizeWindowHint);
        EXPECT_TRUE(flags & Qt::WindowTitleHint);
        EXPECT_EQ(flags & Qt::WindowStaysOnTopHint, c.kept);

        NSWindowCloseButtonOnly window(c.asked);
        EXPECT_TRUE(window.isWindow());
        EXPECT_EQ(window.windowFlags() & kTitleBarButtons, Qt::WindowCloseButtonHint);
        EXPECT_EQ(window.windowFlags() & Qt::WindowStaysOnTopHint, c.kept);
    }
}

}  // namespace
}  // namespace qm
