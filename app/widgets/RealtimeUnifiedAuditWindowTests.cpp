/*
 * Drives the realtime audit window with clicks, keystrokes, scrolling and palette changes on an
 * offscreen application, then checks what its widgets and its model show. The fixture builds a new
 * window for each test, with a manual clock, a recording delegate that answers start and stop, and
 * a recording presenter that collects alerts. Events enter through addEvents. The table and the
 * window follow the model through deferred updates, so a test settles the widgets between an
 * action and the checks that depend on it.
 */
#include "app/widgets/RealtimeUnifiedAuditWindow.h"

#include <gtest/gtest.h>

#include <QHeaderView>
#include <QScrollBar>
#include <QTest>

#include <memory>
#include <string>
#include <vector>

#include "app/testing/AppTestRecords.h"
#include "app/testing/OffscreenWidgets.h"
#include "app/testing/RecordingAppDelegates.h"
#include "shared/ui/testing/RecordingAlertPresenter.h"

namespace qm::app {
namespace {

using test::auditEventRecord;
using Call = test::RecordingRealtimeAuditDelegate::Call;
using State = NavigationBarToggleButtonState;

// Member order matters here: members are destroyed in reverse, so the window goes before the
// delegate, the clock and the scoped alert presenter it was used with. Keep `window` declared
// after them.
class RealtimeUnifiedAuditWindowTest : public ::testing::Test {
  protected:
    // The window is made in the body and not in its member initializer, because Qt needs the
    // application object to exist before the first widget is constructed.
    RealtimeUnifiedAuditWindowTest() {
        test::offscreenApplication();
        window = std::make_unique<RealtimeUnifiedAuditWindow>(clock);
        window->model().setDelegate(delegate);
    }

    void showWindow() {
        window->resize(1400, 860);
        window->show();
        test::settleWidgets();
    }

    // The serial runs on across batches, so a second batch in one test gets new paths and sizes.
    // Serial 45, for example, gives 10:10:15, /bin/tool45 and a size of 45. Adding 10 to the
    // minutes and seconds keeps both at two digits without padding.
    void addBatch(int count) {
        std::vector<RealtimeUnifiedAuditEventInfo> events;
        for (int i = 0; i < count; ++i) {
            events.push_back(auditEventRecord(
                "2024-03-01 10:" + std::to_string(10 + serial / 60) + ":" + std::to_string(10 + serial % 40),
                "/bin/tool" + std::to_string(serial), QMPolicyActionId::deny, QMPolicyActionId::deny,
                serial));
            ++serial;
        }
        window->addEvents(std::move(events));
        test::settleWidgets();
    }

    std::shared_ptr<test::RecordingAlertPresenter> alerts = std::make_shared<test::RecordingAlertPresenter>();
    AlertDialogs::Scoped scopedAlerts{alerts};
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<test::RecordingRealtimeAuditDelegate> delegate =
        std::make_shared<test::RecordingRealtimeAuditDelegate>();
    std::unique_ptr<RealtimeUnifiedAuditWindow> window;
    int serial = 0;
};

TEST_F(RealtimeUnifiedAuditWindowTest, TitlesColumnsWidthsAndTheSplit) {
    EXPECT_EQ(window->windowTitle(), "Realtime Unified Audit");
    EXPECT_EQ(window->subtitle()->text(), "0 events captured");
    EXPECT_EQ(window->centralWidget()->minimumSize(), QSize(1400, 800));
    EXPECT_EQ(window->splitter()->orientation(), Qt::Vertical);
    EXPECT_EQ(window->table()->minimumHeight(), 220);
    EXPECT_EQ(window->detail()->minimumHeight(), 110);
    const char* titles[] = {"Date/Time",        "Details",  "Action Type",        "Policy Action",
                            "Effective Action", "Username", "Policy Name",        "Application Name",
                            "SHA256",           "Process",  "Created By Process", "Size",
                            "Certificates"};
    // Same order as the titles above. These are lower bounds, since a column may be wider than its
    // entry; only Date/Time is held to an exact, fixed width below.
    const int minimumWidths[] = {140, 180, 60, 60, 60, 70, 100, 100, 100, 100, 120, 40, 40};
    auto* header = window->table()->horizontalHeader();
    ASSERT_EQ(window->table()->tableModel()->columnCount(), 13);
    for (int column = 0; column < 13; ++column) {
        EXPECT_EQ(
            window->table()->tableModel()->headerData(column, Qt::Horizontal, Qt::DisplayRole).toString(),
            titles[column]);
        EXPECT_GE(header->sectionSize(column), minimumWidths[column]) << column;
    }
    EXPECT_EQ(header->sectionSize(0), 140);
    EXPECT_EQ(header->sectionResizeMode(0), QHeaderView::Fixed);
    EXPECT_EQ(window->table()->font().pixelSize(), 12);
    EXPECT_EQ(window->startStopButton()->caption()->text(), "Start");
    // The filled image stands for following switched on, so a new window follows the newest row
    // before anyone touches it.
    EXPECT_EQ(window->nowButton()->shownImageName(), "arrow.up.backward.circle.fill");
    EXPECT_EQ(window->clearButton()->caption()->text(), "Clear");
}

TEST_F(RealtimeUnifiedAuditWindowTest, FollowingScrollsToTheNewestRowAndScrollingAwayAndBackTurnsItOffAndOn) {
    showWindow();
    // Asked only once the window is shown at its test size, because the count depends on the
    // table's height. Sizing the batch from it, not from a fixed number, makes three screenfuls
    // whatever the row height, so the scroll bar has somewhere to go.
    const int fits = window->table()->following().visibleRowsCount();
    ASSERT_GT(fits, 0);
    addBatch(fits * 3);
    auto* bar = window->table()->verticalScrollBar();
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_TRUE(window->table()->lastRowCellShown());
    EXPECT_EQ(window->subtitle()->text(), QString::number(fits * 3) + " events captured");

    // With three screenfuls of rows, the top position puts the last row out of view, and that is
    // what switches following off. No button is pressed.
    bar->setValue(0);
    test::settleWidgets();
    EXPECT_FALSE(window->model().autoScrollActive().value());
    EXPECT_EQ(window->nowButton()->shownImageName(), "arrow.up.backward.circle");
    addBatch(5);
    EXPECT_EQ(bar->value(), 0);  // not following: stays where the user is

    // Bringing the last row back into view by scrolling is enough to switch following on again.
    bar->setValue(bar->maximum());
    test::settleWidgets();
    EXPECT_TRUE(window->model().autoScrollActive().value());
    EXPECT_EQ(window->nowButton()->shownImageName(), "arrow.up.backward.circle.fill");
}

TEST_F(RealtimeUnifiedAuditWindowTest, WhenAllRowsFitTheNewestRowInViewLeavesFollowingAsItIs) {
    showWindow();
    // Following starts switched on, so one click on Now switches it off. The assertion below
    // confirms that before the rows arrive.
    QTest::mouseClick(window->nowButton()->button(), Qt::LeftButton);
    test::settleWidgets();
    ASSERT_FALSE(window->model().autoScrollActive().value());
    // Three rows fit without scrolling, so the last one is in view at once. Unlike scrolling back
    // to the end of a long table, this must not undo the user's choice to stop following.
    addBatch(3);
    EXPECT_TRUE(window->table()->lastRowCellShown());
    EXPECT_FALSE(window->model().autoScrollActive().value());
    EXPECT_EQ(window->model().nowButtonState().value(), State::off);
}

TEST_F(RealtimeUnifiedAuditWindowTest, ARefusedStartEndsAtStartAfterOneCallAndShowsTheAlert) {
    delegate->startAnswer = false;
    showWindow();
    QTest::mouseClick(window->startStopButton()->button(), Qt::LeftButton);
    test::settleWidgets();
    // Comparing the whole list also catches a second start or a stray stop after the refusal.
    EXPECT_EQ(delegate->calls, std::vector<Call>{Call::start});
    EXPECT_EQ(window->startStopButton()->caption()->text(), "Start");
    EXPECT_EQ(window->startStopButton()->shownImageName(), "play.circle");
    // An assertion and not an expectation, since the next line indexes the first alert and must
    // not run on an empty list.
    ASSERT_EQ(alerts->alerts().size(), 1u);
    EXPECT_EQ(alerts->alerts()[0].title, "Error Staring Realtime Unified Audit");

    // The same window must accept a later start, so a refusal may leave nothing behind that blocks
    // the button.
    delegate->startAnswer = true;
    QTest::mouseClick(window->startStopButton()->button(), Qt::LeftButton);
    test::settleWidgets();
    EXPECT_EQ(window->startStopButton()->caption()->text(), "Stop");
    EXPECT_EQ(window->startStopButton()->shownImageName(), "stop.circle.fill");
}

TEST_F(RealtimeUnifiedAuditWindowTest, ClosingStopsTheFeedClearsTheSearchAndTheReopenedWindowShowsStart) {
    showWindow();
    QTest::mouseClick(window->startStopButton()->button(), Qt::LeftButton);
    addBatch(4);
    // Typed as real key events, so the check below covers the path from the search field to the
    // model's filter.
    QTest::keyClicks(window->searchField(), "tool1");
    test::settleWidgets();
    EXPECT_EQ(window->model().filterByText().value(), "tool1");

    window->close();
    test::settleWidgets();
    // One start and one stop: closing a running window stops the feed once.
    EXPECT_EQ(delegate->calls, (std::vector<Call>{Call::start, Call::stop}));
    EXPECT_EQ(window->searchField()->text(), "");
    // This is the same window object shown again, not a new one, so the count, the rows and the
    // button prove that closing reset its state.
    window->show();
    test::settleWidgets();
    EXPECT_EQ(window->startStopButton()->caption()->text(), "Start");
    EXPECT_EQ(window->subtitle()->text(), "0 events captured");
    EXPECT_EQ(window->table()->tableModel()->rowCount(), 0);
}

TEST_F(RealtimeUnifiedAuditWindowTest, TheDetailPaneShowsTheSelectedRowOrDashes) {
    showWindow();
    auto* detail = window->detail();
    EXPECT_EQ(detail->pathLabel()->text(), "--");
    EXPECT_EQ(detail->processLabel()->text(), "Process: --");
    EXPECT_EQ(detail->dateTimeLabel()->text(), "--");
    EXPECT_EQ(detail->badge()->fill(), std::nullopt);
    EXPECT_EQ(detail->lines()[0]->text(), "Action Type: --");
    EXPECT_EQ(detail->lines()[8]->text(), "Size: --");

    // The pair differs where the pane has to: the first event was denied by policy but permitted
    // in effect and has a size, while the second was denied in both and has size 0.
    window->addEvents(
        {auditEventRecord("2024-03-01 10:00:00", "/a", QMPolicyActionId::deny, QMPolicyActionId::permit,
                          1500),
         auditEventRecord("2024-03-01 10:00:01", "/b", QMPolicyActionId::deny, QMPolicyActionId::deny, 0)});
    test::settleWidgets();
    // Sizes use decimal units: 1500 / 1000 gives 1.5 KB. The pane adds the exact byte count, and
    // for size 0 it says "0 bytes" where the table cell stays empty.
    EXPECT_EQ(window->table()->tableModel()->index(0, 11).data().toString(), "1.5 KB");
    EXPECT_EQ(window->table()->tableModel()->index(1, 11).data().toString(), "");  // size 0: empty

    window->table()->selectRow(0);
    test::settleWidgets();
    EXPECT_EQ(detail->pathLabel()->text(), "/a");
    EXPECT_EQ(detail->lines()[8]->text(), "Size: 1.5 KB (1,500 bytes)");
    EXPECT_EQ(detail->lines()[2]->text(), "Effective Action: Permitted");
    ASSERT_TRUE(detail->badge()->fill());
    EXPECT_EQ(detail->badge()->text(), "Deny");
    EXPECT_EQ(detail->badge()->fill()->green(), 0xC7);  // took effect otherwise: green

    window->table()->selectRow(1);
    test::settleWidgets();
    EXPECT_EQ(detail->lines()[8]->text(), "Size: 0 bytes");
    EXPECT_EQ(detail->badge()->fill()->red(), 0xFF);  // denied as denied: red

    // Row 1 is still selected here, so clearing must drop the selected event from the pane as well
    // as the rows from the table.
    QTest::mouseClick(window->clearButton()->button(), Qt::LeftButton);
    test::settleWidgets();
    EXPECT_EQ(detail->pathLabel()->text(), "--");
    EXPECT_EQ(window->subtitle()->text(), "0 events captured");
}

TEST_F(RealtimeUnifiedAuditWindowTest, TheDetailPaneHasAWhiteBackgroundInALightPaletteOnly) {
    EXPECT_TRUE(window->detail()->hasOwnBackground());
    // Changes the pane's own palette; the next test changes the window's and relies on the pane
    // inheriting it.
    QPalette dark = window->detail()->palette();
    dark.setColor(QPalette::Window, QColor(30, 30, 30));
    window->detail()->setPalette(dark);
    EXPECT_FALSE(window->detail()->hasOwnBackground());
}

// The pane's white was once its own palette's window colour, which a palette
// set above it then no longer reached: it stayed white in a dark appearance.
TEST_F(RealtimeUnifiedAuditWindowTest, TheDetailPaneStaysWhiteNoLongerWhenTheWindowTurnsDark) {
    // A copy taken before any change, so the middle step can return to exactly the starting
    // palette.
    const QPalette light = window->palette();
    QPalette dark = light;
    dark.setColor(QPalette::Window, QColor(30, 30, 30));
    struct Step {
        const QPalette* palette;
        bool ownBackground;
    };
    // The last step repeats the first on purpose: it turns dark after the pane has been white
    // again, which shows that going white does not cut the pane off from the window's palette.
    for (const Step& step : {Step{&dark, false}, Step{&light, true}, Step{&dark, false}}) {
        window->setPalette(*step.palette);
        EXPECT_EQ(window->detail()->hasOwnBackground(), step.ownBackground)
            << window->palette().color(QPalette::Window).name().toStdString();
        EXPECT_EQ(isDarkPalette(window->detail()->palette()), !step.ownBackground)
            << "the pane reads the window's appearance";
    }
}

TEST_F(RealtimeUnifiedAuditWindowTest, AHeaderClickHandsTheOrderToTheModel) {
    showWindow();
    addBatch(3);
    auto* header = window->table()->horizontalHeader();
    // The section's position is in viewport coordinates, as the click needs. Ten pixels in and
    // half way down lands on the Size title and not on the border with its neighbour.
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                      QPoint(header->sectionViewportPosition(11) + 10, header->height() / 2));
    test::settleWidgets();
    ASSERT_EQ(window->model().sortComparator().size(), 1u);
    EXPECT_EQ(window->model().sortComparator()[0].key, RealtimeAuditSortKey::size);
    EXPECT_EQ(window->model().sortComparator()[0].order, SortOrder::forward);
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                      QPoint(header->sectionViewportPosition(11) + 10, header->height() / 2));
    test::settleWidgets();
    EXPECT_EQ(window->model().sortComparator()[0].order, SortOrder::reverse);
    // The batch has sizes 0, 1 and 2, so the reverse order puts 2 first. This checks that the rows
    // were reordered, not just the comparator.
    EXPECT_EQ(window->model().displayedItems().value().front().info().size, 2);
}

}  // namespace
}  // namespace qm::app
