#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "app/AppCommunication.h"
#include "app/AppCommunicationDelegate.h"
#include "app/AppStatusMenuControl.h"
#include "app/BlockedItemsModelDelegate.h"
#include "app/RealtimeUnifiedAuditModelDelegate.h"
#include "platform/dispatch/DispatchQueue.h"
#include "shared/foundation/RWLockValue.h"

namespace qm::app {

// The application delegate's side of the link with the agent: how it answers
// a lost link, and what it does with the link for the blocked-items and the
// realtime audit models. The link may be absent (not made yet, or given up).
class AppDelegateCommunication final : public AppCommunicationDelegate,
                                       public BlockedItemsModelDelegate,
                                       public RealtimeUnifiedAuditModelDelegate,
                                       public std::enable_shared_from_this<AppDelegateCommunication> {
  public:
    // `mainQueue`: where the menu is changed (the main queue in the program).
    AppDelegateCommunication(std::shared_ptr<AppStatusMenuControl> menu,
                             DispatchQueue mainQueue = DispatchQueue::main());

    // Takes the link and becomes its delegate; none lets it go.
    void setCommunication(std::shared_ptr<AppCommunication> communication);
    std::shared_ptr<AppCommunication> communication() const;

    // Connects, enables the items that need the agent and hands the agent
    // the new endpoint; then runs what the owner set to follow a start.
    void startCommunication();
    // What follows every start once the endpoint was handed over (the
    // settings exchange); also after the restart of an invalidated link.
    void setAfterStart(std::function<void()> afterStart) { afterStart_ = std::move(afterStart); }

    void communicationInterrupted() override;
    void communicationInvalidated() override;

    // The window, once made; none before.
    void setRealtimeUnifiedAuditWindow(std::shared_ptr<RealtimeAuditWindowControl> window);

    // Two of the agent's calls back, on the queue of the incoming message.
    void showDebugOptions(bool show);
    // A batch reaches the window while it shows; while it is hidden the agent
    // is asked to stop the feed; before the window exists it is dropped.
    void realtimeUnifiedAuditReceived(std::vector<RealtimeUnifiedAuditEventInfo> events);

    void loadBlockedItems(LoadCompletion completion) override;
    void requestAccess(const NotificationFileInfo& info) override;
    bool startRealtimeUnifiedAudit() override;
    void stopRealtimeUnifiedAudit() override;

  private:
    // Both changes a lost link makes to the menu, on the main queue.
    void disableAgentItems();

    const std::shared_ptr<AppStatusMenuControl> menu_;
    const DispatchQueue mainQueue_;
    RWLockValue<std::shared_ptr<AppCommunication>> communication_;
    RWLockValue<std::function<void()>> afterStart_;
    // Read and written on the main queue only.
    std::shared_ptr<RealtimeAuditWindowControl> realtimeUnifiedAuditWindow_;
};

}  // namespace qm::app
