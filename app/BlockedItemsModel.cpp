/*
 * Carries the agent's list from a reload to the page on screen. The rows pass through one chain,
 * in which each stage triggers the next: all rows, filtered rows, page count and index, then flags
 * and displayed slice. Sorting happens before that chain, because filtering and slicing only copy
 * rows in the order they find them. A reload crosses the main queue twice, once to ask the
 * delegate and once to apply its answer.
 */
#include "app/BlockedItemsModel.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "app/RowSorting.h"
#include "platform/dispatch/DispatchQueue.h"
#include "shared/models/QMCodeTraits.h"

namespace qm::app {

BlockedItemsModel::BlockedItemsModel() : life_(std::make_shared<Life>(Life{this})) {}

BlockedItemsModel::~BlockedItemsModel() = default;

void BlockedItemsModel::setFilterByActionType(QMEventActionType filter) {
    filterByActionType_ = filter;
    applyFilter();
}

void BlockedItemsModel::setSortComparator(std::vector<BlockedItemComparator> comparators) {
    sortComparator_ = std::move(comparators);
    // Both lists, so that a later change of the filter keeps the new order.
    sortRows(allItems_);
    sortRows(filteredItems_);
    recountPages();
}

void BlockedItemsModel::setIsReloadInProgress(bool inProgress) {
    isReloadInProgress_.set(inProgress);
    // There is no task before the first reload, so clearing the flag then cancels nothing.
    if (!inProgress && reloadTask_) reloadTask_->cancel();
}

void BlockedItemsModel::reloadBlockedItems() {
    setIsReloadInProgress(true);
    // An earlier reload is left to finish: whichever list arrives last is
    // shown.
    reloadTask_ = std::make_shared<BlockedItemsReloadTask>();
    // The block holds only a weak handle to the life object, which the model alone owns, so a
    // block that runs after the model is destroyed finds nothing and does not touch it.
    DispatchQueue::main().async([weakLife = std::weak_ptr<Life>(life_)] {
        if (const auto life = weakLife.lock()) life->model->loadFromDelegate();
    });
}

void BlockedItemsModel::loadFromDelegate() {
    const auto delegate = delegate_.lock();
    if (!delegate) return;
    delegate->loadBlockedItems(
        [weakLife = std::weak_ptr<Life>(life_)](std::optional<std::vector<NotificationFileInfo>> list) {
            if (!list) return;
            // The completion may run on any thread, so the list is moved into a main-queue block
            // before any row is touched.
            DispatchQueue::main().async([weakLife, list = std::move(*list)]() mutable {
                if (const auto life = weakLife.lock()) life->model->applyLoadedList(std::move(list));
            });
        });
}

void BlockedItemsModel::applyLoadedList(std::vector<NotificationFileInfo> list) {
    std::vector<BlockedItemData> rows;
    rows.reserve(list.size());
    for (auto& info : list) rows.emplace_back(std::move(info));
    // Sorted before being stored, since the filter step keeps the order but never makes one.
    sortRows(rows);
    setAllItems(std::move(rows));
    // Cleared last, so whoever reacts to the flag finds the new rows already in place.
    setIsReloadInProgress(false);
}

void BlockedItemsModel::setAllItems(std::vector<BlockedItemData> items) {
    allItems_ = std::move(items);
    applyFilter();
}

void BlockedItemsModel::applyFilter() {
    if (filterByActionType_ == QMEventActionType::none) {
        setFilteredItems(allItems_);
        return;
    }
    const auto wanted = rawValue(filterByActionType_);
    std::vector<BlockedItemData> filtered;
    for (const auto& item : allItems_) {
        if (rawValue(item.info.actionType()) == wanted) filtered.push_back(item);
    }
    setFilteredItems(std::move(filtered));
}

void BlockedItemsModel::setFilteredItems(std::vector<BlockedItemData> items) {
    filteredItems_ = std::move(items);
    recountPages();
}

void BlockedItemsModel::recountPages() {
    const std::size_t count = filteredItems_.size();
    // An empty list still counts as one page, which keeps index 0 valid; 250 rows give ceil(2.5),
    // so 3 pages.
    pageCount_ = count == 0 ? 1 : static_cast<int>(std::ceil(static_cast<double>(count) / double{pageSize}));
    currentPageIndex_ = 0;
    updatePageNavigation();
    updateDisplayedItems();
}

void BlockedItemsModel::updatePageNavigation() {
    if (pageCount_ < 2) {
        isCanPageForward_.set(false);
        isCanPageBackward_.set(false);
    } else if (currentPageIndex_ == 0) {
        isCanPageForward_.set(true);
        isCanPageBackward_.set(false);
    } else {
        isCanPageForward_.set(currentPageIndex_ + 1 != pageCount_);
        isCanPageBackward_.set(true);
    }
}

void BlockedItemsModel::updateDisplayedItems() {
    if (filteredItems_.empty()) {
        displayedItems_.set({});
        return;
    }
    // Page index 2 of 250 rows starts at 200 and would end at 300; the minimum cuts it to 250.
    const std::size_t start = static_cast<std::size_t>(currentPageIndex_) * pageSize;
    const std::size_t end = std::min(start + pageSize, filteredItems_.size());
    std::vector<BlockedItemData> page(filteredItems_.begin() + static_cast<std::ptrdiff_t>(start),
                                      filteredItems_.begin() + static_cast<std::ptrdiff_t>(end));
    // The page is a copy, so the filtered row keeps its own identifier.
    if (!page.empty()) page.front().id = UUID::random();
    displayedItems_.set(std::move(page));
}

void BlockedItemsModel::pageBackward() {
    if (currentPageIndex_ == 0) return;
    --currentPageIndex_;
    updatePageNavigation();
    updateDisplayedItems();
}

void BlockedItemsModel::pageForward() {
    if (currentPageIndex_ + 1 == pageCount_) return;
    ++currentPageIndex_;
    updatePageNavigation();
    updateDisplayedItems();
}

void BlockedItemsModel::emptyForClosedWindow() {
    setAllItems({});
    setFilteredItems({});
    displayedItems_.set({});
}

void BlockedItemsModel::sortRows(std::vector<BlockedItemData>& rows) const {
    const auto& comparators = sortComparator_;
    // The first comparator that tells the rows apart decides. A full tie returns false both ways,
    // as a strict ordering requires, and the stable sort then leaves such rows in their earlier
    // order.
    stableSortRows(rows, [&comparators](const BlockedItemData& a, const BlockedItemData& b) {
        for (const auto& comparator : comparators) {
            const int order = comparator.compare(a, b);
            if (order != 0) return order < 0;
        }
        return false;
    });
}

}  // namespace qm::app
