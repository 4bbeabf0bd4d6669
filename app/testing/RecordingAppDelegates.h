#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "app/BlockedItemsModelDelegate.h"
#include "app/RealtimeUnifiedAuditModelDelegate.h"

namespace qm::test {

// Keeps every load's completion for the test to answer (or never answer), and
// every access request.
class RecordingBlockedItemsDelegate : public app::BlockedItemsModelDelegate {
  public:
    void loadBlockedItems(LoadCompletion completion) override {
        pendingLoads.push_back(std::move(completion));
    }
    void requestAccess(const NotificationFileInfo& info) override { accessRequests.push_back(info); }

    // Answers the oldest load still waiting.
    void answerNextLoad(std::optional<std::vector<NotificationFileInfo>> list) {
        auto completion = std::move(pendingLoads.front());
        pendingLoads.erase(pendingLoads.begin());
        completion(std::move(list));
    }

    std::vector<LoadCompletion> pendingLoads;
    std::vector<NotificationFileInfo> accessRequests;
};

// Records the feed's start and stop calls; start answers startAnswer.
class RecordingRealtimeAuditDelegate : public app::RealtimeUnifiedAuditModelDelegate {
  public:
    enum class Call { start, stop };

    bool startRealtimeUnifiedAudit() override {
        calls.push_back(Call::start);
        return startAnswer;
    }
    void stopRealtimeUnifiedAudit() override { calls.push_back(Call::stop); }

    bool startAnswer = true;
    std::vector<Call> calls;
};

}  // namespace qm::test
