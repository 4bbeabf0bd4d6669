/*
 * Drives the model through its public calls and compares the stored rows, the shown rows and the
 * identifier map after each step. Batches and non-empty filters take effect only once the main
 * queue is drained, and filter text only once the manual clock has passed the debounce, so a test
 * that skips either step sees the state from before. The fixture's helpers do both, while tests
 * about the delay itself call the model directly. Rows are told apart mostly by their dateTime
 * text, which is also the default sort key.
 */
#include "app/RealtimeUnifiedAuditModel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/testing/AppTestRecords.h"
#include "platform/dispatch/RunLoop.h"

namespace qm::app {
namespace {

using test::auditEventRecord;
using namespace std::chrono_literals;

// Each event is wrapped in a row of its own, so equal events still come out under different
// identifiers.
std::vector<RealtimeAuditData> auditRows(const std::vector<RealtimeUnifiedAuditEventInfo>& events) {
    std::vector<RealtimeAuditData> rows;
    for (const auto& event : events) rows.emplace_back(event);
    return rows;
}

class RealtimeUnifiedAuditModelTest : public ::testing::Test {
  protected:
    // The call to add only queues the batch; draining here means the rows are stored and shown by
    // the time the helper returns.
    void addNow(const std::vector<RealtimeUnifiedAuditEventInfo>& events) {
        model.add(auditRows(events));
        drainMainQueue();
    }
    // The debounce passes on the manual clock.
    void filterBy(const std::string& text) {
        // Only the text used for matching changes here. The rows already shown stay as they are
        // until applyFilter runs, which tests below rely on.
        model.setFilterByText(text);
        clock->advance(RealtimeUnifiedAuditModel::filterDebounce);
        drainMainQueue();
        // A failed assertion leaves only this helper, not the test that called it.
        ASSERT_EQ(model.debouncedFilterByText().value(), text);
    }
    std::vector<std::string> shownTimes() const {
        std::vector<std::string> times;
        for (const auto& row : model.displayedItems().value()) times.push_back(row.info().dateTime);
        return times;
    }

    // Declared before the model because members are initialized in this order and the model takes
    // the clock in its initializer.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    RealtimeUnifiedAuditModel model{clock};
};

// Both actions of a row get the same code, so one row checks the two texts for it. Codes can share
// a text: deny and denyWithRequest both read "Deny" and "Denied".
TEST(RealtimeAuditDataTest, ActionTextsByCode) {
    struct Case {
        QMPolicyActionId action;
        const char* actionText;
        const char* effectiveText;
    };
    const Case cases[] = {
        {QMPolicyActionId::none, "", ""},
        {QMPolicyActionId::permit, "Permit", "Permitted"},
        {QMPolicyActionId::deny, "Deny", "Denied"},
        {QMPolicyActionId::denyWithRequest, "Deny", "Denied"},
        {QMPolicyActionId::installMode, "Unsupported", "Unsupported"},
        {QMPolicyActionId::missingCoreFiles, "Unsupported", "Unsupported"},
        {QMPolicyActionId::pinFolded, "Pinfold", "Pinfolded"},
    };
    for (const auto& c : cases) {
        const RealtimeAuditData row(auditEventRecord("t", "/p", c.action, c.action));
        EXPECT_EQ(row.actionIdStr, c.actionText) << rawValue(c.action);
        EXPECT_EQ(row.effectiveActionIdStr, c.effectiveText) << rawValue(c.action);
    }
    auto event = auditEventRecord("t");
    event.eventType = QMEventActionType::newProcess;
    EXPECT_EQ(RealtimeAuditData(event).actionTypeStr, "newprocess");
}

// Arrival order 3, 1, 2 stays in the stored rows, while the shown copies are sorted to 1, 2, 3.
// The map follows the stored order, so the row "3" leads to position 0 although it is shown last.
TEST_F(RealtimeUnifiedAuditModelTest, ABatchIsStoredMappedAndShownSortedOnTheMainQueue) {
    model.add(auditRows({auditEventRecord("3"), auditEventRecord("1"), auditEventRecord("2")}));
    // Nothing is stored yet, because the batch waits in its main-queue block.
    EXPECT_TRUE(model.allItems().empty());
    drainMainQueue();

    ASSERT_EQ(model.allItems().size(), 3u);
    EXPECT_EQ(model.allItems()[0].info().dateTime, "3");  // arrival order
    EXPECT_EQ(shownTimes(), (std::vector<std::string>{"1", "2", "3"}));
    for (std::size_t i = 0; i < model.allItems().size(); ++i) {
        EXPECT_EQ(model.uuidItemIndexDict().at(model.allItems()[i].id), i);
    }
    for (const auto& row : model.displayedItems().value()) EXPECT_EQ(model.item(row.id), row);
    EXPECT_EQ(model.item(UUID::random()), std::nullopt);
}

// Rows are never merged by content. The identifier alone separates two equal events, so the map
// needs an entry for each.
TEST_F(RealtimeUnifiedAuditModelTest, TwoEqualEventsMakeTwoRows) {
    addNow({auditEventRecord("1")});
    addNow({auditEventRecord("1")});
    ASSERT_EQ(model.allItems().size(), 2u);
    EXPECT_EQ(model.allItems()[0].info(), model.allItems()[1].info());
    EXPECT_NE(model.allItems()[0].id, model.allItems()[1].id);
    EXPECT_EQ(model.uuidItemIndexDict().size(), 2u);
}

TEST_F(RealtimeUnifiedAuditModelTest, TheFilterSearchesThirteenTextsWithoutRegardToCase) {
    using Change = std::function<void(RealtimeUnifiedAuditEventInfo&)>;
    struct Case {
        const char* name;
        Change change;
        const char* filter;
        bool matches;
    };
    // Sizes are searched as decimal text, so "1024" is found in 10240 but not in 2048. Folding may
    // change a text's length, as ß becomes ss, so comparing lengths before folding would lose
    // matches. It does not strip accents: "ärger" is not found in "arger".
    const Case cases[] = {
        {"full path", [](auto& e) { e.fullPath = "/Users/Me/Report.PDF"; }, "report.pdf", true},
        {"process path", [](auto& e) { e.processPath = "/usr/bin/Finder"; }, "FINDER", true},
        {"user name", [](auto& e) { e.username = "Alice"; }, "alice", true},
        {"policy name", [](auto& e) { e.policyName = "Block Games"; }, "games", true},
        {"created by", [](auto& e) { e.createdBy = "Installer"; }, "install", true},
        {"effective action", [](auto& e) { e.effectiveAction = QMPolicyActionId::permit; }, "permit", true},
        {"policy action", [](auto& e) { e.actionId = QMPolicyActionId::permit; }, "permit", true},
        {"neither action permits", [](auto&) {}, "permit", false},
        {"action type", [](auto& e) { e.eventType = QMEventActionType::osEventLog; }, "EventLog", true},
        {"application name", [](auto& e) { e.applicationName = "Calculator"; }, "CALC", true},
        {"hash text", [](auto& e) { e.sha256 = SHA256Hash::fromHexStrWithoutSizeCheck("ABCDEF12"); }, "cdef1",
         true},
        {"certificates", [](auto& e) { e.certs = "Developer ID: Someone"; }, "developer id", true},
        {"UTC time as received", [](auto& e) { e.dateTime = "2024-05-06 07:08:09"; }, "05-06 07", true},
        {"size 1024", [](auto& e) { e.size = 1024; }, "1024", true},
        {"size 10240", [](auto& e) { e.size = 10240; }, "1024", true},
        {"size 2048", [](auto& e) { e.size = 2048; }, "1024", false},
        {"digits in a path", [](auto& e) { e.fullPath = "/tmp/a1024b"; }, "1024", true},
        {"folding beyond ASCII", [](auto& e) { e.fullPath = "/Users/Ärger/Straße"; }, "ärger/STRASSE", true},
        {"non-ASCII filter, ASCII text", [](auto& e) { e.fullPath = "/tmp/arger"; }, "ärger", false},
        {"sign folding to ASCII", [](auto& e) { e.fullPath = "/tmp/kelvin"; },
         "\xE2\x84\xAA"
         "elvin",
         true},
        {"ASCII filter folded into a non-ASCII text", [](auto& e) { e.fullPath = "/x/Straße"; }, "STRASSE",
         true},
        {"a text shorter than the filter until folded", [](auto& e) { e.fullPath = "ß"; }, "ss", true},
        {"non-ASCII after the match", [](auto& e) { e.fullPath = "/Report/é"; }, "REPORT", true},
        {"non-ASCII text without it", [](auto& e) { e.fullPath = "/é/x"; }, "report", false},
        {"no field holds it", [](auto&) {}, "zzz", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The base row has size 0 and denies in both actions, so "1024" and "permit" can match
        // only through what a case changes.
        auto event = auditEventRecord("t", "/bin/tool", QMPolicyActionId::deny, QMPolicyActionId::deny, 0);
        c.change(event);
        filterBy(c.filter);
        // The row is never added to the model; matching needs only the row and the debounced text.
        EXPECT_EQ(model.isMatchingFilter(RealtimeAuditData(event)), c.matches);
    }
    filterBy("");
    EXPECT_TRUE(model.isMatchingFilter(RealtimeAuditData(auditEventRecord("t"))));
}

// The second change comes at 300 ms and restarts the wait, moving the deadline from 500 to 800 ms.
// At 799 ms the filter is still empty, which also shows that "a" was dropped; one millisecond
// later "ab" arrives.
TEST_F(RealtimeUnifiedAuditModelTest, TheSearchTextReachesTheFilterHalfASecondAfterTheLastChange) {
    std::vector<std::string> debounced;
    // The observer runs before the debounced value changes, so it reads the typed text, which
    // already holds what is about to be published.
    auto observer = model.debouncedFilterByText().observeWillChange(
        [&] { debounced.push_back(model.filterByText().value()); });
    model.setFilterByText("a");
    clock->advance(300ms);
    drainMainQueue();
    model.setFilterByText("ab");
    clock->advance(499ms);
    drainMainQueue();
    EXPECT_EQ(model.debouncedFilterByText().value(), "");
    clock->advance(1ms);
    drainMainQueue();
    EXPECT_EQ(model.debouncedFilterByText().value(), "ab");
    EXPECT_EQ(debounced, std::vector<std::string>{"ab"});
    // The timer fires once per change of text, so a long quiet time publishes nothing more.
    clock->advance(10s);
    drainMainQueue();
    EXPECT_EQ(debounced.size(), 1u);
}

// The row "0" would sort to the front if it were shown. It is stored without the shown rows being
// assigned again, so observers of the table hear nothing.
TEST_F(RealtimeUnifiedAuditModelTest, ABatchWithoutAMatchLeavesTheShownRowsAsTheyWere) {
    addNow({auditEventRecord("2", "/bin/keep"), auditEventRecord("1", "/bin/keep")});
    filterBy("keep");
    int announcements = 0;
    auto observer = model.displayedItems().observeWillChange([&] { ++announcements; });
    addNow({auditEventRecord("0", "/bin/other")});
    EXPECT_EQ(announcements, 0);
    EXPECT_EQ(shownTimes(), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(model.allItems().size(), 3u);
}

TEST_F(RealtimeUnifiedAuditModelTest, ApplyingTheFilterShowsArrivalOrderUntilTheNextSort) {
    addNow({auditEventRecord("3", "/x/a"), auditEventRecord("1", "/x/b")});
    addNow({auditEventRecord("2", "/y/c")});
    ASSERT_EQ(shownTimes(), (std::vector<std::string>{"1", "2", "3"}));

    // An empty filter is applied at once.
    model.applyFilter();
    EXPECT_EQ(shownTimes(), (std::vector<std::string>{"3", "1", "2"}));

    // Any other in a main-queue block.
    filterBy("/x/");
    model.applyFilter();
    // Still the three rows from the empty filter, since the block has not run.
    EXPECT_EQ(shownTimes().size(), 3u);
    drainMainQueue();
    EXPECT_EQ(shownTimes(), (std::vector<std::string>{"3", "1"}));

    // The next batch that shows a row sorts them all.
    addNow({auditEventRecord("0", "/x/d")});
    // Before this batch the shown rows stood as 3, 1, which is not sorted, so merging "0" into
    // them would not give a correct order.
    EXPECT_EQ(shownTimes(), (std::vector<std::string>{"0", "1", "3"}));

    filterBy("");
    model.applyFilter();
    // All four stored rows return in arrival order, including "2", which the previous filter had
    // hidden.
    EXPECT_EQ(shownTimes(), (std::vector<std::string>{"3", "1", "2", "0"}));
    model.setSortComparator({{RealtimeAuditSortKey::dateTime, SortOrder::reverse}});
    // A new sort order takes effect within the call, without draining the queue.
    EXPECT_EQ(shownTimes(), (std::vector<std::string>{"3", "2", "1", "0"}));
}

// The filter block is queued first, but the rows are removed before it runs. Had it captured the
// rows when asked, it would bring the removed row back.
TEST_F(RealtimeUnifiedAuditModelTest, AFilterBlockReadsTheRowsWhenItRuns) {
    addNow({auditEventRecord("1", "/x/a")});
    filterBy("/x/");
    model.applyFilter();
    model.removeAllItems();
    drainMainQueue();
    EXPECT_TRUE(model.displayedItems().value().empty());
}

TEST_F(RealtimeUnifiedAuditModelTest, ASortChangeRenewsTheFirstIdentifierWhichStillLeadsToItsEvent) {
    addNow({auditEventRecord("1"), auditEventRecord("2"), auditEventRecord("3")});
    model.setSortComparator({{RealtimeAuditSortKey::dateTime, SortOrder::reverse}});
    // The reference points into the shown rows and is valid only until they are next replaced, so
    // its last use comes before removeAllItems.
    const auto& first = model.displayedItems().value().front();
    EXPECT_EQ(first.info().dateTime, "3");
    // The event "3" arrived last, so it is stored at position 2 although it is now shown first.
    const UUID storedId = model.allItems()[2].id;
    EXPECT_NE(first.id, storedId);  // the stored copy keeps its identifier
    ASSERT_TRUE(model.item(first.id));
    EXPECT_EQ(model.item(first.id)->info(), first.info());
    EXPECT_EQ(model.item(storedId), std::nullopt);  // its entry moved
    // Renewal swaps one key for another that leads to the same position, so the number of entries
    // stays the same.
    EXPECT_EQ(model.uuidItemIndexDict().size(), 3u);
    for (const auto& [id, position] : model.uuidItemIndexDict()) EXPECT_LT(position, model.allItems().size());

    // A shown row whose identifier has no entry gets a new one and no entry.
    model.removeAllItems();
    EXPECT_TRUE(model.uuidItemIndexDict().empty());
    // With no rows shown there is no first identifier to renew, and the map must stay empty.
    model.renewFirstDisplayedItemId();
    EXPECT_TRUE(model.uuidItemIndexDict().empty());
}

TEST_F(RealtimeUnifiedAuditModelTest, SizesCompareAsNumbersAndTextsInPlainOrder) {
    addNow({auditEventRecord("a", "/p", QMPolicyActionId::deny, QMPolicyActionId::deny, 10),
            auditEventRecord("b", "/p", QMPolicyActionId::deny, QMPolicyActionId::deny, 9),
            auditEventRecord("c", "/P", QMPolicyActionId::deny, QMPolicyActionId::deny, 100)});
    model.setSortComparator({{RealtimeAuditSortKey::size, SortOrder::forward}});
    // As numbers 9, 10, 100 give b, a, c; compared as texts, "10", "100", "9" would give a, c, b.
    EXPECT_EQ(shownTimes(), (std::vector<std::string>{"b", "a", "c"}));
    model.setSortComparator({{RealtimeAuditSortKey::fullPath, SortOrder::forward},
                             {RealtimeAuditSortKey::size, SortOrder::reverse}});
    // Upper case comes before lower case in plain order, so "/P" leads. The two "/p" rows tie, and
    // the reversed size puts 10 before 9.
    EXPECT_EQ(shownTimes(), (std::vector<std::string>{"c", "a", "b"}));
}

// Merging each sorted batch into the shown rows must give exactly what a
// stable sort of everything in arrival order gives, ties included.
TEST_F(RealtimeUnifiedAuditModelTest, BatchesMergedInEqualAStableSortOfEverything) {
    // A fixed seed gives the same batches on each run, so a failure can be repeated.
    std::mt19937 random(20240506);
    // Set while nothing is shown, so no first row has its identifier renewed and the shown rows
    // keep the ones they arrived with.
    model.setSortComparator({{RealtimeAuditSortKey::policyName, SortOrder::forward},
                             {RealtimeAuditSortKey::size, SortOrder::reverse}});
    filterBy("keep");
    std::vector<RealtimeAuditData> arrived;
    for (int batch = 0; batch < 40; ++batch) {
        std::vector<RealtimeAuditData> rows;
        const int count = static_cast<int>(random() % 8);
        for (int i = 0; i < count; ++i) {
            // The time is unique per row, as a batch has at most seven rows and batches are 100
            // apart. About two rows in three pass the filter.
            auto event = auditEventRecord(std::to_string(batch * 100 + i), random() % 3 ? "/keep" : "/drop");
            // Three names and three sizes make only nine ranks, so many rows tie and a wrong order
            // among ties would show.
            event.policyName = std::string(1, static_cast<char>('a' + random() % 3));
            event.size = static_cast<int64_t>(random() % 3);
            rows.emplace_back(event);
        }
        // The expected rows are copied out before the batch is moved into the model.
        for (const auto& row : rows) {
            if (row.info().fullPath == "/keep") arrived.push_back(row);
        }
        model.add(std::move(rows));
        drainMainQueue();
        if (batch == 20) {
            // The shown rows in arrival order: the next batch sorts them all.
            model.applyFilter();
            drainMainQueue();
        }
    }
    std::stable_sort(arrived.begin(), arrived.end(), [&](const auto& a, const auto& b) {
        for (const auto& comparator : model.sortComparator()) {
            // The first comparator that tells the rows apart decides. Rows equal under all of them
            // are reported as not less, so the stable sort leaves them in arrival order.
            if (const int order = comparator.compare(a, b)) return order < 0;
        }
        return false;
    });
    EXPECT_EQ(model.displayedItems().value(), arrived);
}

}  // namespace
}  // namespace qm::app
