#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/testing/AppTestRecords.h"
#include "app/testing/OffscreenWidgets.h"
#include "app/testing/RecordingAppDelegates.h"
#include "app/widgets/BlockedItemsWindow.h"
#include "app/widgets/RealtimeUnifiedAuditWindow.h"
#include "platform/ui/testing/ScreenshotCheck.h"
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
    std::vector<NotificationFileInfo> records;
    for (int i = 0; i < 150; ++i) {
        records.push_back(test::blockedItemRecord(
            screenshotStamp(i), i % 2 ? QMEventActionType::read : QMEventActionType::execute,
            i % 3 == 0 ? QMPolicyActionId::denyWithRequest : QMPolicyActionId::deny, screenshotLongPath(i)));
    }
    delegate->answerNextLoad(std::move(records));
    test::settleWidgets();
    ASSERT_GT(window.tableModel()->rowCount(), 0);
    int withView = 0;
    while (withView < window.tableModel()->rowCount() && window.viewButton(withView) == nullptr) ++withView;
    ASSERT_LT(withView, window.tableModel()->rowCount());
    EXPECT_THAT(
        qm::test::checkScreenshot(window, "blocked-items-long-paths", {"Blocked Items", "View"}).problems,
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
    std::vector<RealtimeUnifiedAuditEventInfo> events;
    for (int i = 0; i < 40; ++i) {
        events.push_back(
            test::auditEventRecord(screenshotStamp(i), screenshotLongPath(i), QMPolicyActionId::deny,
                                   i % 2 ? QMPolicyActionId::permit : QMPolicyActionId::deny, 1500 * i));
    }
    window.addEvents(std::move(events));
    test::settleWidgets();
    EXPECT_THAT(
        qm::test::checkScreenshot(window, "realtime-audit-rows", {window.subtitle()->text().toStdString()})
            .problems,
        IsEmpty());

    window.table()->selectRow(3);
    test::settleWidgets();
    auto* detail = window.detail();
    ASSERT_EQ(detail->pathLabel()->text().toStdString(), screenshotLongPath(3));
    std::vector<std::string> texts{screenshotLongPath(3), detail->processLabel()->text().toStdString(),
                                   detail->dateTimeLabel()->text().toStdString(),
                                   detail->badge()->text().toStdString()};
    for (auto* line : detail->lines())
        if (line && line->isVisible()) texts.push_back(line->text().toStdString());
    EXPECT_THAT(qm::test::checkScreenshot(window, "realtime-audit-detail", texts).problems, IsEmpty());
}

}  // namespace
}  // namespace qm::app
