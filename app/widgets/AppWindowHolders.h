#pragma once

#include <memory>
#include <vector>

#include "app/AppDelegateCollaborators.h"
#include "app/widgets/BlockedItemsWindow.h"
#include "app/widgets/RealtimeUnifiedAuditWindow.h"

namespace qm::app {

// The two windows as the application delegate drives them: made once at
// launch with their model's delegate, brought to the front from the menu,
// and only hidden when closed. Main thread only.
class BlockedItemsWindowHolder : public AppWindowControl {
  public:
    explicit BlockedItemsWindowHolder(std::weak_ptr<BlockedItemsModelDelegate> delegate);
    // Centred, shown, raised, activated; then the list is reloaded.
    void bringToFront() override;
    BlockedItemsWindow& window() { return window_; }

  private:
    BlockedItemsWindow window_;
};

class RealtimeUnifiedAuditWindowHolder : public AppAuditWindowControl {
  public:
    explicit RealtimeUnifiedAuditWindowHolder(std::weak_ptr<RealtimeUnifiedAuditModelDelegate> delegate);
    // Centred, shown, raised, activated; the feed is started from the window.
    void bringToFront() override;
    bool isVisible() const override;
    void addEvents(const std::vector<RealtimeUnifiedAuditEventInfo>& events) override;
    RealtimeUnifiedAuditWindow& window() { return window_; }

  private:
    RealtimeUnifiedAuditWindow window_;
};

}  // namespace qm::app
