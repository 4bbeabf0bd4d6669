/*
 * Exercises the blocked-items model through its public calls, with a recording delegate that holds
 * each load until the test answers it. Main-queue blocks run only when a test drains the queue, so
 * the moments before the request, between request and answer, and after the answer can each be
 * checked. Most cases load records with rising time stamps and then look at pages, flags,
 * identifiers or order. The last case destroys the model before its answer arrives.
 */
#include "app/BlockedItemsModel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/testing/AppTestRecords.h"
#include "app/testing/RecordingAppDelegates.h"
#include "platform/dispatch/RunLoop.h"

namespace qm::app {
namespace {

using test::blockedItemRecord;

// "2024-01-01 00:00:05" and so on: string order is time order.
std::string blockedStamp(int second) {
    char text[32];
    // Zero padding is what makes string order match time order. For example, 3661 gives
    // "2024-01-01 01:01:01", and 86400 rolls over to "2024-01-02 00:00:00".
    std::snprintf(text, sizeof text, "2024-01-%02d %02d:%02d:%02d", 1 + second / 86400, second / 3600 % 24,
                  second / 60 % 60, second % 60);
    return text;
}

std::vector<NotificationFileInfo> blockedRecords(int count) {
    std::vector<NotificationFileInfo> records;
    for (int i = 0; i < count; ++i) records.push_back(blockedItemRecord(blockedStamp(i)));
    return records;
}

// The model holds its delegate weakly, so the fixture's shared pointer is what keeps it alive. The
// delegate is also declared before the model, so it is constructed first and destroyed last.
class BlockedItemsModelTest : public ::testing::Test {
  protected:
    BlockedItemsModelTest() { model.setDelegate(delegate); }

    // A whole reload, answered with the list.
    void load(std::vector<NotificationFileInfo> records) {
        model.reloadBlockedItems();
        // The first drain runs the block that asks the delegate; without it there would be no
        // pending load to answer. The second drain, after the answer, runs the block that applies
        // the list.
        drainMainQueue();
        // Exactly one load must be waiting, or the answer below could go to an earlier request
        // that a test left open.
        ASSERT_EQ(delegate->pendingLoads.size(), 1u);
        delegate->answerNextLoad(std::move(records));
        drainMainQueue();
    }

    std::vector<std::string> shownTimes() const {
        std::vector<std::string> times;
        for (const auto& row : model.displayedItems().value()) times.push_back(row.info.dateTime());
        return times;
    }

    std::shared_ptr<test::RecordingBlockedItemsDelegate> delegate =
        std::make_shared<test::RecordingBlockedItemsDelegate>();
    BlockedItemsModel model;
};

TEST_F(BlockedItemsModelTest, PagesOfAHundredWithTheirFlags) {
    struct Page {
        std::size_t rows;
        bool forward;
        bool backward;
    };
    struct Case {
        int records;
        int pageCount;
        std::vector<Page> pages;
    };
    // The counts sit on the edges: no rows still make one page, 100 rows just fill a page, and 101
    // spill a single row onto a second. With 250 rows there is also a middle page, the only kind
    // with both flags set.
    const Case cases[] = {
        {0, 1, {{0, false, false}}},
        {1, 1, {{1, false, false}}},
        {100, 1, {{100, false, false}}},
        {101, 2, {{100, true, false}, {1, false, true}}},
        {250, 3, {{100, true, false}, {100, true, true}, {50, false, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.records);
        load(blockedRecords(c.records));
        EXPECT_EQ(model.pageCount(), c.pageCount);
        EXPECT_FALSE(model.isReloadInProgress().value());
        // Forward through every page, one step past the last, and back again.
        for (std::size_t page = 0; page < c.pages.size(); ++page) {
            if (page > 0) model.pageForward();
            EXPECT_EQ(model.currentPageIndex(), static_cast<int>(page));
            EXPECT_EQ(model.displayedItems().value().size(), c.pages[page].rows);
            EXPECT_EQ(model.isCanPageForward().value(), c.pages[page].forward);
            EXPECT_EQ(model.isCanPageBackward().value(), c.pages[page].backward);
        }
        // Stepping past either end must change neither the index nor the rows, so the shown times
        // are taken before the extra step and compared after it.
        const auto lastShown = shownTimes();
        model.pageForward();
        EXPECT_EQ(model.currentPageIndex(), c.pageCount - 1);
        EXPECT_EQ(shownTimes(), lastShown);
        for (int page = c.pageCount - 1; page > 0; --page) model.pageBackward();
        EXPECT_EQ(model.currentPageIndex(), 0);
        const auto firstShown = shownTimes();
        model.pageBackward();
        EXPECT_EQ(model.currentPageIndex(), 0);
        EXPECT_EQ(shownTimes(), firstShown);
    }
}

TEST_F(BlockedItemsModelTest, TheForwardFlagIsAssignedBeforeTheBackwardFlag) {
    // With 150 rows there are two pages, so one step forward turns the forward flag off and the
    // backward flag on, and both have a change to announce.
    load(blockedRecords(150));
    std::vector<std::string> announced;
    auto forward = model.isCanPageForward().observeWillChange([&] { announced.push_back("forward"); });
    auto backward = model.isCanPageBackward().observeWillChange([&] { announced.push_back("backward"); });
    model.pageForward();
    EXPECT_EQ(announced, (std::vector<std::string>{"forward", "backward"}));
}

TEST_F(BlockedItemsModelTest, AnnouncesAChangeWhileTheOldValueIsStillThere) {
    load(blockedRecords(150));
    std::vector<std::size_t> sizesSeen;
    int objectChanges = 0;
    // The observer reads the value during the announcement. It must still see the 100 rows of the
    // first page, although the page holds 50 once the call returns.
    auto rows = model.displayedItems().observeWillChange(
        [&] { sizesSeen.push_back(model.displayedItems().value().size()); });
    auto any = model.objectWillChange().connect([&] { ++objectChanges; });
    model.pageForward();
    EXPECT_EQ(sizesSeen, std::vector<std::size_t>{100});
    EXPECT_EQ(model.displayedItems().value().size(), 50u);
    EXPECT_EQ(objectChanges, 3);  // both flags and the rows
}

TEST_F(BlockedItemsModelTest, TheFirstShownRowGetsANewIdentifierAtEveryRecountAndPageChange) {
    load(blockedRecords(150));
    std::vector<UUID> firstIds;
    // The argument is the place in the filtered list of the row shown first: 0 on the first page,
    // 100 on the second. Each identifier seen is remembered, so a later one must differ from all
    // before it, not just from the last.
    const auto expectFreshFirstRow = [&](std::size_t filteredIndex) {
        const auto& first = model.displayedItems().value().front();
        EXPECT_EQ(std::count(firstIds.begin(), firstIds.end(), first.id), 0);
        // Only the shown copy changes: the filtered row keeps its identifier.
        EXPECT_NE(model.filteredItems()[filteredIndex].id, first.id);
        EXPECT_EQ(model.filteredItems()[filteredIndex].info, first.info);
        // The other rows of the page keep theirs.
        EXPECT_EQ(model.displayedItems().value()[1].id, model.filteredItems()[filteredIndex + 1].id);
        // Stored only after the checks; otherwise the count above would find the identifier
        // itself.
        firstIds.push_back(first.id);
    };
    expectFreshFirstRow(0);
    model.pageForward();
    expectFreshFirstRow(100);
    model.pageBackward();
    expectFreshFirstRow(0);
    // Setting the filter it already has still runs the whole recount, so the first row gets a new
    // identifier here too. The same holds for the unchanged sort order below.
    model.setFilterByActionType(QMEventActionType::none);
    expectFreshFirstRow(0);
    model.setSortComparator(model.sortComparator());
    expectFreshFirstRow(0);
}

TEST_F(BlockedItemsModelTest, TheFilterKeepsRowsOfTheChosenKindAndReturnsToTheFirstPage) {
    std::vector<NotificationFileInfo> records;
    const QMEventActionType kinds[] = {QMEventActionType::read, QMEventActionType::write,
                                       QMEventActionType::execute, QMEventActionType::elevate};
    // The four kinds take turns over 400 records, so each has exactly 100 rows, which is one full
    // page.
    for (int i = 0; i < 400; ++i) records.push_back(blockedItemRecord(blockedStamp(i), kinds[i % 4]));
    load(std::move(records));
    model.pageForward();
    model.pageForward();
    // Away from the first page on purpose, so that an index of 0 afterwards can only come from the
    // filter's recount.
    ASSERT_EQ(model.currentPageIndex(), 2);

    model.setFilterByActionType(QMEventActionType::read);
    EXPECT_EQ(model.currentPageIndex(), 0);
    EXPECT_EQ(model.filteredItems().size(), 100u);
    // Compares the raw number rather than the enumerator, which also pins the value of read to 11.
    EXPECT_TRUE(std::all_of(model.filteredItems().begin(), model.filteredItems().end(),
                            [](const auto& row) { return rawValue(row.info.actionType()) == 11; }));
    // The filter works on a copy; the full list keeps all 400 rows, which is why going back to
    // none needs no reload.
    EXPECT_EQ(model.allItems().size(), 400u);

    model.setFilterByActionType(QMEventActionType::none);
    EXPECT_EQ(model.filteredItems().size(), 400u);
    EXPECT_EQ(model.pageCount(), 4);
}

TEST(BlockedItemDataTest, WordsForTheKindOfActionAndTheOutcome) {
    const std::pair<QMEventActionType, const char*> kinds[] = {
        {QMEventActionType::none, "none"},
        {QMEventActionType::baseline, "baseline"},
        {QMEventActionType::configuration, "configuration"},
        {QMEventActionType::delete_, "delete"},
        {QMEventActionType::elevate, "elevate"},
        {QMEventActionType::execute, "execute"},
        {QMEventActionType::install, "install"},
        {QMEventActionType::move, "move"},
        {QMEventActionType::network, "network"},
        {QMEventActionType::newProcess, "newprocess"},
        {QMEventActionType::read, "read"},
        {QMEventActionType::uninstall, "uninstall"},
        {QMEventActionType::write, "write"},
        {QMEventActionType::osEventLog, "oseventlog"},
    };
    for (const auto& [kind, word] : kinds) {
        EXPECT_EQ(BlockedItemData(blockedItemRecord("t", kind)).actionTypeStr, word) << word;
    }
    // Two pairs of outcomes share a word, so the word alone does not tell which outcome a record
    // had.
    const std::pair<QMPolicyActionId, const char*> outcomes[] = {
        {QMPolicyActionId::none, ""},
        {QMPolicyActionId::permit, "Allowed"},
        {QMPolicyActionId::deny, "Denied"},
        {QMPolicyActionId::denyWithRequest, "Denied"},
        {QMPolicyActionId::installMode, "Unsupported"},
        {QMPolicyActionId::missingCoreFiles, "Unsupported"},
        {QMPolicyActionId::pinFolded, "Pinfolded"},
    };
    for (const auto& [outcome, word] : outcomes) {
        EXPECT_EQ(BlockedItemData(blockedItemRecord("t", QMEventActionType::read, outcome)).actionIdStr, word)
            << word;
    }
    // Two rows built from equal records still differ, as the identifier comes from the row and not
    // from its record.
    EXPECT_NE(BlockedItemData(blockedItemRecord("t")).id, BlockedItemData(blockedItemRecord("t")).id);
}

TEST_F(BlockedItemsModelTest, NewestFirstUntilTheOrderChangesThenTheNewOrderReturnsToPageOne) {
    load(blockedRecords(150));
    // The default order is by time, reversed, so the last stamp made, 149 seconds or "00:02:29",
    // comes first.
    EXPECT_EQ(shownTimes().front(), blockedStamp(149));
    model.pageForward();

    model.setSortComparator({{BlockedItemSortKey::dateTime, SortOrder::forward}});
    EXPECT_EQ(model.currentPageIndex(), 0);
    EXPECT_EQ(shownTimes().front(), blockedStamp(0));
    // The full list must be re-sorted as well as the filtered one, or the next filter change would
    // bring the old order back.
    EXPECT_EQ(model.allItems().front().info.dateTime(), blockedStamp(0));
}

TEST_F(BlockedItemsModelTest, TextsCompareCaseSensitivelyAndLaterComparatorsOnlyBreakTies) {
    // The time stamps serve as short row names in the expectations. They are given out of order,
    // so that no expected result matches the order of arrival.
    load({
        blockedItemRecord("3", QMEventActionType::read, QMPolicyActionId::deny, "/b", "beta"),
        blockedItemRecord("1", QMEventActionType::write, QMPolicyActionId::deny, "/a", "Beta"),
        blockedItemRecord("2", QMEventActionType::read, QMPolicyActionId::deny, "/a", "alpha"),
        blockedItemRecord("4", QMEventActionType::write, QMPolicyActionId::deny, "/B", "Alpha"),
    });
    // Upper case sorts before lower case in plain order.
    model.setSortComparator({{BlockedItemSortKey::policyName, SortOrder::forward}});
    // The policy names sort as "Alpha", "Beta", "alpha", "beta", which are rows 4, 1, 2 and 3.
    EXPECT_EQ(shownTimes(), (std::vector<std::string>{"4", "1", "2", "3"}));

    model.setSortComparator({{BlockedItemSortKey::fullPath, SortOrder::forward},
                             {BlockedItemSortKey::dateTime, SortOrder::reverse}});
    // "/B" comes first and "/b" last. Rows 1 and 2 tie on "/a", so the second comparator decides
    // between them, and being reversed it puts 2 ahead of 1.
    EXPECT_EQ(shownTimes(), (std::vector<std::string>{"4", "2", "1", "3"}));

    // A new filter keeps the order the last sort gave.
    model.setFilterByActionType(QMEventActionType::read);
    // Rows 2 and 3 are the read ones, and they keep their places relative to each other from the
    // order 4, 2, 1, 3.
    EXPECT_EQ(shownTimes(), (std::vector<std::string>{"2", "3"}));
}

TEST_F(BlockedItemsModelTest, WithoutADelegateOrAnAnswerTheSheetStaysUpAndTheRowsStay) {
    load(blockedRecords(3));
    const auto before = model.filteredItems();

    model.reloadBlockedItems();
    drainMainQueue();
    // An empty answer is dropped inside the completion, before anything is queued, so neither the
    // rows nor the flag change.
    delegate->answerNextLoad(std::nullopt);
    drainMainQueue();
    EXPECT_TRUE(model.isReloadInProgress().value());
    EXPECT_EQ(model.filteredItems(), before);

    // Without a delegate the queued block returns early. The flag was already set by the reload
    // call itself, so it stays set.
    BlockedItemsModel orphan;
    orphan.reloadBlockedItems();
    drainMainQueue();
    EXPECT_TRUE(orphan.isReloadInProgress().value());
    EXPECT_TRUE(orphan.displayedItems().value().empty());
}

TEST_F(BlockedItemsModelTest, CancelClosesTheSheetAtOnceAndALateListIsStillApplied) {
    load(blockedRecords(3));
    model.reloadBlockedItems();
    drainMainQueue();
    // Taken before the cancel, so the test can show afterwards that the model still holds this
    // same task.
    const auto task = model.reloadBlockedItemsTask();
    ASSERT_TRUE(task);

    model.setIsReloadInProgress(false);
    EXPECT_TRUE(task->isCancelled());
    EXPECT_EQ(model.reloadBlockedItemsTask(), task);  // cancelled, not cleared

    // The answer comes after the cancel. Seven rows in place of three show that it replaced the
    // list and was not ignored.
    delegate->answerNextLoad(blockedRecords(7));
    drainMainQueue();
    EXPECT_EQ(model.allItems().size(), 7u);
    EXPECT_FALSE(model.isReloadInProgress().value());
}

TEST_F(BlockedItemsModelTest,
       ASecondReloadReplacesTheTaskWithoutCancellingTheFirstAndEachListReplacesTheRows) {
    // Both reloads are started before the queue is drained, so two blocks are waiting and each
    // makes its own request to the delegate.
    model.reloadBlockedItems();
    const auto first = model.reloadBlockedItemsTask();
    model.reloadBlockedItems();
    const auto second = model.reloadBlockedItemsTask();
    EXPECT_NE(first, second);
    EXPECT_FALSE(first->isCancelled());
    drainMainQueue();
    ASSERT_EQ(delegate->pendingLoads.size(), 2u);

    delegate->answerNextLoad(blockedRecords(2));
    drainMainQueue();
    EXPECT_EQ(model.allItems().size(), 2u);
    // It was the first request that got its answer, yet the second task is the one cancelled: the
    // model stores only the latest task and does not tie an answer to the reload that asked for
    // it.
    EXPECT_TRUE(second->isCancelled());  // the end of a load cancels the stored task

    // The first answer has already cleared the flag. It is set again so that the check below
    // proves the second answer clears it too.
    model.setIsReloadInProgress(true);
    delegate->answerNextLoad(blockedRecords(5));
    drainMainQueue();
    EXPECT_EQ(model.allItems().size(), 5u);
    EXPECT_FALSE(model.isReloadInProgress().value());
}

TEST_F(BlockedItemsModelTest, ClosingEmptiesTheRowsAndKeepsTheFilterAndTheOrder) {
    load(blockedRecords(150));
    // The filter and the order are both set to something other than their defaults, so a reset on
    // closing would show up in the last two checks.
    model.setFilterByActionType(QMEventActionType::execute);
    const std::vector<BlockedItemComparator> order{{BlockedItemSortKey::fullPath, SortOrder::reverse}};
    model.setSortComparator(order);
    model.pageForward();

    model.emptyForClosedWindow();
    EXPECT_TRUE(model.allItems().empty());
    EXPECT_TRUE(model.filteredItems().empty());
    EXPECT_TRUE(model.displayedItems().value().empty());
    EXPECT_EQ(model.pageCount(), 1);
    EXPECT_EQ(model.currentPageIndex(), 0);
    EXPECT_FALSE(model.isCanPageForward().value());
    EXPECT_FALSE(model.isCanPageBackward().value());
    EXPECT_EQ(model.filterByActionType(), QMEventActionType::execute);
    EXPECT_EQ(model.sortComparator(), order);
}

TEST(BlockedItemsModelLifetimeTest, AnAnswerAfterTheModelIsGoneIsDropped) {
    auto delegate = std::make_shared<test::RecordingBlockedItemsDelegate>();
    {
        // The inner scope ends the model's life after the request has reached the delegate, which
        // lives on outside it with the completion still pending.
        BlockedItemsModel model;
        model.setDelegate(delegate);
        model.reloadBlockedItems();
        drainMainQueue();
    }
    delegate->answerNextLoad(blockedRecords(1));
    // The completion knows nothing of the model's end and still queues its block. One block
    // therefore runs, fails to lock the life object and drops the list.
    EXPECT_EQ(drainMainQueue(), 1u);  // the hop back, which finds no model
}

}  // namespace
}  // namespace qm::app
