#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "agent/core/SessionStorage.h"
#include "agent/sync/CancellableTask.h"
#include "shared/base/LogSink.h"
#include "shared/models/QMNetworkAccessPolicy.h"
#include "shared/models/QMServiceTagItem.h"
#include "shared/policy/PolicyUpdateResult.h"
#include "shared/server/QMNetworkRequest.h"

namespace qm {

// Fetches the network access policies and the service tags they refer to,
// every tag stamped with the API source of the server it came from. A full
// download and a tag update share one running flag: while either runs, a call
// of either kind is answered alreadyRunning.
class NetworkPolicyDownloader {
  public:
    using Policies = std::pair<std::vector<QMNetworkAccessPolicy>, std::vector<QMServiceTagItem>>;
    using PoliciesResult = std::pair<PolicyUpdateResult, std::optional<Policies>>;
    using TagsResult = std::pair<PolicyUpdateResult, std::optional<std::vector<QMServiceTagItem>>>;

    explicit NetworkPolicyDownloader(
        ApiSourceFunction apiSource,
        std::shared_ptr<QMNetworkRequest> network = std::make_shared<QMNetworkRequest>(),
        std::shared_ptr<SessionStorage> session = SessionStorage::shared(), LogSink log = systemLogSink());
    ~NetworkPolicyDownloader();
    NetworkPolicyDownloader(const NetworkPolicyDownloader&) = delete;
    NetworkPolicyDownloader& operator=(const NetworkPolicyDownloader&) = delete;

    // Blocks until done; never throws. All policies, then all tags from item 0;
    // nothing unless both arrive. Stopping `caller` cancels the download.
    PoliciesResult downloadNetworkPoliciesAndServiceTags(std::stop_token caller = {});
    // The tags after `tagItemId` (0: all of them).
    TagsResult updateServiceTags(std::int64_t tagItemId, std::stop_token caller = {});

    bool isPolicyUpdateRunning() const { return isPolicyUpdateRunning_.load(); }

    // The tags after `tagItemId` from `apiServer`, each with its API source.
    std::vector<QMServiceTagItem> downloadServiceTags(const TaskContext& task, const std::string& apiServer,
                                                      std::int64_t tagItemId) const;

  private:
    template <class Result>
    Result run(std::shared_ptr<CancellableTask<Result>>& slot, const char* skipLine, const char* errorPrefix,
               std::function<Result(const TaskContext&)> body, std::stop_token caller);
    std::string apiServer() const;

    const ApiSourceFunction apiSource_;
    const std::shared_ptr<QMNetworkRequest> qmNetworkRequest_;
    const std::shared_ptr<SessionStorage> session_;
    const LogSink log_;
    std::mutex taskMutex_;
    // Guarded by taskMutex_.
    std::shared_ptr<CancellableTask<PoliciesResult>> networkPolicyRequestTask_;
    std::shared_ptr<CancellableTask<TagsResult>> serviceTagsUpdateRequestTask_;
    std::atomic<bool> isPolicyUpdateRunning_{false};
};

}  // namespace qm
