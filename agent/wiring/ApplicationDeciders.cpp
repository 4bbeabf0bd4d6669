/*
 * Builds the objects that answer endpoint security events, and the monitor that network control
 * asks about pinfolding. The event monitors work on the policy stores of one policy manager, and
 * those that cache answers share one events cache, so clearing it reaches them all. Small adapters
 * fit the exclusion, cache and elevation code to the interfaces the deciders need. References back
 * to the application are weak, so nothing built here keeps it alive. The application must already
 * be owned by a shared_ptr, and its policy manager and events reporter must exist, since they are
 * dereferenced without a check.
 */
#include <memory>

#include "agent/application-control/ApplicationControlEventMonitor.h"
#include "agent/application-control/ApplicationPolicyHandler.h"
#include "agent/application-control/CertificateAndHashCache.h"
#include "agent/application-control/PolicyManager.h"
#include "agent/elevation/ElevationControlManager.h"
#include "agent/endpoint-security/install-monitor/InstallEventMonitor.h"
#include "agent/maintenance/ExclusionsHelper.h"
#include "agent/network-control/NetworkControlManager.h"
#include "agent/network-control/NetworkPinfoldingDecider.h"
#include "agent/network-control/NetworkPolicyHandler.h"
#include "agent/pinfolding/FcntlEventsStorage.h"
#include "agent/pinfolding/NetworkPinfoldingMonitor.h"
#include "agent/pinfolding/PinfoldingExecuteEventMonitor.h"
#include "agent/pinfolding/PinfoldingStorageEventMonitor.h"
#include "agent/reporting/EventsCacheManager.h"
#include "agent/reporting/EventsReporter.h"
#include "agent/storage-control/StorageControlEventMonitor.h"
#include "agent/storage-control/StoragePolicyHandler.h"
#include "agent/stores/PolicyDatabase.h"
#include "agent/wiring/Application.h"
#include "shared/base/UserInfoHelper.h"
#include "shared/disk/DisksManager.h"

namespace qm {

namespace {

// The exclusion rules of the maintenance subsystem, over the policy store's
// exclusions as they stand at each question (none before the store loads).
class StoredExclusionRules final : public ESExclusionRules {
  public:
    // Takes a weak pointer, so the rules do not prolong the life of the database.
    explicit StoredExclusionRules(std::weak_ptr<PolicyDatabase> policyDatabase)
        : policyDatabase_(std::move(policyDatabase)) {}

    // Needs no database, so these fixed exclusions hold before the store loads and after the
    // database is gone.
    bool isAlwaysExcluded(const QMESProcess& process) const override {
        return ExclusionsHelper::isAlwaysExcluded(process);
    }
    bool isProductExecutable(const std::string& path) const override {
        return ExclusionsHelper::isProductExecutable(path);
    }
    bool isExcluded(const QMESProcess& process, const std::string& username,
                    QMExclusionType exclusionType) const override {
        // Locked anew for each question, and the local pointer keeps the database alive until the
        // answer is given. With no database or no loaded storage, a null storage is passed on and
        // the helper decides without stored exclusions.
        const auto database = policyDatabase_.lock();
        const auto exclusions = database ? database->exclusionsStorage() : nullptr;
        return ExclusionsHelper::isExcluded(exclusions.get(), process, username, exclusionType);
    }

  private:
    const std::weak_ptr<PolicyDatabase> policyDatabase_;
};

// The event client's per-product clears, on the caches its monitors share.
class EventsCachesOfTheMonitors final : public EventsCachesClearing {
  public:
    explicit EventsCachesOfTheMonitors(std::shared_ptr<EventsCacheManager> caches)
        : caches_(std::move(caches)) {}

    void clearApplicationControlCaches() override { caches_->clearApplicationControlCaches(); }
    void clearStorageControlCaches() override { caches_->clearStorageControlCaches(); }
    void clearPinfoldingCaches() override { caches_->clearPinfoldingCaches(); }
    void clearAll() override { caches_->clearAll(); }

  private:
    // Has to be the very instance the monitors were built with; clearing another one would leave
    // their cached answers in force.
    const std::shared_ptr<EventsCacheManager> caches_;
};

// The sudo watch's questions: the elevation decision for sudo, and whether
// the user is an administrator already (whom the watch leaves alone).
class ElevationControlDecider final : public ElevationDecider {
  public:
    explicit ElevationControlDecider(std::shared_ptr<ElevationControlManager> manager)
        : manager_(std::move(manager)) {}

    // Reduces the status to yes or no: any status other than allowed counts as a refusal.
    bool checkModulePolicy(const std::string& username, bool isSudo) override {
        return manager_->checkModulePolicy(username, isSudo) == AuthorizationStatus::allowed;
    }
    bool isAdmin(const std::string& username) override { return UserInfoHelper::isAdmin(username); }

  private:
    const std::shared_ptr<ElevationControlManager> manager_;
};

}  // namespace

// Returns the monitor fully set up. It uses the same certificate cache, policy database and
// application policies as the event monitors below. The network events cache it gets is a pointer
// without an owner, with a use count of zero, so a weak_ptr made from it would lock to null.
std::shared_ptr<NetworkPinfoldingDecider> Application::makeNetworkPinfoldingMonitor() {
    const auto networkControl = NetworkControlManager::shared();
    auto monitor = std::make_shared<NetworkPinfoldingMonitor>();
    NetworkPinfoldingMonitor::Collaborators with;
    with.delegate = weak_from_this();
    with.certificateAndHashCache = certificateAndHashCache_;
    with.policyDatabase = policyDatabase_;
    // Not owning: network control keeps the monitor for good, so owning it
    // back would keep both alive forever; the caches are read only on the
    // flows network control hands over.
    with.networkEventsCacheManager = std::shared_ptr<NetworkEventsCacheManager>(
        std::shared_ptr<NetworkEventsCacheManager>(), &networkControl->networkEventsCacheManager());
    with.applicationPolicies = policyManager_->applicationPolicyHandler().applicationPolicyInternalStorage();
    // The judge works on the network policy storage itself and not on a copy made here.
    with.networkPolicies = std::make_shared<StoredNetworkPinfoldingJudge>(
        policyManager_->networkPolicyHandler().networkPolicyInternalStorage());
    // The collaborators are moved in, so all of them have to be filled in before this call.
    monitor->setUp(std::move(with));
    return monitor;
}

// Creates the monitors, connects the handlers that end outdated storage answers, and last moves
// everything into the result. Each call makes a new set of monitors with a new events cache.
ESEventDeciders Application::makeEventDeciders() {
    ESEventDeciders deciders;
    // One instance for the monitors and for the clearing adapter at the end; that sharing is what
    // makes a clear take effect.
    const auto eventsCaches = std::make_shared<EventsCacheManager>();
    const auto& policyStore = policyManager_->applicationPolicyHandler().applicationPolicyInternalStorage();

    auto applicationControl = std::make_shared<ApplicationControlEventMonitor>(
        certificateAndHashCache_, policyDatabase_, policyStore, eventsCaches);
    applicationControl->setEventsMonitorDelegate(weak_from_this());
    // Copied before the local pointer is moved into the deciders below, which leaves it empty.
    applicationControlMonitor_ = applicationControl;
    // The one monitor here that gets no events cache, so clearing the caches does not concern it.
    auto install =
        std::make_shared<InstallEventMonitor>(policyDatabase_, policyStore, certificateAndHashCache_);
    install->setEventsMonitorDelegate(weak_from_this());
    // The file monitor records the fcntl launchers the execute monitor reads.
    const auto fcntlEvents = std::make_shared<FcntlEventsStorage>();
    auto pinfoldingExecute = std::make_shared<PinfoldingExecuteEventMonitor>(
        certificateAndHashCache_, policyDatabase_, policyStore, eventsCaches, fcntlEvents);
    pinfoldingExecute->setEventsMonitorDelegate(weak_from_this());

    // Storage control empties the network pair of a moved or deleted path and
    // counts repeated writes; both stay with their owners.
    const auto& storagePolicies = policyManager_->storagePolicyHandler().storagePoliciesInternalStorage();
    const auto networkControl = NetworkControlManager::shared();
    // The two inner managers are parts of network control and of the events reporter. These
    // pointers aim at the part but share ownership of the whole, so neither owner can be destroyed
    // while storage control still uses its part.
    auto storageControl = std::make_shared<StorageControlEventMonitor>(
        policyDatabase_, storagePolicies, eventsCaches,
        std::shared_ptr<NetworkEventsCacheManager>(networkControl,
                                                   &networkControl->networkEventsCacheManager()),
        std::shared_ptr<DeferredWriteManager>(eventsReporter_, &eventsReporter_->deferredWritesManager()));
    storageControl->setEventsMonitorDelegate(weak_from_this());
    // Gets the same fcntl record as the execute monitor; with a record of its own, the launchers
    // it notes would not be found there.
    auto pinfoldingStorage = std::make_shared<PinfoldingStorageEventMonitor>(
        certificateAndHashCache_, policyDatabase_, policyStore, storagePolicies, eventsCaches, fcntlEvents);
    pinfoldingStorage->setEventsMonitorDelegate(weak_from_this());
    // Answers cached from storage decisions end with the policies, volumes
    // and expiry dates they were decided from.
    storagePolicies->setStaleDecisionsHandler([weakSelf = weak_from_this()] {
        // Held weakly, because the handler sits in a policy storage reached through the
        // application's own policy manager, and a strong pointer would close a cycle. The client
        // is looked up at each call, so the handler can be set before there is one.
        if (const auto self = weakSelf.lock())
            if (const auto client = self->endpointSecurityEventsClient())
                client->clearCache({EventsMonitorProduct::storageControl});
    });
    // Volume changes are followed when the shared tracker is a DisksManager; with another tracker
    // the cast gives null and no handler is set.
    if (const auto disks = std::dynamic_pointer_cast<DisksManager>(DiskTracker::shared()))
        disks->setVolumesChangedHandler([weakPolicies = std::weak_ptr(storagePolicies)] {
            // A volume change makes the storage policies drop their decisions, and the handler set
            // above then clears the client's cached storage answers. The pointer is weak, so the
            // shared disk tracker does not keep the policies alive.
            if (const auto policies = weakPolicies.lock()) policies->invalidateDecisions();
        });

    deciders.exclusions = std::make_shared<StoredExclusionRules>(policyDatabase_);
    // The moves come last, because the monitor locals are empty from here on.
    deciders.applicationControl = std::move(applicationControl);
    deciders.storageControl = std::move(storageControl);
    deciders.install = std::move(install);
    deciders.pinfoldingExecute = std::move(pinfoldingExecute);
    deciders.pinfoldingStorage = std::move(pinfoldingStorage);
    deciders.eventsCaches = std::make_shared<EventsCachesOfTheMonitors>(eventsCaches);
    deciders.elevation = std::make_shared<ElevationControlDecider>(elevationControlManager_);
    return deciders;
}

}  // namespace qm
