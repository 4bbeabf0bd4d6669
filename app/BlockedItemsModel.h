#pragma once

#include <memory>
#include <vector>

#include "app/BlockedItemData.h"
#include "app/BlockedItemsModelDelegate.h"
#include "app/Published.h"
#include "shared/models/QMEventActionType.h"

namespace qm::app {

// The handle of one reload. Cancelling it only marks it: a list that arrives
// afterwards is still applied, since the user who pressed Cancel still wants
// the table filled when the agent answers.
class BlockedItemsReloadTask {
  public:
    void cancel() { cancelled_ = true; }
    bool isCancelled() const { return cancelled_; }

  private:
    bool cancelled_ = false;
};

// What the blocked-items window shows: the agent's list as rows, filtered by
// kind of action, sorted, and cut into pages of 100. The current page, the
// paging flags and the reload flag are published; everything runs on the main
// thread, and the reload's steps run as main-queue blocks.
//
// After every operation: pageCount is ceil(max(filtered, 1) / 100),
// 0 <= currentPageIndex < pageCount, and displayedItems is that page's slice
// of filteredItems, whose first row carries an identifier of its own, made
// anew at every recount and page change, so that the table never takes the
// first row of a new page for one it already shows.
class BlockedItemsModel {
  public:
    static constexpr int pageSize = 100;

    BlockedItemsModel();
    ~BlockedItemsModel();
    BlockedItemsModel(const BlockedItemsModel&) = delete;
    BlockedItemsModel& operator=(const BlockedItemsModel&) = delete;

    // Published: announced before each change.
    const Signal<>& objectWillChange() const { return objectWillChange_; }
    const Published<std::vector<BlockedItemData>>& displayedItems() const { return displayedItems_; }
    const Published<bool>& isCanPageForward() const { return isCanPageForward_; }
    const Published<bool>& isCanPageBackward() const { return isCanPageBackward_; }
    const Published<bool>& isReloadInProgress() const { return isReloadInProgress_; }

    const std::vector<BlockedItemData>& allItems() const { return allItems_; }
    const std::vector<BlockedItemData>& filteredItems() const { return filteredItems_; }
    int pageCount() const { return pageCount_; }
    int currentPageIndex() const { return currentPageIndex_; }
    const std::shared_ptr<BlockedItemsReloadTask>& reloadBlockedItemsTask() const { return reloadTask_; }

    std::shared_ptr<BlockedItemsModelDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<BlockedItemsModelDelegate> delegate) { delegate_ = std::move(delegate); }

    // none shows every row; any other kind shows the rows of that kind.
    QMEventActionType filterByActionType() const { return filterByActionType_; }
    void setFilterByActionType(QMEventActionType filter);

    // The first comparator decides, each later one only breaks ties. Setting
    // it re-sorts every row and returns to the first page.
    const std::vector<BlockedItemComparator>& sortComparator() const { return sortComparator_; }
    void setSortComparator(std::vector<BlockedItemComparator> comparators);

    // False (the loading sheet's Cancel, or the end of a load) also cancels
    // the last reload's task; true only sets the flag.
    void setIsReloadInProgress(bool inProgress);

    // Starts a reload and returns at once. The flag stays set while the
    // delegate is missing or answers nothing, so the sheet stays up until the
    // user cancels it.
    void reloadBlockedItems();
    void pageBackward();
    void pageForward();

    // For a closed window: the rows go (all, then filtered, then shown);
    // the filter and the sort order stay for the next showing.
    void emptyForClosedWindow();

  private:
    struct Life {
        BlockedItemsModel* model;
    };

    void loadFromDelegate();
    void applyLoadedList(std::vector<NotificationFileInfo> list);
    void setAllItems(std::vector<BlockedItemData> items);
    void applyFilter();
    void setFilteredItems(std::vector<BlockedItemData> items);
    void recountPages();
    void updatePageNavigation();
    void updateDisplayedItems();
    void sortRows(std::vector<BlockedItemData>& rows) const;

    Signal<> objectWillChange_;
    std::shared_ptr<BlockedItemsReloadTask> reloadTask_;
    std::vector<BlockedItemData> filteredItems_;
    std::vector<BlockedItemData> allItems_;
    int pageCount_ = 1;
    int currentPageIndex_ = 0;
    Published<std::vector<BlockedItemData>> displayedItems_{objectWillChange_, {}};
    Published<bool> isCanPageForward_{objectWillChange_, false};
    Published<bool> isCanPageBackward_{objectWillChange_, false};
    Published<bool> isReloadInProgress_{objectWillChange_, false};
    std::weak_ptr<BlockedItemsModelDelegate> delegate_;
    QMEventActionType filterByActionType_ = QMEventActionType::none;
    std::vector<BlockedItemComparator> sortComparator_{{BlockedItemSortKey::dateTime, SortOrder::reverse}};
    // Blocks queued on the main queue reach the model only while it lives.
    std::shared_ptr<Life> life_;
};

}  // namespace qm::app
