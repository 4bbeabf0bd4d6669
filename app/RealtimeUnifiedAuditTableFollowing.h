#pragma once

#include <cstddef>
#include <functional>

#include "app/DeferredUpdate.h"
#include "app/Published.h"
#include "app/RealtimeUnifiedAuditModel.h"

namespace qm::app {

// How the live-audit table follows the newest row, apart from drawing: the
// table reports when the last row's first cell comes into and leaves its
// view, and is asked to scroll the last row to the bottom. Scrolling the
// newest row out of sight stops following (through lastRowVisible, which the
// content turns into autoScrollActive and the Now button); bringing it back in
// a list longer than the visible rows resumes it.
class RealtimeUnifiedAuditTableFollowing {
  public:
    // The height the table assumes for one row when it counts the rows that fit.
    static constexpr double visibleRowHeight = 13.75;

    RealtimeUnifiedAuditTableFollowing(RealtimeUnifiedAuditModel& model,
                                       std::function<void()> scrollToLastRow);
    RealtimeUnifiedAuditTableFollowing(const RealtimeUnifiedAuditTableFollowing&) = delete;
    RealtimeUnifiedAuditTableFollowing& operator=(const RealtimeUnifiedAuditTableFollowing&) = delete;

    // Taken once per showing of the table, from its height then; 0 until
    // then, so that the last row coming into view counts as more rows than fit.
    void tableShown(double viewportHeight);
    void tableHidden() { visibleRowsCount_ = 0; }
    int visibleRowsCount() const { return visibleRowsCount_; }

    void lastRowCellAppeared();
    void lastRowCellDisappeared();

  private:
    void followChanges();

    RealtimeUnifiedAuditModel& model_;
    std::function<void()> scrollToLastRow_;
    int visibleRowsCount_ = 0;
    std::size_t seenRowCount_;
    bool seenAutoScrollActive_;
    DeferredUpdate update_;
    Subscription subscription_;
};

}  // namespace qm::app
