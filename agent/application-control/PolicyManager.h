#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <utility>
#include <vector>

#include "agent/application-control/ApplicationPolicyHandler.h"
#include "agent/core/SessionStorage.h"
#include "agent/network-control/NetworkPolicyHandler.h"
#include "agent/storage-control/StoragePolicyHandler.h"
#include "agent/stores/PolicyDatabase.h"
#include "agent/sync/ApplicationPolicyDownloader.h"
#include "agent/sync/NetworkPolicyDownloader.h"
#include "agent/sync/StoragePolicyDownloader.h"
#include "shared/base/LogSink.h"
#include "shared/policy/PolicyUtils.h"
#include "shared/server/QMNetworkRequest.h"

namespace qm {

// Owns the policy state the management server sends: the three downloaders
// and the three handlers that put what they fetch into the in-memory stores
// and the policy store. Every component that needs a policy decision reaches
// the in-memory stores through it.
class PolicyManager {
  public:
    struct Collaborators {
        std::shared_ptr<PolicyDatabase> policyDatabase;
        std::shared_ptr<SessionStorage> session = SessionStorage::shared();
        // Each downloader gets a request object of its own.
        std::function<std::shared_ptr<QMNetworkRequest>()> makeNetworkRequest = [] {
            return std::make_shared<QMNetworkRequest>();
        };
        // The source downloads from a server address are stamped with.
        ApiSourceFunction apiSource = [](const std::string& serverUrl) {
            return PolicyUtils::apiSource(serverUrl);
        };
        LogSink log = systemLogSink();
    };

    explicit PolicyManager(Collaborators collaborators);
    virtual ~PolicyManager() = default;
    PolicyManager(const PolicyManager&) = delete;
    PolicyManager& operator=(const PolicyManager&) = delete;

    // At start, what the policy store holds goes into the in-memory stores;
    // nothing is written back.
    virtual void loadStoredPolicies(ApplicationPolicies applicationPolicies,
                                    std::vector<QMStoragePolicy> storagePolicies,
                                    std::vector<QMNetworkAccessPolicy> networkPolicies,
                                    std::vector<QMServiceTagItem> serviceTags);

    // Each blocks until its download ends; stopping `caller` cancels it.
    // Everything again, replacing what is held.
    virtual PolicyUpdateResult updateAllApplicationPolicies(std::stop_token caller = {});
    // The policies, and the files changed since the held versions.
    virtual PolicyUpdateResult updateApplicationPolicies(std::stop_token caller = {});
    // Every file of the held policies again, replacing what is held when any arrives.
    virtual PolicyUpdateResult redownloadApplicationFiles(std::stop_token caller = {});
    // The files changed since the held versions, for the held policies; true
    // when the answer held any file (read only with succeed).
    virtual std::pair<PolicyUpdateResult, bool> updateApplicationFilesAndVersions(
        std::stop_token caller = {});
    virtual PolicyUpdateResult updateNetworkPolicies(std::stop_token caller = {});

    StoragePolicyDownloader& storagePolicyDownloader() { return *storagePolicyDownloader_; }
    ApplicationPolicyDownloader& applicationPolicyDownloader() { return *applicationPolicyDownloader_; }
    NetworkPolicyDownloader& networkPolicyDownloader() { return *networkPolicyDownloader_; }
    StoragePolicyHandler& storagePolicyHandler() { return *storagePolicyHandler_; }
    ApplicationPolicyHandler& applicationPolicyHandler() { return *applicationPolicyHandler_; }
    NetworkPolicyHandler& networkPolicyHandler() { return *networkPolicyHandler_; }

  private:
    // Reads the known state on the store's queue and downloads with the flags.
    ApplicationPolicyDownloader::Result download(
        ApplicationPolicies (ApplicationPolicyInternalStorage::*known)() const, bool downloadPolicies,
        bool incremental, bool withMaxBuiltInVersions, std::stop_token caller);

    const std::unique_ptr<StoragePolicyDownloader> storagePolicyDownloader_;
    const std::unique_ptr<ApplicationPolicyDownloader> applicationPolicyDownloader_;
    const std::unique_ptr<NetworkPolicyDownloader> networkPolicyDownloader_;
    const std::unique_ptr<ApplicationPolicyHandler> applicationPolicyHandler_;
    const std::unique_ptr<StoragePolicyHandler> storagePolicyHandler_;
    const std::unique_ptr<NetworkPolicyHandler> networkPolicyHandler_;
};

}  // namespace qm
