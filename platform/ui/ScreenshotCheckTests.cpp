#include "platform/ui/testing/ScreenshotCheck.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QWidget>
#include <filesystem>

#include "platform/ui/WrappingLabel.h"
#include "platform/ui/testing/QtTestApplication.h"

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

namespace qm {
namespace {

// The check is only worth something if it fails where a user would miss a
// text: each faulty widget below must be named, and the sound ones not.
TEST(ScreenshotCheck, FindsClippedHiddenWrappedTooLongAndOffWindowTexts) {
    test::testApplication();
    QWidget window;
    window.resize(300, 200);
    auto* fits = new QLabel("Fits", &window);
    fits->setGeometry(10, 10, 100, 24);
    auto* clipped = new QLabel("A label much wider than its room", &window);
    clipped->setGeometry(10, 40, 60, 24);
    auto* hidden = new QLabel("Hidden", &window);
    hidden->setGeometry(10, 70, 100, 24);
    hidden->hide();
    auto* wrapped = new WrappingLabel(QString(200, 'x'), &window);
    wrapped->setGeometry(120, 10, 170, 20);
    auto* outside = new QPushButton("Outside", &window);
    outside->setGeometry(250, 170, 100, 30);
    auto* button = new QPushButton("OK", &window);
    button->setGeometry(10, 100, 80, 30);
    window.show();
    ASSERT_TRUE(test::runEventsUntil([&] { return window.isVisible(); }));

    const auto result = test::checkScreenshot(window, "screenshot-check-faults",
                                              {"Fits", "OK", "A label much wider than its room", "Hidden",
                                               QString(200, 'x').toStdString(), "Outside", "Nowhere"});
    EXPECT_TRUE(std::filesystem::exists(result.png));
    ASSERT_THAT(result.problems, SizeIs(5));
    EXPECT_THAT(result.problems[0], HasSubstr("A label much wider"));
    EXPECT_THAT(result.problems[1], HasSubstr("not visible"));
    EXPECT_THAT(result.problems[2], HasSubstr("px of height"));
    EXPECT_THAT(result.problems[3], HasSubstr("outside the window"));
    EXPECT_THAT(result.problems[4], HasSubstr("no widget has this text"));

    // Given the room it needs, the long text wraps inside it and passes.
    wrapped->setGeometry(120, 10, 170, wrapped->requiredHeight(170));
    EXPECT_THAT(
        test::checkScreenshot(window, "screenshot-check-wrapped", {QString(200, 'x').toStdString()}).problems,
        IsEmpty());
}

// A menu's items are drawn by the menu: a shown item is found, a hidden one
// is named as not visible.
TEST(ScreenshotCheck, ReadsTheItemsOfAShownMenu) {
    test::testApplication();
    QMenu menu;
    menu.addAction("Shown item");
    menu.addSeparator();
    menu.addAction("Hidden item")->setVisible(false);
    menu.popup(QPoint(100, 100));
    ASSERT_TRUE(test::runEventsUntil([&] { return menu.isVisible(); }));
    const auto result = test::checkScreenshot(menu, "screenshot-check-menu", {"Shown item", "Hidden item"});
    ASSERT_THAT(result.problems, SizeIs(1));
    EXPECT_THAT(result.problems[0], HasSubstr("Hidden item"));
    EXPECT_THAT(result.problems[0], HasSubstr("not visible"));
}

}  // namespace
}  // namespace qm
