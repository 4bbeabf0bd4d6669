/*
 * Runs each update as a download followed by a hand-over to the matching handler. The hand-over
 * happens only when the download succeeded and brought a payload; otherwise the held state stays
 * as it was and the caller just gets the result. The application updates share one helper and
 * differ in the known state they send, the flags they pass, and whether the answer replaces the
 * held set or amends it.
 */
#include "agent/application-control/PolicyManager.h"

namespace qm {

PolicyManager::PolicyManager(Collaborators c)
    : storagePolicyDownloader_(
          std::make_unique<StoragePolicyDownloader>(c.makeNetworkRequest(), c.session, c.log)),
      applicationPolicyDownloader_(std::make_unique<ApplicationPolicyDownloader>(
          c.apiSource, c.makeNetworkRequest(), c.session, c.log)),
      networkPolicyDownloader_(
          std::make_unique<NetworkPolicyDownloader>(c.apiSource, c.makeNetworkRequest(), c.session, c.log)),
      applicationPolicyHandler_(std::make_unique<ApplicationPolicyHandler>(
          std::make_shared<ApplicationPolicyInternalStorage>(), c.policyDatabase, c.log)),
      storagePolicyHandler_(std::make_unique<StoragePolicyHandler>(
          std::make_shared<StoragePoliciesInternalStorage>(), c.policyDatabase)),
      networkPolicyHandler_(std::make_unique<NetworkPolicyHandler>(
          c.policyDatabase, std::make_shared<NetworkPoliciesInternalStorage>(),
          [session = c.session, apiSource = c.apiSource] {
              // Runs at each call, not once at construction, so a server address changed in the
              // session is seen the next time. A custom server goes before the session's own.
              return apiSource(session->customApiServer().value_or(session->apiServer()));
          })) {}

void PolicyManager::loadStoredPolicies(ApplicationPolicies applicationPolicies,
                                       std::vector<QMStoragePolicy> storagePolicies,
                                       std::vector<QMNetworkAccessPolicy> networkPolicies,
                                       std::vector<QMServiceTagItem> serviceTags) {
    // The last argument, true, marks data that came from the policy store, so the handler does not
    // write it back; the updates below pass false. The storage policies go straight into the
    // in-memory store for the same reason.
    applicationPolicyHandler_->savePolicies(std::move(applicationPolicies), true);
    storagePolicyHandler_->storagePoliciesInternalStorage()->setStoragePolicies(std::move(storagePolicies));
    networkPolicyHandler_->setNetworkPolicies(std::move(networkPolicies), std::move(serviceTags), true);
}

ApplicationPolicyDownloader::Result PolicyManager::download(
    ApplicationPolicies (ApplicationPolicyInternalStorage::*known)() const, bool downloadPolicies,
    bool incremental, bool withMaxBuiltInVersions, std::stop_token caller) {
    const auto& store = applicationPolicyHandler_->applicationPolicyInternalStorage();
    ApplicationPolicies state;
    std::map<std::string, std::int64_t> maxBuiltInVersions;
    // State and versions are copied in one block on the store's queue, so that both describe the
    // same moment. The block ends before the download starts, so the queue is not held while the
    // network is slow.
    store->policiesQueue().sync([&] {
        // A null member pointer leaves the state empty, and the download then starts from nothing.
        if (known) state = ((*store).*known)();
        if (withMaxBuiltInVersions)
            for (const auto& [id, version] : store->getMaxBuiltInFileVersions())
                maxBuiltInVersions.emplace(id, version);
    });
    return applicationPolicyDownloader_->downloadApplicationPolicies(
        std::move(state), downloadPolicies, incremental, std::move(maxBuiltInVersions), std::move(caller));
}

PolicyUpdateResult PolicyManager::updateAllApplicationPolicies(std::stop_token caller) {
    auto [result, policies] = download(nullptr, true, false, false, std::move(caller));
    if (result == PolicyUpdateResult::succeed && policies)
        applicationPolicyHandler_->savePolicies(std::move(*policies), false);
    return result;
}

PolicyUpdateResult PolicyManager::updateApplicationPolicies(std::stop_token caller) {
    auto [result, policies] =
        download(&ApplicationPolicyInternalStorage::getVersions, false, true, true, std::move(caller));
    if (result == PolicyUpdateResult::succeed && policies)
        applicationPolicyHandler_->updatePolicies(std::move(*policies));
    return result;
}

PolicyUpdateResult PolicyManager::redownloadApplicationFiles(std::stop_token caller) {
    auto [result, policies] =
        download(&ApplicationPolicyInternalStorage::getPolicies, false, false, false, std::move(caller));
    // savePolicies replaces the whole held set, so an answer without files must not reach it: it
    // would wipe the files that are held.
    if (result == PolicyUpdateResult::succeed && policies && !policies->files.empty())
        applicationPolicyHandler_->savePolicies(std::move(*policies), false);
    return result;
}

std::pair<PolicyUpdateResult, bool> PolicyManager::updateApplicationFilesAndVersions(std::stop_token caller) {
    auto [result, policies] = download(&ApplicationPolicyInternalStorage::getPoliciesAndVersions, false, true,
                                       true, std::move(caller));
    // Worked out before the move below, after which the files can no longer be relied on. It does
    // not look at the result, so it means something only together with succeed.
    const bool isUpdated = policies && !policies->files.empty();
    if (result == PolicyUpdateResult::succeed && isUpdated)
        applicationPolicyHandler_->updatePolicies(std::move(*policies));
    return {result, isUpdated};
}

PolicyUpdateResult PolicyManager::updateNetworkPolicies(std::stop_token caller) {
    auto [result, policies] =
        networkPolicyDownloader_->downloadNetworkPoliciesAndServiceTags(std::move(caller));
    // The pair holds the policies first and the service tags second; both are handed over in one
    // call.
    if (result == PolicyUpdateResult::succeed && policies)
        networkPolicyHandler_->setNetworkPolicies(std::move(policies->first), std::move(policies->second),
                                                  false);
    return result;
}

}  // namespace qm
