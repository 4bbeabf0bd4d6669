#include "platform/ui/testing/ScreenshotCheck.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTableView>
#include <QWidget>
#include <filesystem>

#include "platform/ui/IconArea.h"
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

// Column titles and cells are drawn by their view, not by widgets of their
// own: a title cut in a narrow section is found whether a test names it or
// not, a cell only when named (a long path may be cut on purpose, with the
// whole text elsewhere).
TEST(ScreenshotCheck, FindsCutColumnTitlesAndCutOrScrolledAwayCells) {
    test::testApplication();
    QWidget window;
    window.resize(400, 200);
    QStandardItemModel model(40, 3);
    model.setHorizontalHeaderLabels({"Name", "A title far too wide", "Size"});
    for (int row = 0; row < 40; ++row) {
        model.setItem(row, 0, new QStandardItem(QString("row %1").arg(row)));
        model.setItem(row, 1, new QStandardItem("Unsupported"));
        model.setItem(row, 2, new QStandardItem("999.9 KB"));
    }
    auto* table = new QTableView(&window);
    table->setModel(&model);
    table->setGeometry(0, 0, 400, 200);
    table->horizontalHeader()->setSortIndicatorShown(true);
    table->horizontalHeader()->resizeSection(0, 120);
    table->horizontalHeader()->resizeSection(1, 60);
    // Wide enough for "Size" alone, not beside the sort arrow.
    table->horizontalHeader()->resizeSection(2, 42);
    table->horizontalHeader()->setSortIndicator(2, Qt::AscendingOrder);
    window.show();
    ASSERT_TRUE(test::runEventsUntil([&] { return window.isVisible(); }));

    const auto cut = test::checkScreenshot(window, "screenshot-check-table-cut",
                                           {"Name", "row 0", "Unsupported", "999.9 KB", "row 39"});
    std::string all;
    for (const auto& line : cut.problems) all += line + "\n";
    EXPECT_THAT(all, HasSubstr("\"Unsupported\" is not shown whole"));
    EXPECT_THAT(all, HasSubstr("\"999.9 KB\" is not shown whole"));
    EXPECT_THAT(all, HasSubstr("cell needs"));
    EXPECT_THAT(all, HasSubstr("\"row 39\" is not shown whole (no widget has this text)"))
        << "a row scrolled out of view is not on the screenshot";
    EXPECT_THAT(all, HasSubstr("column title \"A title far too wide\" is cut"));
    EXPECT_THAT(all, HasSubstr("column title \"Size\" is cut")) << "no room left beside the sort arrow";
    EXPECT_THAT(all, ::testing::Not(HasSubstr("\"Name\""))) << all;
    table->horizontalHeader()->setSortIndicator(0, Qt::AscendingOrder);
    test::processEvents();
    EXPECT_THAT(test::checkScreenshot(window, "screenshot-check-table-unsorted-size", {}).problems,
                ::testing::Each(::testing::Not(HasSubstr("\"Size\""))))
        << "the arrow gone, the title fits";
    EXPECT_THAT(all, ::testing::Not(HasSubstr("\"row 0\""))) << all;

    // Given the room, every title and cell passes, a selected row's bold
    // titles included.
    table->horizontalHeader()->resizeSection(1, 260);
    table->horizontalHeader()->resizeSection(2, 120);
    table->resize(600, 200);
    window.resize(600, 200);
    table->selectRow(0);
    test::processEvents();
    EXPECT_THAT(test::checkScreenshot(window, "screenshot-check-table-fits",
                                      {"Name", "row 0", "Unsupported", "999.9 KB"})
                    .problems,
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

// The windows' icon areas were empty in every screenshot, and every check
// passed: an area of the program's icon must show it, whatever texts were
// asked for.
TEST(ScreenshotCheck, AnEmptyIconAreaIsAProblem) {
    QApplication& application = test::testApplication();
    const QIcon before = QApplication::windowIcon();
    const struct {
        const char* name;
        QColor icon;  // invalid: the program has none
        const char* problem;
    } cases[] = {
        {"no icon", QColor(), "is empty"},
        {"an icon", QColor(Qt::blue), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QImage picture(32, 32, QImage::Format_ARGB32);
        picture.fill(c.icon.isValid() ? c.icon : Qt::transparent);
        if (c.icon.isValid()) picture.setPixelColor(16, 16, Qt::white);
        application.setWindowIcon(c.icon.isValid() ? QIcon(QPixmap::fromImage(picture)) : QIcon());
        QWidget window;
        window.resize(200, 100);
        QLabel* area = applicationIconArea(48, &window);
        area->move(10, 10);
        auto* label = new QLabel("Shown", &window);
        label->setGeometry(80, 10, 100, 24);
        window.show();
        ASSERT_TRUE(test::runEventsUntil([&] { return window.isVisible(); }));
        const auto result = test::checkScreenshot(window, "screenshot-check-icon-area", {"Shown"});
        if (c.problem) {
            ASSERT_THAT(result.problems, SizeIs(1));
            EXPECT_THAT(result.problems[0], HasSubstr("icon area"));
            EXPECT_THAT(result.problems[0], HasSubstr(c.problem));
        } else {
            EXPECT_THAT(result.problems, IsEmpty());
        }
    }
    application.setWindowIcon(before);
}

}  // namespace
}  // namespace qm
