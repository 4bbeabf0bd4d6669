/*
 * Drives the window offscreen by clicks and model calls, with a recording delegate that holds each
 * load until the test answers it. A test shows the window, answers the pending load with records
 * and then checks the widgets, the model and the requests recorded by the delegate. settleWidgets
 * has to run between an action and its checks, because the table and the toolbar follow the model
 * through deferred updates.
 */
#include "app/widgets/BlockedItemsWindow.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QHeaderView>
#include <QTest>

#include <memory>
#include <string>
#include <vector>

#include "app/testing/AppTestRecords.h"
#include "app/testing/OffscreenWidgets.h"
#include "app/testing/RecordingAppDelegates.h"

namespace qm::app {
namespace {

using test::blockedItemRecord;

// Counts minutes from the start of the month: 61 gives 01:01:00 on day 1, and 1440 gives 00:00:00
// on day 2. Zero padding makes text order the same as time order. The day isn't wrapped, so minute
// must stay below 41760, the length of a 29-day February.
std::string blockedWindowStamp(int minute) {
    char text[32];
    std::snprintf(text, sizeof text, "2024-02-%02d %02d:%02d:00", 1 + minute / 1440, minute / 60 % 24,
                  minute % 60);
    return text;
}

class BlockedItemsWindowTest : public ::testing::Test {
  protected:
    BlockedItemsWindowTest() {
        // Must come first, as Qt needs an application object before any widget is made.
        test::offscreenApplication();
        window = std::make_unique<BlockedItemsWindow>();
        window->model().setDelegate(delegate);
    }

    // Shows the window as the menu does and answers its load.
    void showWith(std::vector<NotificationFileInfo> records) {
        window->showWindow();
        test::settleWidgets();
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_FALSE(delegate->pendingLoads.empty());
        delegate->answerNextLoad(std::move(records));
        test::settleWidgets();
    }

    // 300 rows, one minute apart, kinds in turn; every fifth may be requested.
    static std::vector<NotificationFileInfo> mixedRecords() {
        // Kind and action repeat at different steps, 3 and 5, so requestable rows occur among all
        // three kinds: record 5 is a requestable write, record 6 a plain execute.
        const QMEventActionType kinds[] = {QMEventActionType::execute, QMEventActionType::read,
                                           QMEventActionType::write};
        std::vector<NotificationFileInfo> records;
        // At 100 rows a page this makes three full pages, and each kind has 100 records, so
        // filtering by one kind fills one page exactly.
        for (int i = 0; i < 300; ++i) {
            records.push_back(
                blockedItemRecord(blockedWindowStamp(i), kinds[i % 3],
                                  i % 5 == 0 ? QMPolicyActionId::denyWithRequest : QMPolicyActionId::deny,
                                  "/item/" + std::to_string(i)));
        }
        return records;
    }

    // Reads the text as the table shows it, after any formatting. A row out of range gives an
    // empty string rather than a failure.
    QString cell(int row, int column) const {
        return window->tableModel()->index(row, column).data().toString();
    }

    // Declared before window, so it is destroyed after it.
    std::shared_ptr<test::RecordingBlockedItemsDelegate> delegate =
        std::make_shared<test::RecordingBlockedItemsDelegate>();
    std::unique_ptr<BlockedItemsWindow> window;
};

TEST_F(BlockedItemsWindowTest, TitlesColumnsAndWidths) {
    EXPECT_EQ(window->windowTitle(), "Quillmark");
    EXPECT_EQ(window->subtitle()->text(), "Blocked Items");
    EXPECT_EQ(window->centralWidget()->minimumSize(), QSize(1200, 400));
    const char* titles[] = {"",         "Date/Time",   "Full Path", "Process Name",
                            "Username", "Action Type", "Action",    "Policy Name"};
    const int minimumWidths[] = {100, 140, 180, 160, 70, 60, 40, 140};
    auto* header = window->table()->horizontalHeader();
    for (int column = 0; column < 8; ++column) {
        EXPECT_EQ(window->tableModel()->headerData(column, Qt::Horizontal, Qt::DisplayRole).toString(),
                  titles[column]);
        // Only a lower bound, since columns that may grow depend on the font and the last one
        // stretches. The two fixed columns are checked exactly below.
        EXPECT_GE(header->sectionSize(column), minimumWidths[column]) << column;
    }
    EXPECT_EQ(header->sectionSize(0), 100);
    EXPECT_EQ(header->sectionSize(1), 140);
    EXPECT_EQ(header->sectionResizeMode(0), QHeaderView::Fixed);
    EXPECT_EQ(header->sectionResizeMode(1), QHeaderView::Fixed);
    QStringList choices;
    for (int i = 0; i < window->actionTypePicker()->count(); ++i)
        choices << window->actionTypePicker()->itemText(i);
    EXPECT_EQ(choices, QStringList({"All", "Execute", "Elevate", "Read", "Write"}));
    // Header clicks must go through headerClicked to the model, not to the view's own sorting.
    EXPECT_FALSE(window->table()->isSortingEnabled());
}

TEST_F(BlockedItemsWindowTest, ViewOnlyOnRequestableRowsAndItAsksTheDelegateWithThatRecord) {
    showWith(mixedRecords());
    ASSERT_EQ(window->tableModel()->rowCount(), 100);
    int buttons = 0;
    for (int row = 0; row < 100; ++row) {
        const auto& shown = window->model().displayedItems().value()[static_cast<std::size_t>(row)];
        const bool requestable = shown.info.actionId() == QMPolicyActionId::denyWithRequest;
        EXPECT_EQ(window->viewButton(row) != nullptr, requestable) << row;
        buttons += requestable;
    }
    // Every fifth record is requestable, and any 100 records in a row hold 20 of those, so the
    // count doesn't depend on the direction of the order.
    EXPECT_EQ(buttons, 20);
    int requestableRow = -1;
    // Row 0 is skipped, so that a button that sent the first record whatever its row would fail
    // the comparison below.
    for (int r = 1; r < 100 && requestableRow < 0; ++r) {
        if (window->viewButton(r)) requestableRow = r;
    }
    ASSERT_GE(requestableRow, 0);
    QTest::mouseClick(window->viewButton(requestableRow), Qt::LeftButton);
    ASSERT_EQ(delegate->accessRequests.size(), 1u);
    EXPECT_EQ(delegate->accessRequests[0],
              window->model().displayedItems().value()[static_cast<std::size_t>(requestableRow)].info);

    // The delegate is looked up at the click: gone, nothing is asked.
    window->model().setDelegate({});
    QTest::mouseClick(window->viewButton(requestableRow), Qt::LeftButton);
    EXPECT_EQ(delegate->accessRequests.size(), 1u);
}

TEST_F(BlockedItemsWindowTest, OneClickOnDateTimeShowsTheOldestFirstOnPageOne) {
    showWith(mixedRecords());
    QTest::mouseClick(window->forwardButton(), Qt::LeftButton);
    test::settleWidgets();
    // Starting from the second page is what lets the later check for page 0 show that sorting goes
    // back to the start.
    ASSERT_EQ(window->model().currentPageIndex(), 1);
    EXPECT_TRUE(window->backButton()->isEnabled());

    auto* header = window->table()->horizontalHeader();
    // A header gets its mouse events through its viewport. Ten pixels in lies well inside the
    // 140-wide Date/Time section.
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                      QPoint(header->sectionViewportPosition(1) + 10, header->height() / 2));
    test::settleWidgets();
    EXPECT_EQ(window->model().currentPageIndex(), 0);
    // Minute 0 is the oldest record, and it can be in front only if the whole list was sorted and
    // not just the page shown.
    EXPECT_EQ(window->model().displayedItems().value().front().info.dateTime(), blockedWindowStamp(0));
    EXPECT_FALSE(window->backButton()->isEnabled());
    EXPECT_EQ(header->sortIndicatorSection(), 1);
    EXPECT_EQ(header->sortIndicatorOrder(), Qt::AscendingOrder);
}

TEST_F(BlockedItemsWindowTest, ChoosingReadOnPageThreeShowsPageOneOfTheReadRows) {
    showWith(mixedRecords());
    window->model().pageForward();
    window->model().pageForward();
    test::settleWidgets();
    ASSERT_EQ(window->model().currentPageIndex(), 2);
    window->actionTypePicker()->setCurrentIndex(3);
    // setCurrentIndex doesn't emit activated, the signal the window listens to, so it is emitted
    // here by hand.
    emit window->actionTypePicker()->activated(3);
    test::settleWidgets();
    EXPECT_EQ(window->model().currentPageIndex(), 0);
    // Records 1, 4, 7 and so on up to 298 are reads, 100 in all, which is one full page.
    EXPECT_EQ(window->tableModel()->rowCount(), 100);
    EXPECT_EQ(cell(0, 5), "read");
}

TEST_F(BlockedItemsWindowTest, ClosingAndShowingAgainPutsTheSheetOverAnEmptyTableWithFilterAndOrderKept) {
    showWith(mixedRecords());
    // The filter and order are set before closing, so the checks after the second showing tell
    // whether they were kept.
    window->model().setFilterByActionType(QMEventActionType::write);
    window->model().setSortComparator({{BlockedItemSortKey::fullPath, SortOrder::forward}});
    test::settleWidgets();

    window->close();
    test::settleWidgets();
    EXPECT_TRUE(window->isHidden());
    window->showWindow();
    test::settleWidgets();
    EXPECT_TRUE(window->loadingSheet()->isVisible());
    // The new load is still unanswered, so no rows here means that closing emptied the old ones.
    EXPECT_EQ(window->tableModel()->rowCount(), 0);
    EXPECT_FALSE(window->reloadButton()->isEnabled());
    EXPECT_FALSE(window->actionTypePicker()->isEnabled());
    EXPECT_EQ(window->actionTypePicker()->currentText(), "Write");

    delegate->answerNextLoad(mixedRecords());
    test::settleWidgets();
    EXPECT_FALSE(window->loadingSheet()->isVisible());
    EXPECT_TRUE(window->reloadButton()->isEnabled());
    // Without the filter the first path would be /item/0, an execute, so "write" shows that the
    // kept filter was applied to the new records.
    EXPECT_EQ(cell(0, 5), "write");
    EXPECT_EQ(window->model().sortComparator().front().key, BlockedItemSortKey::fullPath);
}

TEST_F(BlockedItemsWindowTest, CancelLeavesTheSheetAndAnAnswerLaterFillsTheTable) {
    window->showWindow();
    test::settleWidgets();
    ASSERT_TRUE(window->loadingSheet()->isVisible());
    EXPECT_EQ(window->loadingSheet()->cancelButton()->width(), 80);
    QTest::mouseClick(window->loadingSheet()->cancelButton(), Qt::LeftButton);
    test::settleWidgets();
    EXPECT_FALSE(window->loadingSheet()->isVisible());
    // Cancelling left the load pending in the delegate, so it can still be answered. The time
    // can't be parsed, to show what the cell does with such a text.
    delegate->answerNextLoad(std::vector<NotificationFileInfo>{blockedItemRecord("not a time")});
    test::settleWidgets();
    ASSERT_EQ(window->tableModel()->rowCount(), 1);
    EXPECT_EQ(cell(0, 1), "not a time");  // shown unchanged
    // Makes the path cell current, so that the copy takes its text; the expected path is the one
    // blockedItemRecord fills in by default.
    window->table()->setCurrentIndex(window->tableModel()->index(0, 2));
    window->table()->setFocus();
    QTest::keySequence(window->table(), QKeySequence::Copy);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "/Applications/Tool.app");
    // A single row fits on one page, so there is nowhere to page to.
    EXPECT_FALSE(window->forwardButton()->isEnabled());
    EXPECT_FALSE(window->backButton()->isEnabled());
}

}  // namespace
}  // namespace qm::app
