/*
 * Keeps the live-audit table at its newest row by comparing the model's row count and auto-scroll
 * state with those last seen. Model announcements come before the change, so they only request an
 * update, and followChanges later reads the new values. Cell reports from the table go the other
 * way, into lastRowVisible.
 */
#include "app/RealtimeUnifiedAuditTableFollowing.h"

#include <utility>

namespace qm::app {

RealtimeUnifiedAuditTableFollowing::RealtimeUnifiedAuditTableFollowing(RealtimeUnifiedAuditModel& model,
                                                                       std::function<void()> scrollToLastRow)
    : model_(model),
      scrollToLastRow_(std::move(scrollToLastRow)),
      seenRowCount_(model.displayedItems().value().size()),
      seenAutoScrollActive_(model.autoScrollActive().value()),
      update_([this] { followChanges(); }),
      subscription_(model.objectWillChange().connect([this] { update_.request(); })) {}

void RealtimeUnifiedAuditTableFollowing::tableShown(double viewportHeight) {
    // Partly visible rows are not counted: a height of 100 gives 7.27, so 7.
    visibleRowsCount_ = viewportHeight > 0 ? static_cast<int>(viewportHeight / visibleRowHeight) : 0;
}

void RealtimeUnifiedAuditTableFollowing::lastRowCellAppeared() {
    const auto rows = model_.displayedItems().value().size();
    if (static_cast<std::size_t>(visibleRowsCount_) < rows) {
        model_.setLastRowVisible(true);
    } else {
        // Every row fits: the newest one in view says nothing about following.
        model_.setLastRowVisible(model_.autoScrollActive().value());
    }
}

void RealtimeUnifiedAuditTableFollowing::lastRowCellDisappeared() {
    model_.setLastRowVisible(false);
}

void RealtimeUnifiedAuditTableFollowing::followChanges() {
    const auto& rows = model_.displayedItems().value();
    const bool autoScroll = model_.autoScrollActive().value();
    const bool rowCountChanged = rows.size() != seenRowCount_;
    const bool followingResumed = autoScroll && !seenAutoScrollActive_;
    // Recorded even when not following, so rows that arrived meanwhile do not count as new later;
    // resuming scrolls through followingResumed instead.
    seenRowCount_ = rows.size();
    seenAutoScrollActive_ = autoScroll;
    if (!autoScroll || rows.empty()) return;
    if (rowCountChanged && !model_.lastRowVisible().value()) model_.setLastRowVisible(true);
    if (rowCountChanged || followingResumed) scrollToLastRow_();
}

}  // namespace qm::app
