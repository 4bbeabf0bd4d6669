#include "app/RealtimeUnifiedAuditContent.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "app/RealtimeUnifiedAuditTableFollowing.h"
#include "app/testing/AppTestRecords.h"
#include "app/testing/RecordingAppDelegates.h"
#include "platform/dispatch/RunLoop.h"
#include "shared/ui/testing/RecordingAlertPresenter.h"

namespace qm::app {
namespace {

using test::auditEventRecord;
using Call = test::RecordingRealtimeAuditDelegate::Call;
using State = NavigationBarToggleButtonState;
using namespace std::chrono_literals;

// Member order matters: the alert presenter is in place before content can show an alert, and
// content holds a reference to model, so model must be built first and destroyed last.
class RealtimeUnifiedAuditContentTest : public ::testing::Test {
  protected:
    RealtimeUnifiedAuditContentTest() { model.setDelegate(delegate); }

    // Adds count events and waits for them, since the model takes a batch through the main queue.
    // serial runs on between calls, so a first batch of 3 uses "1000" to "1002" and the next
    // begins at "1003".
    void addEventsNow(int count) {
        std::vector<RealtimeUnifiedAuditEventInfo> events;
        for (int i = 0; i < count; ++i) events.push_back(auditEventRecord(std::to_string(1000 + serial++)));
        content.addEvents(std::move(events));
        drainMainQueue();
    }

    std::shared_ptr<test::RecordingAlertPresenter> alerts = std::make_shared<test::RecordingAlertPresenter>();
    AlertDialogs::Scoped scopedAlerts{alerts};
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<test::RecordingRealtimeAuditDelegate> delegate =
        std::make_shared<test::RecordingRealtimeAuditDelegate>();
    RealtimeUnifiedAuditModel model{clock};
    RealtimeUnifiedAuditContent content{model};
    int serial = 0;
};

TEST_F(RealtimeUnifiedAuditContentTest, ARefusedStartShowsTheAlertAndStaysAtStartUntilARetrySucceeds) {
    delegate->startAnswer = false;
    content.startStopButton().press();
    // The press only raises the flag; the alert is shown by followChanges during this drain, which
    // also lowers the flag again.
    drainMainQueue();
    EXPECT_EQ(delegate->calls, std::vector<Call>{Call::start});
    EXPECT_EQ(model.startButtonState().value(), State::off);
    EXPECT_EQ(content.startStopButton().currentText(), "Start");
    ASSERT_EQ(alerts->alerts().size(), 1u);
    EXPECT_EQ(alerts->alerts()[0].title, "Error Staring Realtime Unified Audit");
    EXPECT_EQ(alerts->alerts()[0].informativeText,
              "Cannot communicate with Quillmark Agent. Realtime Unified Audit unavailable.");
    EXPECT_FALSE(content.isCommunicationErrorPresented().value());

    // The retry succeeds and the second press stops the feed, so the calls read start, start,
    // stop, with the refused start in front. The alert count stays at 1.
    delegate->startAnswer = true;
    content.startStopButton().press();
    content.startStopButton().press();
    drainMainQueue();
    EXPECT_EQ(delegate->calls, (std::vector<Call>{Call::start, Call::start, Call::stop}));
    EXPECT_EQ(model.startButtonState().value(), State::off);
    EXPECT_EQ(alerts->alerts().size(), 1u);
}

TEST_F(RealtimeUnifiedAuditContentTest, WithoutADelegateStartStandsAndNobodyIsAsked) {
    model.setDelegate({});
    content.startStopButton().press();
    drainMainQueue();
    EXPECT_EQ(model.startButtonState().value(), State::on);
    content.windowWillClose();
    drainMainQueue();
    EXPECT_TRUE(alerts->alerts().empty());
    // This is the delegate that was taken away, so an empty list shows that neither the start nor
    // the close reached it.
    EXPECT_TRUE(delegate->calls.empty());
}

// Both rounds use the same window, so the second also begins from the state the first close left
// behind.
TEST_F(RealtimeUnifiedAuditContentTest, ClosingStopsTheFeedResetsTheWindowAndAReopenedWindowShowsStart) {
    for (const bool running : {true, false}) {
        SCOPED_TRACE(running ? "running" : "stopped");
        // Cleared so that the stop found at the end belongs to this round. In the stopped round it
        // is the only call, since closing asks for a stop whatever the button shows.
        delegate->calls.clear();
        if (running) content.startStopButton().press();
        content.nowButton().press();  // following off
        addEventsNow(3);
        // The clock stands still here, so this text never becomes the active filter; closing must
        // reset the typed text itself.
        model.setFilterByText("x");
        drainMainQueue();

        content.windowWillClose();
        drainMainQueue();
        EXPECT_EQ(delegate->calls.back(), Call::stop);
        EXPECT_TRUE(model.allItems().empty());
        EXPECT_TRUE(model.uuidItemIndexDict().empty());
        EXPECT_TRUE(model.displayedItems().value().empty());
        EXPECT_EQ(model.filterByText().value(), "");
        EXPECT_TRUE(model.lastRowVisible().value());
        EXPECT_EQ(model.startButtonState().value(), State::off);
        EXPECT_EQ(content.startStopButton().currentText(), "Start");
        EXPECT_EQ(model.nowButtonState().value(), State::on);
        EXPECT_TRUE(model.autoScrollActive().value());
    }
}

TEST_F(RealtimeUnifiedAuditContentTest, ClosingTurnsFollowingOnEvenWhenTheNewestRowWasAlreadyInView) {
    model.setLastRowVisible(true);
    // Lets followChanges record the newest row as visible before Now is pressed. Otherwise the
    // pending change would turn following back on and undo the press.
    drainMainQueue();
    content.nowButton().press();  // following off; the newest row stays in view
    drainMainQueue();
    ASSERT_FALSE(model.autoScrollActive().value());
    ASSERT_TRUE(model.lastRowVisible().value());

    content.windowWillClose();
    drainMainQueue();
    EXPECT_TRUE(model.autoScrollActive().value());
    EXPECT_EQ(model.nowButtonState().value(), State::on);
}

TEST_F(RealtimeUnifiedAuditContentTest, SelectionShowsTheStoredRowAndClearEmptiesWithoutStoppingTheFeed) {
    content.startStopButton().press();
    addEventsNow(3);
    // A reference into the displayed list, so it may be used only until that list next changes.
    const auto& shown = model.displayedItems().value()[1];
    content.setTableSelection(shown.id);
    drainMainQueue();
    ASSERT_TRUE(content.selectedItem().value());
    EXPECT_EQ(content.selectedItem().value()->info(), shown.info());

    // An id the model does not know empties the detail pane instead of leaving the former row
    // there.
    content.setTableSelection(UUID::random());
    drainMainQueue();
    EXPECT_EQ(content.selectedItem().value(), std::nullopt);

    content.setTableSelection(model.displayedItems().value()[0].id);
    drainMainQueue();
    ASSERT_TRUE(content.selectedItem().value());
    // Following is off before the clear, which copies that state into lastRowVisible; hence the
    // false expected below.
    model.setAutoScrollActive(false);
    content.clearAction();
    drainMainQueue();
    EXPECT_EQ(content.selectedItem().value(), std::nullopt);
    EXPECT_EQ(content.subtitle(), "0 events captured");
    EXPECT_EQ(delegate->calls, std::vector<Call>{Call::start});
    EXPECT_FALSE(model.lastRowVisible().value());
    addEventsNow(1);
    EXPECT_EQ(content.subtitle(), "1 events captured");
}

// The delay is checked on both sides of its end: at 499 ms all three rows still show, and 1 ms
// later only the matching one. The upper-case text finds "/special/one" because both sides are
// case-folded.
TEST_F(RealtimeUnifiedAuditContentTest,
       TypingFiltersHalfASecondAfterTheLastKeyAndTheSubtitleCountsShownRows) {
    addEventsNow(2);
    content.addEvents({auditEventRecord("1", "/special/one")});
    drainMainQueue();
    model.setFilterByText("SPECIAL");
    clock->advance(499ms);
    drainMainQueue();
    EXPECT_EQ(content.subtitle(), "3 events captured");
    clock->advance(1ms);
    // One drain has to carry the whole chain: the timer's handler, the deferred followChanges, and
    // the filtering that applyFilter queues in turn.
    drainMainQueue();
    EXPECT_EQ(content.subtitle(), "1 events captured");
    model.setFilterByText("");
    clock->advance(500ms);
    drainMainQueue();
    EXPECT_EQ(content.subtitle(), "3 events captured");
    EXPECT_EQ(model.displayedItems().value().back().info().fullPath, "/special/one");  // arrival order
}

TEST_F(RealtimeUnifiedAuditContentTest, TheNowButtonAndTheNewestRowInViewGoTogether) {
    // Now starts out pressed, so the first press turns following off.
    content.nowButton().press();
    drainMainQueue();
    EXPECT_FALSE(model.autoScrollActive().value());
    EXPECT_EQ(model.nowButtonState().value(), State::off);

    model.setLastRowVisible(true);
    drainMainQueue();
    EXPECT_TRUE(model.autoScrollActive().value());
    EXPECT_EQ(model.nowButtonState().value(), State::on);
    model.setLastRowVisible(false);
    drainMainQueue();
    EXPECT_FALSE(model.autoScrollActive().value());
    EXPECT_EQ(content.nowButton().currentText(), "Now");
    // Both states are labelled "Now", so the image is what tells them apart: the off state has the
    // outline, the on state the ".fill" variant.
    EXPECT_EQ(content.nowButton().currentImageName(), "arrow.up.backward.circle");
}

// The scroll callback only counts, so a test sees a request to scroll as a step in scrolls.
class RealtimeUnifiedAuditFollowingTest : public RealtimeUnifiedAuditContentTest {
  protected:
    RealtimeUnifiedAuditTableFollowing following{model, [this] { ++scrolls; }};
    int scrolls = 0;
};

TEST_F(RealtimeUnifiedAuditFollowingTest, ABatchScrollsToTheNewestRowWhileFollowing) {
    // A height of 137.5 is room for 10 rows of 13.75.
    following.tableShown(10 * 13.75);
    EXPECT_EQ(following.visibleRowsCount(), 10);
    addEventsNow(0);
    EXPECT_EQ(scrolls, 0);  // nothing to scroll to
    // Three rows in one batch cause one scroll, not three.
    addEventsNow(3);
    EXPECT_EQ(scrolls, 1);
    EXPECT_TRUE(model.lastRowVisible().value());

    // With following off, the next batch adds rows but leaves the count at 1.
    content.nowButton().press();
    drainMainQueue();
    addEventsNow(3);
    EXPECT_EQ(scrolls, 1);
    content.nowButton().press();  // following again scrolls at once
    drainMainQueue();
    EXPECT_EQ(scrolls, 2);
}

TEST_F(RealtimeUnifiedAuditFollowingTest,
       ScrollingAwayStopsFollowingAndBackResumesOnlyWhenRowsExceedTheView) {
    // Room for 5 rows. The 8 rows added next exceed it, while the 2 added after the clear fit.
    following.tableShown(5 * 13.75);
    addEventsNow(8);
    following.lastRowCellDisappeared();
    drainMainQueue();
    EXPECT_FALSE(model.autoScrollActive().value());
    EXPECT_EQ(model.nowButtonState().value(), State::off);
    following.lastRowCellAppeared();
    drainMainQueue();
    EXPECT_TRUE(model.autoScrollActive().value());
    EXPECT_EQ(model.nowButtonState().value(), State::on);

    // All rows fit: the newest row coming into view changes nothing.
    content.clearAction();
    addEventsNow(2);
    content.nowButton().press();
    drainMainQueue();
    ASSERT_FALSE(model.autoScrollActive().value());
    following.lastRowCellAppeared();
    drainMainQueue();
    EXPECT_FALSE(model.autoScrollActive().value());
    EXPECT_EQ(model.nowButtonState().value(), State::off);
}

}  // namespace
}  // namespace qm::app
