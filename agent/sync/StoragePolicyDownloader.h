#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "agent/core/SessionStorage.h"
#include "agent/sync/CancellableTask.h"
#include "shared/base/LogSink.h"
#include "shared/models/QMStoragePolicy.h"
#include "shared/policy/PolicyUpdateResult.h"
#include "shared/server/QMNetworkRequest.h"

namespace qm {

// Fetches the computer's storage policies. It has no running flag: a new
// call cancels the download before it, whose caller then gets canceled.
class StoragePolicyDownloader {
  public:
    using Result = std::pair<PolicyUpdateResult, std::optional<std::vector<QMStoragePolicy>>>;

    explicit StoragePolicyDownloader(
        std::shared_ptr<QMNetworkRequest> network = std::make_shared<QMNetworkRequest>(),
        std::shared_ptr<SessionStorage> session = SessionStorage::shared(), LogSink log = systemLogSink());
    ~StoragePolicyDownloader();
    StoragePolicyDownloader(const StoragePolicyDownloader&) = delete;
    StoragePolicyDownloader& operator=(const StoragePolicyDownloader&) = delete;

    // Blocks until done; never throws. Stopping `caller` cancels the download.
    Result downloadStoragePolicies(std::stop_token caller = {});

  private:
    using Task = CancellableTask<Result>;

    const std::shared_ptr<QMNetworkRequest> qmNetworkRequest_;
    const std::shared_ptr<SessionStorage> session_;
    const LogSink log_;
    std::mutex taskMutex_;
    std::shared_ptr<Task> storagePolicyRequestTask_;  // guarded by taskMutex_
};

}  // namespace qm
