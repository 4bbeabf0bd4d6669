#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "shared/models/NotificationFileInfo.h"

namespace qm::app {

// Supplies the blocked-items model with the agent's list and passes the
// user's access requests on. The application's link with the agent adopts it;
// the model holds it weakly.
class BlockedItemsModelDelegate {
  public:
    using LoadCompletion = std::function<void(std::optional<std::vector<NotificationFileInfo>>)>;

    virtual ~BlockedItemsModelDelegate() = default;

    // Fetches the agent's blocked items, in the agent's order, and calls the
    // completion once, from any thread; with nothing when the list cannot be
    // obtained (no link, the call failed). The delegate logs its failures.
    virtual void loadBlockedItems(LoadCompletion completion) = 0;
    // Asks the agent to offer the user the request-access window for the item.
    virtual void requestAccess(const NotificationFileInfo& info) = 0;
};

}  // namespace qm::app
