/*
 * Forwards the application delegate's calls to windows held by value, passing each model its
 * delegate as a weak_ptr, so a holder does not itself keep that delegate alive.
 */
#include "app/widgets/AppWindowHolders.h"

#include "shared/ui/QMWindowHelpers.h"

namespace qm::app {

BlockedItemsWindowHolder::BlockedItemsWindowHolder(std::weak_ptr<BlockedItemsModelDelegate> delegate) {
    window_.model().setDelegate(std::move(delegate));
}

void BlockedItemsWindowHolder::bringToFront() {
    window_.showWindow();
}

RealtimeUnifiedAuditWindowHolder::RealtimeUnifiedAuditWindowHolder(
    std::weak_ptr<RealtimeUnifiedAuditModelDelegate> delegate) {
    window_.model().setDelegate(std::move(delegate));
}

void RealtimeUnifiedAuditWindowHolder::bringToFront() {
    setPositionToCenter(window_);
    // The unqualified name would find this method, which takes no argument, so the helper needs
    // its prefix.
    qm::bringToFront(window_);
}

bool RealtimeUnifiedAuditWindowHolder::isVisible() const {
    return window_.isVisible();
}

void RealtimeUnifiedAuditWindowHolder::addEvents(const std::vector<RealtimeUnifiedAuditEventInfo>& events) {
    window_.addEvents(events);
}

}  // namespace qm::app
