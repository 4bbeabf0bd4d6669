#include "platform/ui/testing/ScreenshotCheck.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QStandardItemModel>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QWidget>
#include <filesystem>

#include "platform/ui/AlertText.h"
#include "platform/ui/IconArea.h"
#include "platform/ui/WindowStyle.h"
#include "platform/ui/WrappingLabel.h"
#include "platform/ui/testing/QtTestApplication.h"

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

namespace qm {
namespace {

// The check's own windows, faults on purpose among them, are left beside the
// product's screenshots, not among them.
test::ScreenshotResult checkFixture(QWidget& window, const std::string& name,
                                    const std::vector<std::string>& texts) {
    return test::checkScreenshot(window, name, texts, test::screenshotCheckFixtureFolder());
}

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

    const auto result = checkFixture(window, "screenshot-check-faults",
                                     {"Fits", "OK", "A label much wider than its room", "Hidden",
                                      QString(200, 'x').toStdString(), "Outside", "Nowhere"});
    EXPECT_TRUE(std::filesystem::exists(result.png));
    EXPECT_EQ(result.png.parent_path(), test::screenshotCheckFixtureFolder());
    EXPECT_NE(result.png.parent_path(), test::screenshotFolder());
    ASSERT_THAT(result.problems, SizeIs(5));
    EXPECT_THAT(result.problems[0], HasSubstr("A label much wider"));
    EXPECT_THAT(result.problems[1], HasSubstr("not visible"));
    EXPECT_THAT(result.problems[2], HasSubstr("px of height"));
    EXPECT_THAT(result.problems[3], HasSubstr("outside the window"));
    EXPECT_THAT(result.problems[4], HasSubstr("no widget has this text"));

    // Given the room it needs, the long text wraps inside it and passes.
    wrapped->setGeometry(120, 10, 170, wrapped->requiredHeight(170));
    EXPECT_THAT(checkFixture(window, "screenshot-check-wrapped", {QString(200, 'x').toStdString()}).problems,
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

    const auto cut = checkFixture(window, "screenshot-check-table-cut",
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
    EXPECT_THAT(checkFixture(window, "screenshot-check-table-unsorted-size", {}).problems,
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
    EXPECT_THAT(
        checkFixture(window, "screenshot-check-table-fits", {"Name", "row 0", "Unsupported", "999.9 KB"})
            .problems,
        IsEmpty());
}

// The blocked-items table cut a long path at its end, so the blocked file's
// name never showed, and every check passed; then Qt's middle elision cut
// into the name ("…l Number 7.app"). A path too long for its cell keeps its
// file's name whole, on one line, the folders elided, with the whole path as
// its tooltip.
TEST(ScreenshotCheck, APathCutAtItsEndOrIntoItsNameIsAProblem) {
    test::testApplication();
    const QString path = "/Users/ann/Library/Application Support/Example Vendor/Nested/Tool Number 7.app";
    // A column's delegate eliding in the middle of the text, or the folders
    // only.
    struct MiddleElision : QStyledItemDelegate {
        using QStyledItemDelegate::QStyledItemDelegate;
        void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
            QStyledItemDelegate::initStyleOption(option, index);
            option->textElideMode = Qt::ElideMiddle;
        }
    };
    struct FolderElision : MiddleElision {
        using MiddleElision::MiddleElision;
        void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
            MiddleElision::initStyleOption(option, index);
            option->text = QString::fromUtf8("\u2026/Tool Number 7.app");
        }
    };
    enum class Delegate { none, middle, folders };
    const struct {
        const char* name;
        Qt::TextElideMode elision;
        bool wrap;
        Delegate delegate;
        bool tooltip;
        int width;
        std::vector<const char*> faults;  // empty: none
    } cases[] = {
        {"cut at its end", Qt::ElideRight, false, Delegate::none, true, 200, {"cut at its end"}},
        {"wrapped, its last line cut", Qt::ElideMiddle, true, Delegate::none, true, 200, {"wraps"}},
        {"folders elided, no tooltip",
         Qt::ElideRight,
         false,
         Delegate::folders,
         false,
         200,
         {"not its tooltip"}},
        {"middle by the column's delegate, into the name",
         Qt::ElideRight,
         false,
         Delegate::middle,
         true,
         200,
         {"\"Tool Number 7.app\" is cut at its start"}},
        {"middle by the view, into the name",
         Qt::ElideMiddle,
         false,
         Delegate::none,
         true,
         200,
         {"\"Tool Number 7.app\" is cut at its start"}},
        {"the folders elided, the name whole", Qt::ElideRight, false, Delegate::folders, true, 200, {}},
        {"room for the whole path", Qt::ElideRight, true, Delegate::none, false, 700, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget window;
        window.resize(c.width + 60, 120);
        QStandardItemModel model(1, 1);
        model.setHorizontalHeaderLabels({"Full Path"});
        auto* item = new QStandardItem(path);
        if (c.tooltip) item->setToolTip(path);
        model.setItem(0, 0, item);
        auto* table = new QTableView(&window);
        table->setModel(&model);
        table->setGeometry(0, 0, c.width + 60, 120);
        table->setTextElideMode(c.elision);
        table->setWordWrap(c.wrap);
        table->verticalHeader()->hide();
        table->horizontalHeader()->resizeSection(0, c.width);
        MiddleElision middle;
        FolderElision folders;
        if (c.delegate == Delegate::middle) table->setItemDelegateForColumn(0, &middle);
        if (c.delegate == Delegate::folders) table->setItemDelegateForColumn(0, &folders);
        window.show();
        ASSERT_TRUE(test::runEventsUntil([&] { return window.isVisible(); }));
        const auto problems = checkFixture(window, "screenshot-check-path-cell", {"Full Path"}).problems;
        ASSERT_THAT(problems, SizeIs(c.faults.empty() ? 0 : 1));
        for (const char* fault : c.faults) EXPECT_THAT(problems[0], HasSubstr(fault));
    }
}

// The live audit's detail title broke "Tool Number 3" after "Tool", and the
// request-access title a long name inside a word; the check passed both. A
// path on several lines breaks only after a "/", in a label and in a
// wrapping label alike; a sentence that starts with a path is no path alone.
TEST(ScreenshotCheck, APathsNameBrokenOverTwoLinesIsAProblem) {
    test::testApplication();
    const QString path =
        "/Users/ann/Library/Application Support/Tool Number 3.app/Contents/MacOS/Tool Number 3";
    const QString nonBreaking = QString(path).replace(' ', QChar(QChar::Nbsp));
    const struct {
        const char* name;
        QString text;
        bool wrapping;  // a WrappingLabel, else a word-wrapped QLabel
        int width;
        const char* fault;  // none when empty
    } cases[] = {
        // A name wider than the line: it has to break at one of its blanks.
        {"label, broken at a blank", "/Applications/Tool Number Three Four Five Six Seven Eight", false, 200,
         "breaks the name \"Tool Number Three"},
        {"wrapping label, broken inside a word", "/Applications/Helpers/" + QString(60, 'x'), true, 200,
         "over two lines"},
        {"label, broken only after a slash", nonBreaking, false, 420, ""},
        {"wrapping label, broken only after a slash", nonBreaking, true, 420, ""},
        {"on one line", path, false, 760, ""},
        {"a sentence after a path", path + " application requires elevated privileges. Ask for it.", false,
         300, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget window;
        window.resize(c.width + 20, 200);
        QWidget* shown = nullptr;
        if (c.wrapping) {
            shown = new WrappingLabel(c.text, &window);
        } else {
            auto* label = new QLabel(c.text, &window);
            label->setWordWrap(true);
            shown = label;
        }
        shown->setGeometry(10, 10, c.width, 180);
        window.show();
        ASSERT_TRUE(test::runEventsUntil([&] { return window.isVisible(); }));
        const auto problems =
            checkFixture(window, "screenshot-check-path-title", {AlertText::asRead(c.text).toStdString()})
                .problems;
        if (std::string(c.fault).empty()) {
            EXPECT_THAT(problems, IsEmpty());
        } else {
            ASSERT_THAT(problems, SizeIs(1));
            EXPECT_THAT(problems[0], HasSubstr(c.fault));
        }
    }
}

// The detail's badge read at under 4.5:1 and nothing said so: a label on a
// fill of its own is read against that fill, named among the texts or not.
TEST(ScreenshotCheck, ABadgesTextUnder4Point5To1IsAProblem) {
    test::testApplication();
    const struct {
        const char* name;
        const char* style;
        bool fault;
    } cases[] = {
        {"white on a light green", "background-color: #34C759; color: white;", true},
        {"grey on white", "background-color: white; color: #A0A0A0;", true},
        {"black on a light green", "background-color: #34C759; color: black;", false},
        {"white on a dark green", "background-color: #1E6B34; color: white;", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget window;
        window.resize(200, 60);
        auto* badge = new QLabel("Deny", &window);
        badge->setAlignment(Qt::AlignCenter);
        badge->setFont(WindowStyle::font(16, QFont::Bold));
        badge->setStyleSheet(QString::fromLatin1(c.style));
        badge->setGeometry(20, 15, 90, 26);
        window.show();
        ASSERT_TRUE(test::runEventsUntil([&] { return window.isVisible(); }));
        const auto problems = checkFixture(window, "screenshot-check-badge", {}).problems;
        if (c.fault) {
            ASSERT_THAT(problems, SizeIs(1));
            EXPECT_THAT(problems[0], HasSubstr("\"Deny\" reads at a contrast of"));
        } else {
            EXPECT_THAT(problems, IsEmpty());
        }
    }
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
    const auto result = checkFixture(menu, "screenshot-check-menu", {"Shown item", "Hidden item"});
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
        const auto result = checkFixture(window, "screenshot-check-icon-area", {"Shown"});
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

// Alerts wrapped sentences that fit the usual width into a 300 px column,
// leaving the last word alone, broke a quoted path at its slash and ended on
// a label with nothing after it, and every check passed. A sentence wider
// than the usual width left its last word alone too ("folder."), and that
// passed as well.
TEST(ScreenshotCheck, AnAlertsLoneWordBrokenQuoteAndDanglingLabelAreProblems) {
    test::testApplication();
    const struct {
        const char* text;
        int column;            // the text column's least width, as alerts had it
        bool asAnAlertSetsIt;  // through AlertText::shown, as the presenter does
        const char* fault;     // nullptr: none
    } cases[] = {
        {"Error occured while updating Quillmark application", 300, false,
         "leaves \"application\" alone on a line"},
        {"Error occured while updating Quillmark application", 400, false, nullptr},
        {"Quillmark cannot run outside '/Applications' folder. Please move Quillmark to '/Applications' "
         "folder",
         300, false, "breaks the quoted '/Applications' across lines"},
        {"'127.0.0.1' Bad status code received from server 500. With data: ", 400, false,
         "ends on a label with nothing after it"},
        {"A text long enough that it has to wrap at the usual width of an alert, and does so between "
         "words that each fill their line",
         400, false, nullptr},
        {"Quillmark successfully saved System Logs to user desktop folder.", 400, false,
         "leaves its last word \"folder.\" alone on a line"},
        {"Quillmark successfully saved System Logs to user desktop folder.", 400, true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        QMessageBox box;
        box.setText("Title");
        const QString text = QString::fromUtf8(c.text);
        box.setInformativeText(c.asAnAlertSetsIt ? AlertText::shown(text, box.font()) : text);
        auto* grid = qobject_cast<QGridLayout*>(box.layout());
        ASSERT_NE(grid, nullptr);
        int row = 0, column = 0, rowSpan = 0, columnSpan = 0;
        grid->getItemPosition(grid->indexOf(box.findChild<QLabel*>("qt_msgbox_label")), &row, &column,
                              &rowSpan, &columnSpan);
        grid->setColumnMinimumWidth(column, c.column);
        box.show();
        ASSERT_TRUE(test::runEventsUntil([&] { return box.isVisible(); }));
        const auto problems = checkFixture(box, "screenshot-check-alert", {"Title", "OK"}).problems;
        if (c.fault) {
            EXPECT_THAT(problems, ::testing::Contains(HasSubstr(c.fault)));
        } else {
            EXPECT_THAT(problems, IsEmpty());
        }
    }
}

TEST(ScreenshotCheck, ContrastIsMeasuredAsTheGuidelinesDefineItAndAsRendered) {
    test::testApplication();
    const struct {
        QColor drawn, background;
        double ratio;
    } cases[] = {
        {Qt::black, Qt::white, 21.0},
        {QColor(20, 20, 20), QColor(40, 40, 40), 1.25},
        {QColor(235, 235, 235), QColor(30, 30, 30), 13.98},
        {Qt::white, QColor(128, 128, 128), 3.95},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.drawn.name().toStdString() + " on " + c.background.name().toStdString());
        EXPECT_NEAR(test::contrastRatio(c.drawn, c.background), c.ratio, 0.05);
        EXPECT_NEAR(test::contrastRatio(c.background, c.drawn), c.ratio, 0.05);
        QWidget window;
        window.resize(200, 60);
        QPalette palette = window.palette();
        palette.setColor(QPalette::Window, c.background);
        palette.setColor(QPalette::WindowText, c.drawn);
        window.setPalette(palette);
        window.setAutoFillBackground(true);
        auto* label = new QLabel("Readable?", &window);
        label->setGeometry(10, 10, 180, 40);
        window.show();
        ASSERT_TRUE(test::runEventsUntil([&] { return window.isVisible(); }));
        const QImage image = window.grab().toImage();
        EXPECT_NEAR(test::renderedContrast(image, label->geometry()), c.ratio, 0.05)
            << "the strokes' cores are drawn in the text's colour";
    }
}

TEST(ScreenshotCheck, DrawnMarginsAreTheEmptyRowsAndColumnsAtEachEdge) {
    test::testApplication();
    const struct {
        QRect drawn;
        QSize window;
        QMargins margins;
    } cases[] = {
        {QRect(16, 16, 50, 20), QSize(82, 52), QMargins(16, 16, 16, 16)},
        {QRect(18, 21, 50, 20), QSize(84, 63), QMargins(18, 21, 16, 22)},
        {QRect(10, 0, 20, 30), QSize(30, 30), QMargins(10, 0, 0, 0)},
    };
    for (const auto& c : cases) {
        QWidget window;
        window.resize(c.window);
        window.setAutoFillBackground(true);
        auto* block = new QWidget(&window);
        block->setGeometry(c.drawn);
        QPalette palette = block->palette();
        palette.setColor(QPalette::Window, Qt::darkBlue);
        block->setPalette(palette);
        block->setAutoFillBackground(true);
        window.show();
        ASSERT_TRUE(test::runEventsUntil([&] { return window.isVisible(); }));
        EXPECT_EQ(test::drawnMargins(window.grab().toImage()), c.margins)
            << c.drawn.x() << "," << c.drawn.y();
    }
}

}  // namespace
}  // namespace qm
