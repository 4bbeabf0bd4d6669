#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QHeaderView>
#include <QMessageBox>
#include <QTest>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/testing/AppTestRecords.h"
#include "app/testing/OffscreenWidgets.h"
#include "app/testing/RecordingAppDelegates.h"
#include "app/widgets/BlockedItemsWindow.h"
#include "app/widgets/ColumnWidths.h"
#include "app/widgets/RealtimeUnifiedAuditWindow.h"
#include "platform/ui/AlertText.h"
#include "platform/ui/testing/ScreenshotCheck.h"
#include "shared/ui/QtAlertPresenter.h"
#include "shared/ui/testing/RecordingAlertPresenter.h"

namespace qm::app {
namespace {

using ::testing::IsEmpty;

// Deep enough that a path cell and the detail pane's path line have to cope
// with far more text than fits their width.
std::string screenshotLongPath(int i) {
    return "/Users/ann/Library/Application Support/Example Vendor/Very Long Product Folder Name/"
           "Nested/Deeper/Still Deeper/Tool Number " +
           std::to_string(i) + ".app/Contents/MacOS/Tool Number " + std::to_string(i);
}

std::string screenshotStamp(int i) {
    char text[32];
    std::snprintf(text, sizeof text, "2024-02-01 %02d:%02d:00", i / 60 % 24, i % 60);
    return text;
}

// Forty decisions with long paths; the newest rows, in view while the table
// follows them, carry the widest texts of the closed sets (action type,
// outcome, byte count).
std::vector<RealtimeUnifiedAuditEventInfo> screenshotAuditEvents() {
    std::vector<RealtimeUnifiedAuditEventInfo> events;
    for (int i = 0; i < 40; ++i) {
        events.push_back(
            test::auditEventRecord(screenshotStamp(i), screenshotLongPath(i), QMPolicyActionId::deny,
                                   i % 2 ? QMPolicyActionId::permit : QMPolicyActionId::deny, 1500 * i));
    }
    events[39].eventType = QMEventActionType::configuration;
    events[39].actionId = QMPolicyActionId::installMode;
    events[39].effectiveAction = QMPolicyActionId::missingCoreFiles;
    events[39].size = 999'900'000'000;
    events[38].actionId = QMPolicyActionId::pinFolded;
    events[38].effectiveAction = QMPolicyActionId::pinFolded;
    events[38].size = 999;
    return events;
}

// A page of 100 long-path rows with requestable ones among them, or as many
// as `count` gives.
std::vector<NotificationFileInfo> screenshotBlockedRecords(int count) {
    std::vector<NotificationFileInfo> records;
    for (int i = 0; i < count; ++i) {
        records.push_back(test::blockedItemRecord(
            screenshotStamp(i), i % 2 ? QMEventActionType::read : QMEventActionType::execute,
            i % 3 == 0 ? QMPolicyActionId::denyWithRequest : QMPolicyActionId::deny, screenshotLongPath(i)));
    }
    return records;
}

QPalette screenshotDarkPalette(QPalette palette) {
    const QColor window(30, 30, 30), base(40, 40, 40), text(235, 235, 235);
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        palette.setColor(group, QPalette::Window, window);
        palette.setColor(group, QPalette::Base, base);
        palette.setColor(group, QPalette::AlternateBase, window);
        palette.setColor(group, QPalette::Button, window);
        for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
            palette.setColor(group, role, text);
    }
    return palette;
}

// The blocked-items window as a user sees it with a full first page of
// long-path rows, some of which offer "View".
TEST(AppWindowScreenshotTest, BlockedItemsScreenshotWithLongPathRows) {
    test::offscreenApplication();
    auto delegate = std::make_shared<test::RecordingBlockedItemsDelegate>();
    BlockedItemsWindow window;
    window.model().setDelegate(delegate);
    window.showWindow();
    test::settleWidgets();
    ASSERT_FALSE(delegate->pendingLoads.empty());
    std::vector<NotificationFileInfo> records = screenshotBlockedRecords(150);
    records[0] = test::blockedItemRecord(screenshotStamp(0), QMEventActionType::configuration,
                                         QMPolicyActionId::missingCoreFiles, screenshotLongPath(0));
    delegate->answerNextLoad(std::move(records));
    test::settleWidgets();
    ASSERT_GT(window.tableModel()->rowCount(), 0);
    int withView = 0;
    while (withView < window.tableModel()->rowCount() && window.viewButton(withView) == nullptr) ++withView;
    ASSERT_LT(withView, window.tableModel()->rowCount());
    // The oldest row, with the widest texts, is the last of page 2.
    EXPECT_THAT(
        qm::test::checkScreenshot(window, "blocked-items-long-paths", {"Blocked Items", "View", "Denied"})
            .problems,
        IsEmpty());

    QTest::mouseClick(window.forwardButton(), Qt::LeftButton);
    test::settleWidgets();
    ASSERT_EQ(window.tableModel()->rowCount(), 50);
    EXPECT_FALSE(window.forwardButton()->isEnabled());
    EXPECT_TRUE(window.backButton()->isEnabled());
    window.table()->scrollToBottom();
    test::settleWidgets();
    EXPECT_THAT(qm::test::checkScreenshot(
                    window, "blocked-items-page-2",
                    {"Blocked Items", "View", "2024-02-01 00:00:00", "configuration", "Unsupported"})
                    .problems,
                IsEmpty());
}

// Under the loading sheet, and then with an empty list: no rows, both paging
// buttons disabled, no sheet.
TEST(AppWindowScreenshotTest, BlockedItemsScreenshotsLoadingAndEmpty) {
    test::offscreenApplication();
    auto delegate = std::make_shared<test::RecordingBlockedItemsDelegate>();
    BlockedItemsWindow window;
    window.model().setDelegate(delegate);
    window.showWindow();
    test::settleWidgets();
    ASSERT_TRUE(window.loadingSheet()->isVisible());
    EXPECT_THAT(qm::test::checkScreenshot(*window.loadingSheet(), "blocked-items-loading-sheet",
                                          {"Loading Blocked List...", "Cancel"})
                    .problems,
                IsEmpty());
    EXPECT_THAT(qm::test::checkScreenshot(window, "blocked-items-loading", {"Blocked Items", "Action Type:"})
                    .problems,
                IsEmpty());

    delegate->answerNextLoad(std::vector<NotificationFileInfo>{});
    test::settleWidgets();
    EXPECT_FALSE(window.loadingSheet()->isVisible());
    EXPECT_EQ(window.tableModel()->rowCount(), 0);
    EXPECT_FALSE(window.backButton()->isEnabled());
    EXPECT_FALSE(window.forwardButton()->isEnabled());
    EXPECT_THAT(
        qm::test::checkScreenshot(window, "blocked-items-empty", {"Blocked Items", "Action Type:"}).problems,
        IsEmpty());
}

// The live audit with rows and one selected, its detail pane showing a path
// far longer than the pane is wide.
TEST(AppWindowScreenshotTest, RealtimeAuditScreenshotWithRowsAndTheDetailView) {
    test::offscreenApplication();
    auto alerts = std::make_shared<test::RecordingAlertPresenter>();
    AlertDialogs::Scoped scopedAlerts{alerts};
    auto delegate = std::make_shared<test::RecordingRealtimeAuditDelegate>();
    RealtimeUnifiedAuditWindow window(std::make_shared<ManualClock>());
    window.model().setDelegate(delegate);
    window.resize(1400, 860);
    window.show();
    test::settleWidgets();
    window.addEvents(screenshotAuditEvents());
    test::settleWidgets();
    // The widest texts of the closed sets, in the newest rows, whole.
    EXPECT_THAT(qm::test::checkScreenshot(window, "realtime-audit-rows",
                                          {window.subtitle()->text().toStdString(), "configuration",
                                           "Unsupported", "Pinfolded", "999.9 GB", "999 bytes"})
                    .problems,
                IsEmpty());

    // Sorted by the column whose title is the widest: the arrow gets its
    // room beside it.
    auto* header = window.table()->horizontalHeader();
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                      QPoint(header->sectionViewportPosition(10) + header->sectionSize(10) / 2, 5));
    test::settleWidgets();
    ASSERT_EQ(header->sortIndicatorSection(), 10);
    EXPECT_THAT(qm::test::checkScreenshot(window, "realtime-audit-sorted-by-created-by", {}).problems,
                IsEmpty());
    window.model().setSortComparator({{RealtimeAuditSortKey::dateTime, SortOrder::forward}});
    test::settleWidgets();

    window.table()->selectRow(3);
    test::settleWidgets();
    auto* detail = window.detail();
    ASSERT_EQ(AlertText::asRead(detail->pathLabel()->text()).toStdString(), screenshotLongPath(3));
    std::vector<std::string> texts{screenshotLongPath(3), detail->processLabel()->text().toStdString(),
                                   detail->dateTimeLabel()->text().toStdString(),
                                   detail->badge()->text().toStdString()};
    for (auto* line : detail->lines())
        if (line && line->isVisible()) texts.push_back(line->text().toStdString());
    const auto light = qm::test::checkScreenshot(window, "realtime-audit-detail", texts);
    EXPECT_THAT(light.problems, IsEmpty());
    // White under the lines too, not only around them.
    const QPoint underLines = detail->lines()[0]->mapTo(&window, QPoint(0, 0)) + QPoint(400, 60);
    EXPECT_EQ(QImage(QString::fromStdString(light.png.string())).pixel(underLines), qRgb(255, 255, 255));

    // The same pane in a dark appearance: no background of its own, light
    // text on the window's dark colour.
    window.setPalette(screenshotDarkPalette(window.palette()));
    test::settleWidgets();
    ASSERT_FALSE(detail->hasOwnBackground());
    const auto dark = qm::test::checkScreenshot(window, "realtime-audit-detail-dark", texts);
    EXPECT_THAT(dark.problems, IsEmpty());
    const QImage png(QString::fromStdString(dark.png.string()));
    const QPoint inPane = detail->mapTo(&window, QPoint(detail->width() - 5, detail->height() / 2));
    EXPECT_LT(QColor(png.pixel(inPane)).lightness(), 128) << "the pane is dark in the rendering";

    // The toolbar in both appearances: the search field's placeholder read
    // at 4.5:1 at least, the icons of Start, Now and Clear seen at 3:1. In
    // the dark one the placeholder was near black on the field and the icons
    // black on the toolbar.
    const struct {
        const char* appearance;
        QImage shot;
    } appearances[] = {{"light", QImage(QString::fromStdString(light.png.string()))}, {"dark", png}};
    for (const auto& [appearance, shot] : appearances) {
        SCOPED_TRACE(appearance);
        QLineEdit* search = window.searchField();
        ASSERT_TRUE(search->text().isEmpty());
        const QRect field(search->mapTo(&window, QPoint(0, 0)), search->size());
        EXPECT_GE(qm::test::renderedContrast(shot, field.adjusted(3, 3, -3, -3)), 4.5) << "the placeholder";
        for (QWidget* button :
             std::initializer_list<QWidget*>{window.startStopButton()->button(), window.nowButton()->button(),
                                             window.clearButton()->button()}) {
            const QRect icon(button->mapTo(&window, QPoint(0, 0)), button->size());
            EXPECT_GE(qm::test::renderedContrast(shot, icon), 3.0) << button->toolTip().toStdString();
        }
        for (QLabel* caption : {window.startStopButton()->caption(), window.nowButton()->caption(),
                                window.clearButton()->caption()}) {
            const QRect text(caption->mapTo(&window, QPoint(0, 0)), caption->size());
            EXPECT_GE(qm::test::renderedContrast(shot, text), 4.5) << caption->text().toStdString();
        }
    }
}

// A user dragging every column as narrow as it goes still sees each title
// and each text of a closed set whole, the sorted column's beside its arrow.
TEST(AppWindowScreenshotTest, ColumnsDraggedNarrowStopWhereTheirTextsStillShowWhole) {
    test::offscreenApplication();
    auto alerts = std::make_shared<test::RecordingAlertPresenter>();
    AlertDialogs::Scoped scopedAlerts{alerts};
    RealtimeUnifiedAuditWindow audit(std::make_shared<ManualClock>());
    audit.resize(1400, 860);
    audit.show();
    audit.addEvents(screenshotAuditEvents());
    test::settleWidgets();
    auto blockedDelegate = std::make_shared<test::RecordingBlockedItemsDelegate>();
    BlockedItemsWindow blocked;
    blocked.model().setDelegate(blockedDelegate);
    blocked.showWindow();
    test::settleWidgets();
    auto records = screenshotBlockedRecords(3);
    records[2] = test::blockedItemRecord(screenshotStamp(2), QMEventActionType::configuration,
                                         QMPolicyActionId::missingCoreFiles, screenshotLongPath(2));
    blockedDelegate->answerNextLoad(std::move(records));
    test::settleWidgets();

    struct Case {
        const char* name;
        QWidget* window;
        QTableView* table;
        int sortedColumn;
        std::vector<std::string> texts;
    };
    const Case cases[] = {
        // Sorted by size, the largest (and widest) is the newest row in view.
        {"realtime-audit-narrow-columns",
         &audit,
         audit.table(),
         11,
         {"configuration", "Unsupported", "999.9 GB"}},
        {"blocked-items-narrow-columns", &blocked, blocked.table(), 6, {"configuration", "Unsupported"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto* header = c.table->horizontalHeader();
        QTest::mouseClick(
            header->viewport(), Qt::LeftButton, {},
            QPoint(header->sectionViewportPosition(c.sortedColumn) + header->sectionSize(c.sortedColumn) / 2,
                   5));
        test::settleWidgets();
        ASSERT_EQ(header->sortIndicatorSection(), c.sortedColumn);
        for (int column = 0; column < header->count(); ++column) header->resizeSection(column, 10);
        test::settleWidgets();
        EXPECT_THAT(qm::test::checkScreenshot(*c.window, c.name, c.texts).problems, IsEmpty());
    }
}

// The detail's badge keeps its words and its hues: green for a decision
// that took effect otherwise or a permit, red for a denial that took effect;
// its text reads at 4.5:1 at least on either fill, in the light appearance
// and the dark.
TEST(AppWindowScreenshotTest, TheDetailsBadgeReadsAtAContrastOf4Point5To1) {
    test::offscreenApplication();
    auto alerts = std::make_shared<test::RecordingAlertPresenter>();
    AlertDialogs::Scoped scopedAlerts{alerts};
    RealtimeUnifiedAuditWindow window(std::make_shared<ManualClock>());
    window.resize(1400, 860);
    window.show();
    test::settleWidgets();
    window.addEvents({test::auditEventRecord(screenshotStamp(0), "/Applications/Tool.app",
                                             QMPolicyActionId::deny, QMPolicyActionId::permit, 1500),
                      test::auditEventRecord(screenshotStamp(1), "/Applications/Tool.app",
                                             QMPolicyActionId::deny, QMPolicyActionId::deny, 1500),
                      test::auditEventRecord(screenshotStamp(2), "/Applications/Tool.app",
                                             QMPolicyActionId::permit, QMPolicyActionId::permit, 1500)});
    test::settleWidgets();
    const QPalette light = window.palette();
    const struct {
        int row;
        const char* text;
        bool green;
    } outcomes[] = {{0, "Deny", true}, {1, "Deny", false}, {2, "Permit", true}};
    for (const bool dark : {false, true}) {
        window.setPalette(dark ? screenshotDarkPalette(light) : light);
        for (const auto& outcome : outcomes) {
            SCOPED_TRACE(std::string(dark ? "dark, " : "light, ") + "row " + std::to_string(outcome.row));
            window.table()->selectRow(outcome.row);
            test::settleWidgets();
            EventInfoActionIdText* badge = window.detail()->badge();
            EXPECT_EQ(badge->text(), outcome.text);
            ASSERT_TRUE(badge->fill());
            // The hue family: a green's hue lies between yellow and cyan, a
            // red's within a sixth of the circle of pure red.
            const int hue = badge->fill()->hue();
            if (outcome.green) {
                EXPECT_TRUE(hue > 60 && hue < 180) << hue;
            } else {
                EXPECT_TRUE(hue < 30 || hue > 330) << hue;
            }
            const auto result = qm::test::checkScreenshot(window, "realtime-audit-badge", {outcome.text},
                                                          qm::test::screenshotCheckFixtureFolder());
            EXPECT_THAT(result.problems, IsEmpty());
            const QImage png(QString::fromStdString(result.png.string()));
            const double contrast =
                qm::test::renderedContrast(png, QRect(badge->mapTo(&window, QPoint(0, 0)), badge->size()));
            EXPECT_GE(contrast, 4.5);
        }
    }
}

// A path column elided into the file's name ("…l Number 149") while the
// last column, "Policy Name", had twice the room. A name wider than the path
// column's least width widens it as its row arrives, the last column giving
// up the room; a drag narrower stops where the name still shows whole.
TEST(AppWindowScreenshotTest, APathColumnTakesTheWidthItsLongestNameNeeds) {
    test::offscreenApplication();
    auto alerts = std::make_shared<test::RecordingAlertPresenter>();
    AlertDialogs::Scoped scopedAlerts{alerts};
    const std::string longName =
        "/Users/ann/Applications/Tool Number 7 With A Name Longer Than Its Column.app";

    RealtimeUnifiedAuditWindow audit(std::make_shared<ManualClock>());
    audit.resize(1400, 860);
    audit.show();
    test::settleWidgets();
    auto blockedDelegate = std::make_shared<test::RecordingBlockedItemsDelegate>();
    BlockedItemsWindow blocked;
    blocked.model().setDelegate(blockedDelegate);
    blocked.showWindow();
    test::settleWidgets();

    struct Case {
        const char* name;
        QWidget* window;
        QTableView* table;
        int pathColumn;
        bool lastHasSpareRoom;  // else its columns already fill more than the view
        std::function<void()> addRows;
    };
    const Case cases[] = {
        {"realtime-audit-long-name", &audit, audit.table(), 1, false,
         [&] {
             auto events = screenshotAuditEvents();
             events.back().fullPath = longName;
             audit.addEvents(events);
         }},
        {"blocked-items-long-name", &blocked, blocked.table(), 2, true,
         [&] {
             auto records = screenshotBlockedRecords(3);
             records[0] = test::blockedItemRecord(screenshotStamp(0), QMEventActionType::execute,
                                                  QMPolicyActionId::deny, longName);
             blockedDelegate->answerNextLoad(std::move(records));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QHeaderView* header = c.table->horizontalHeader();
        const int last = header->count() - 1;
        const int pathBefore = header->sectionSize(c.pathColumn);
        const int lastBefore = header->sectionSize(last);
        c.addRows();
        test::settleWidgets();
        const int margins =
            2 * (c.table->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, c.table) + 1);
        const qreal nameWidth = QFontMetricsF(c.table->font())
                                    .horizontalAdvance(QString::fromUtf8(
                                        "\u2026/Tool Number 7 With A Name Longer Than Its Column.app"));
        EXPECT_GT(header->sectionSize(c.pathColumn), pathBefore);
        EXPECT_GE(header->sectionSize(c.pathColumn), nameWidth + margins);
        if (c.lastHasSpareRoom) {
            EXPECT_LT(header->sectionSize(last), lastBefore) << "the last column gave up the room";
        }
        EXPECT_THAT(qm::test::checkScreenshot(*c.window, c.name, {}).problems, IsEmpty());

        header->resizeSection(c.pathColumn, 10);
        test::settleWidgets();
        EXPECT_GE(header->sectionSize(c.pathColumn), nameWidth + margins) << "a drag stops at the name";
        EXPECT_THAT(qm::test::checkScreenshot(*c.window, c.name, {}).problems, IsEmpty());
    }
}

// How far a section's title is drawn from the section's left and right
// lines, in the header's rendering: the dark core of its strokes, between the
// lines (a sort arrow right of it is its right end).
std::pair<int, int> drawnTitlePadding(QHeaderView& header, int section) {
    const QImage drawn = header.viewport()->grab().toImage();
    const int left = header.sectionViewportPosition(section);
    const int right = left + header.sectionSize(section) - 1;
    int first = -1, last = -1;
    for (int x = left + 2; x <= right - 2; ++x)
        for (int y = 2; y < drawn.height() - 2; ++y)
            if (QColor(drawn.pixel(x, y)).lightness() < 110) {
                if (first < 0) first = x;
                last = x;
                break;
            }
    if (first < 0) return {-1, -1};
    return {first - left, right - last};
}

// The live audit's "Effective Action" and "Application Name" titles sat 2 to
// 3 px from their column lines, wider than any text of their cells. Every
// title keeps its padding, at the columns' least widths too.
TEST(AppWindowScreenshotTest, ColumnTitlesKeepTheirPaddingFromTheColumnLines) {
    test::offscreenApplication();
    auto alerts = std::make_shared<test::RecordingAlertPresenter>();
    AlertDialogs::Scoped scopedAlerts{alerts};
    RealtimeUnifiedAuditWindow audit(std::make_shared<ManualClock>());
    audit.resize(1400, 860);
    audit.show();
    audit.addEvents(screenshotAuditEvents());
    auto blockedDelegate = std::make_shared<test::RecordingBlockedItemsDelegate>();
    BlockedItemsWindow blocked;
    blocked.model().setDelegate(blockedDelegate);
    blocked.showWindow();
    test::settleWidgets();
    blockedDelegate->answerNextLoad(screenshotBlockedRecords(3));
    test::settleWidgets();
    const struct {
        const char* name;
        QTableView* table;
    } cases[] = {{"live audit", audit.table()}, {"blocked items", blocked.table()}};
    for (const auto& c : cases) {
        auto* header = c.table->horizontalHeader();
        for (const bool narrowest : {false, true}) {
            if (narrowest) {
                for (int column = 0; column < header->count(); ++column) header->resizeSection(column, 10);
                test::settleWidgets();
            }
            for (int section = 0; section + 1 < header->count(); ++section) {
                const QString title = header->model()->headerData(section, Qt::Horizontal).toString();
                if (title.isEmpty()) continue;
                SCOPED_TRACE(std::string(c.name) + ", " + title.toStdString() +
                             (narrowest ? ", narrowest" : ""));
                const auto [left, right] = drawnTitlePadding(*header, section);
                EXPECT_GE(left, columnTitlePadding);
                // The sort arrow sits where the style puts it.
                if (section != header->sortIndicatorSection()) {
                    EXPECT_GE(right, columnTitlePadding);
                }
            }
        }
    }
}

enum class Arrow { none, up, down };

std::string arrowName(Arrow arrow) {
    return arrow == Arrow::up ? "up" : arrow == Arrow::down ? "down" : "none";
}

// Which way the sort arrow on a section of the header points, as drawn: up
// when its rows of dark pixels widen downwards. The arrow lies right of the
// title, in the section's last pixels.
Arrow arrowOn(QHeaderView& header, int section) {
    const QImage drawn = header.viewport()->grab().toImage();
    const int right = header.sectionViewportPosition(section) + header.sectionSize(section) - 2;
    const int left = right - 18;
    std::vector<int> widths;
    for (int y = 0; y < drawn.height(); ++y) {
        int dark = 0;
        for (int x = left; x < right; ++x) dark += QColor(drawn.pixel(x, y)).lightness() < 140 ? 1 : 0;
        // A line across the section is its border, not the arrow.
        if (dark > 0 && dark < right - left) widths.push_back(dark);
    }
    if (widths.size() < 2 || widths.front() == widths.back()) return Arrow::none;
    return widths.front() < widths.back() ? Arrow::up : Arrow::down;
}

// The live audit's arrow pointed up over its empty table and turned down
// when the first rows arrived, for the same ascending order. In both tables
// the arrow shows the model's order from the first moment, as the platform's
// tables draw it: up for a forward order, down for a reverse one.
TEST(AppWindowScreenshotTest, TheSortArrowShowsTheModelsOrderFromTheFirstMoment) {
    test::offscreenApplication();
    auto audit = std::make_shared<test::RecordingRealtimeAuditDelegate>();
    RealtimeUnifiedAuditWindow window(std::make_shared<ManualClock>());
    window.model().setDelegate(audit);
    window.resize(1400, 860);
    window.show();
    test::settleWidgets();
    QHeaderView& header = *window.table()->horizontalHeader();
    ASSERT_EQ(header.sortIndicatorSection(), 0);
    EXPECT_EQ(arrowName(arrowOn(header, 0)), "up") << "ascending by date, before any row";
    window.addEvents(screenshotAuditEvents());
    test::settleWidgets();
    // The window is then the one of realtime-audit-rows, whose screenshot
    // it would repeat.
    EXPECT_EQ(arrowName(arrowOn(header, 0)), "up") << "the same order once the rows came";
    QTest::mouseClick(header.viewport(), Qt::LeftButton, {},
                      QPoint(header.sectionViewportPosition(0) + 10, header.height() / 2));
    test::settleWidgets();
    EXPECT_EQ(arrowName(arrowOn(header, 0)), "down") << "descending";
    EXPECT_THAT(qm::test::checkScreenshot(window, "realtime-audit-sorted-descending", {}).problems,
                IsEmpty());

    auto blocked = std::make_shared<test::RecordingBlockedItemsDelegate>();
    BlockedItemsWindow items;
    items.model().setDelegate(blocked);
    items.showWindow();
    test::settleWidgets();
    QHeaderView& itemsHeader = *items.table()->horizontalHeader();
    ASSERT_EQ(itemsHeader.sortIndicatorSection(), 1);
    EXPECT_EQ(arrowName(arrowOn(itemsHeader, 1)), "down") << "the newest first, while loading";
    blocked->answerNextLoad(screenshotBlockedRecords(20));
    test::settleWidgets();
    EXPECT_EQ(arrowName(arrowOn(itemsHeader, 1)), "down") << "the newest first, listed";
    QTest::mouseClick(itemsHeader.viewport(), Qt::LeftButton, {},
                      QPoint(itemsHeader.sectionViewportPosition(1) + 10, itemsHeader.height() / 2));
    test::settleWidgets();
    EXPECT_EQ(arrowName(arrowOn(itemsHeader, 1)), "up") << "the oldest first";
}

// Start/Stop and Now in both states, and the alert of a refused start.
TEST(AppWindowScreenshotTest, RealtimeAuditScreenshotsOfTheTogglesAndTheStartErrorAlert) {
    test::offscreenApplication();
    auto alerts = std::make_shared<test::RecordingAlertPresenter>();
    AlertDialogs::Scoped scopedAlerts{alerts};
    auto delegate = std::make_shared<test::RecordingRealtimeAuditDelegate>();
    RealtimeUnifiedAuditWindow window(std::make_shared<ManualClock>());
    window.model().setDelegate(delegate);
    window.resize(1400, 860);
    window.show();
    test::settleWidgets();
    const auto drawn = [](NavigationBarToggleButtonWidget* toggle) {
        return toggle->button()->grab().toImage();
    };
    const QImage startOff = drawn(window.startStopButton());
    const QImage nowOn = drawn(window.nowButton());
    EXPECT_THAT(
        qm::test::checkScreenshot(window, "realtime-audit-start-off-now-on", {"Start", "Now", "Clear"})
            .problems,
        IsEmpty());

    QTest::mouseClick(window.startStopButton()->button(), Qt::LeftButton);
    QTest::mouseClick(window.nowButton()->button(), Qt::LeftButton);
    test::settleWidgets();
    ASSERT_EQ(window.startStopButton()->caption()->text(), "Stop");
    ASSERT_EQ(window.nowButton()->shownImageName(), "arrow.up.backward.circle");
    EXPECT_THAT(qm::test::checkScreenshot(window, "realtime-audit-start-on-now-off", {"Stop", "Now", "Clear"})
                    .problems,
                IsEmpty());
    EXPECT_NE(drawn(window.startStopButton()), startOff) << "the pressed symbol is drawn";
    EXPECT_NE(drawn(window.nowButton()), nowOn) << "the released symbol is drawn";

    QTest::mouseClick(window.startStopButton()->button(), Qt::LeftButton);
    delegate->startAnswer = false;
    QTest::mouseClick(window.startStopButton()->button(), Qt::LeftButton);
    test::settleWidgets();
    ASSERT_EQ(alerts->alerts().size(), 1u);
    const auto box = QtAlertPresenter::makeMessageBox(alerts->alerts().front());
    box->show();
    test::settleWidgets();
    EXPECT_THAT(qm::test::checkScreenshot(
                    *box, "alert-realtime-audit-start-error",
                    {"Error Staring Realtime Unified Audit",
                     "Cannot communicate with Quillmark Agent. Realtime Unified Audit unavailable.", "OK"})
                    .problems,
                IsEmpty());
}

}  // namespace
}  // namespace qm::app
