/*
 * Runs one storage policy request at a time as a cancellable task and turns its outcome into a
 * result instead of an exception. The newest call owns the task slot: it cancels the task it finds
 * there, puts in its own and waits for it outside the lock, so that a later call or the destructor
 * can get in to cancel it.
 */
#include "agent/sync/StoragePolicyDownloader.h"

namespace qm {

StoragePolicyDownloader::StoragePolicyDownloader(std::shared_ptr<QMNetworkRequest> network,
                                                 std::shared_ptr<SessionStorage> session, LogSink log)
    : qmNetworkRequest_(std::move(network)), session_(std::move(session)), log_(std::move(log)) {}

StoragePolicyDownloader::~StoragePolicyDownloader() {
    std::lock_guard lock(taskMutex_);
    if (storagePolicyRequestTask_) storagePolicyRequestTask_->cancel();
}

StoragePolicyDownloader::Result StoragePolicyDownloader::downloadStoragePolicies(std::stop_token caller) {
    log_(OSLogType::debug, "Storage Policy Downloader: Getting Storage Policy data...");
    std::shared_ptr<Task> task;
    {
        std::lock_guard lock(taskMutex_);
        // Cancelling and replacing happen under one lock, so two calls at once cannot both leave a
        // task running.
        if (storagePolicyRequestTask_) storagePolicyRequestTask_->cancel();
        task = std::make_shared<Task>([this](const TaskContext& context) -> Result {
            const std::string apiServer = session_->customApiServer().value_or(session_->apiServer());
            const auto identity = session_->computerRegisterInfo();
            return {PolicyUpdateResult::succeed,
                    qmNetworkRequest_->sendStoragePolicyRequest(apiServer, identity.computerId,
                                                                identity.authKey, context.requestToken())};
        });
        storagePolicyRequestTask_ = task;
    }
    auto release = [&] {
        std::lock_guard lock(taskMutex_);
        // A newer call may have put its own task here already; clearing that one would leave it
        // out of reach of the next cancel.
        if (storagePolicyRequestTask_ == task) storagePolicyRequestTask_.reset();
    };
    // Runs at once if the caller has already stopped.
    std::stop_callback cancelWithCaller(caller, [&task] { task->cancel(); });
    try {
        Result result = task->value();
        release();
        return result;
    } catch (const std::exception& error) {
        release();
        // A cancelled request may surface as some other error, so the flags are asked as well as
        // the error.
        if (caller.stop_requested() || task->isCancelled() || isCancellation(error))
            return {PolicyUpdateResult::canceled, std::nullopt};
        log_(OSLogType::error,
             std::string("Storage Policy Downloader: Cannot get Storage Policies. ") + error.what());
        return {PolicyUpdateResult::failed, std::nullopt};
    }
}

}  // namespace qm
