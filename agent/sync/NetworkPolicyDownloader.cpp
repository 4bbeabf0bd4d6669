/*
 * Both public downloads wrap their requests in a body and pass it to run, which claims the shared
 * flag, blocks on a cancellable task and turns its outcome into a result pair. Both bodies end in
 * downloadServiceTags, which fetches the tags and stamps them. The flag is claimed before a task
 * exists and cleared only once the task has left its slot, so a call made in between returns
 * before it sends a request. A failure or cancellation yields an empty optional beside its result
 * code.
 */
#include "agent/sync/NetworkPolicyDownloader.h"

namespace qm {

namespace {
constexpr const char* kNetworkPolicyLogPrefix = "Network Policy Downloader: ";
}

NetworkPolicyDownloader::NetworkPolicyDownloader(ApiSourceFunction apiSource,
                                                 std::shared_ptr<QMNetworkRequest> network,
                                                 std::shared_ptr<SessionStorage> session, LogSink log)
    : apiSource_(std::move(apiSource)),
      qmNetworkRequest_(std::move(network)),
      session_(std::move(session)),
      log_(std::move(log)) {}

NetworkPolicyDownloader::~NetworkPolicyDownloader() {
    // run fills and clears the slots under this same lock, so they can't change between the check
    // and the cancel.
    std::lock_guard lock(taskMutex_);
    if (networkPolicyRequestTask_) networkPolicyRequestTask_->cancel();
    if (serviceTagsUpdateRequestTask_) serviceTagsUpdateRequestTask_->cancel();
}

std::string NetworkPolicyDownloader::apiServer() const {
    // A custom server wins over the regular one. The argument of value_or is evaluated either way,
    // so the regular address is read even when it isn't used.
    return session_->customApiServer().value_or(session_->apiServer());
}

template <class Result>
Result NetworkPolicyDownloader::run(std::shared_ptr<CancellableTask<Result>>& slot, const char* skipLine,
                                    const char* errorPrefix, std::function<Result(const TaskContext&)> body,
                                    std::stop_token caller) {
    bool expected = false;
    // The exchange lets one caller turn false into true. A loser returns at once, without waiting
    // and without touching either slot.
    if (!isPolicyUpdateRunning_.compare_exchange_strong(expected, true)) {
        log_(OSLogType::debug, std::string(kNetworkPolicyLogPrefix) + skipLine);
        return {PolicyUpdateResult::alreadyRunning, std::nullopt};
    }
    std::shared_ptr<CancellableTask<Result>> task;
    {
        std::lock_guard lock(taskMutex_);
        if (slot) slot->cancel();
        task = std::make_shared<CancellableTask<Result>>(std::move(body));
        slot = task;
    }
    // Only the waiter of the task still held clears the flag.
    auto finish = [&] {
        std::lock_guard lock(taskMutex_);
        if (slot == task) {
            slot.reset();
            isPolicyUpdateRunning_.store(false);
        }
    };
    // If the caller has already stopped, the callback runs inside this constructor, so the task is
    // cancelled before value() is reached. Declared after task, it is destroyed first, which keeps
    // the captured reference valid.
    std::stop_callback cancelWithCaller(caller, [&task] { task->cancel(); });
    try {
        Result result = task->value();
        finish();
        return result;
    } catch (const std::exception& error) {
        // A cancellation can also arrive as an exception, but it is not logged as an error. The
        // caller's token, the task and the exception are each asked, since one of them is enough
        // to make the result canceled.
        if (!(caller.stop_requested() || task->isCancelled() || isCancellation(error)))
            log_(OSLogType::error, std::string(kNetworkPolicyLogPrefix) + errorPrefix + error.what());
        finish();
        return {caller.stop_requested() || task->isCancelled() || isCancellation(error)
                    ? PolicyUpdateResult::canceled
                    : PolicyUpdateResult::failed,
                std::nullopt};
    }
}

NetworkPolicyDownloader::PoliciesResult NetworkPolicyDownloader::downloadNetworkPoliciesAndServiceTags(
    std::stop_token caller) {
    log_(OSLogType::debug,
         std::string(kNetworkPolicyLogPrefix) + "Downloading all Network Access Policies and Tags...");
    return run<PoliciesResult>(
        networkPolicyRequestTask_, "Policy update is running. Skip this one...",
        "Cannot download Network Policies and Tags. ",
        [this](const TaskContext& task) -> PoliciesResult {
            // Read once and passed on, so policies and tags come from the same address even if the
            // session's server changes between the two requests.
            const std::string server = apiServer();
            const auto identity = session_->computerRegisterInfo();
            auto policies = qmNetworkRequest_->sendNetworkAccessPolicyRequest(
                server, identity.computerId, identity.authKey, task.requestToken());
            // If this throws, the policies already fetched are dropped and run returns neither
            // list.
            auto tags = downloadServiceTags(task, server, 0);
            return {PolicyUpdateResult::succeed, Policies{std::move(policies), std::move(tags)}};
        },
        std::move(caller));
}

NetworkPolicyDownloader::TagsResult NetworkPolicyDownloader::updateServiceTags(std::int64_t tagItemId,
                                                                               std::stop_token caller) {
    log_(OSLogType::debug, std::string(kNetworkPolicyLogPrefix) + "Updating Network Access Policy data...");
    return run<TagsResult>(
        serviceTagsUpdateRequestTask_, "Policy update is running. Skip this tags update one...",
        "Cannot get Network Policies. ",
        [this, tagItemId](const TaskContext& task) -> TagsResult {
            return {PolicyUpdateResult::succeed, downloadServiceTags(task, apiServer(), tagItemId)};
        },
        std::move(caller));
}

std::vector<QMServiceTagItem> NetworkPolicyDownloader::downloadServiceTags(const TaskContext& task,
                                                                           const std::string& apiServer,
                                                                           std::int64_t tagItemId) const {
    const std::string source = apiSource_(apiServer);
    const auto identity = session_->computerRegisterInfo();
    auto tags = qmNetworkRequest_->sendGetServiceTag(apiServer, identity.computerId, identity.authKey,
                                                     tagItemId, task.requestToken());
    // Replaces a source the answer may have carried, so the stamp depends only on the server
    // asked.
    for (auto& tag : tags) tag.setApiSource(source);
    return tags;
}

}  // namespace qm
