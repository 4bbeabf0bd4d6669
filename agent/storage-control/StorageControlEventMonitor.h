#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/application-control/BasicFileInfo.h"
#include "agent/application-control/EventsMonitorDelegate.h"
#include "agent/endpoint-security/EventDeciders.h"
#include "agent/reporting/DeferredWriteManager.h"
#include "agent/reporting/EventsCacheManager.h"
#include "agent/reporting/NetworkEventsCacheManager.h"
#include "agent/storage-control/StoragePoliciesInternalStorage.h"
#include "agent/stores/PolicyDatabase.h"
#include "platform/dispatch/Clock.h"
#include "shared/foundation/QMTimeFormatter.h"
#include "shared/foundation/RWLockValue.h"
#include "shared/policy/PolicyDecision.h"

namespace qm {

// Enforces storage control on file-system authorizations: answers allow or
// block from the event caches or from a storage decision, caches the answer,
// reports it, lists blocks and offers an access request. Closed modified
// files are reported as writes. It answers within the message's deadline, so
// it holds no lock of its own: caches, the decision storage, the reporters
// and the maintenance store guard themselves.
class StorageControlEventMonitor final : public StorageControlDecider {
  public:
    // The network pair is emptied of a moved or deleted path; the deferred
    // writes count repeated writes answered from the cache. Either may be
    // absent.
    StorageControlEventMonitor(std::shared_ptr<PolicyDatabase> policyDatabase,
                               std::shared_ptr<StoragePoliciesInternalStorage> storagePolicies,
                               std::shared_ptr<EventsCacheManager> eventsCacheManager,
                               std::shared_ptr<NetworkEventsCacheManager> networkEventsCacheManager = nullptr,
                               std::shared_ptr<DeferredWriteManager> deferredWrites = nullptr,
                               std::shared_ptr<Clock> clock = currentClock());
    StorageControlEventMonitor(const StorageControlEventMonitor&) = delete;
    StorageControlEventMonitor& operator=(const StorageControlEventMonitor&) = delete;

    static const std::vector<QMESAuthEventType>& authEvents();
    static const std::vector<QMESNotifyEventType>& notifyEvents();
    // Services that read files for another application: their reads are
    // charged to the application responsible for them.
    static const std::vector<std::string>& responsibleProcessServices();

    void setEventsMonitorDelegate(std::weak_ptr<EventsMonitorDelegate> delegate);
    std::shared_ptr<EventsMonitorDelegate> eventsMonitorDelegate() const;

    bool isAuditOnlyModeEnabled() const { return isAuditOnlyModeEnabled_.load(); }
    void setAuditOnlyMode(bool enabled) override;

    std::optional<QMESAccessType> handleAuthEvent(
        const QMESFilesystemEventMessage<QMESAuthEventType>& message, const QMESFile& file,
        QMEventActionType eventType) override;
    void handleCloseEvent(const QMESFilesystemCloseEventMessage<QMESNotifyEventType>& message) override;

    // Whether an access with this decision concerns storage control at all:
    // an implicit permit in a user's Library or a temporary folder does not.
    static bool shouldReport(std::string_view filePath, const PolicyDecision& policyDecision);

  private:
    std::optional<QMESAccessType> cachedAccess(const BasicFileInfo& fileInfo, QMEventActionType eventType,
                                               const std::string& timeStarted);
    std::optional<QMESAccessType> applyDecision(const QMESFilesystemEventMessage<QMESAuthEventType>& message,
                                                QMEventActionType eventType, const BasicFileInfo& fileInfo,
                                                const PolicyDecision& decision, bool viaResponsibleProcess,
                                                uint64_t generation);
    void forgetPath(const std::string& path);
    bool isMonitorOnly(QMMonitorOnly monitorOnly) const;
    std::string storageMaintenanceId() const;

    QMTimeFormatter timeFormatter_;
    const std::shared_ptr<PolicyDatabase> policyDatabase_;
    const std::shared_ptr<StoragePoliciesInternalStorage> storagePolicies_;
    const std::shared_ptr<EventsCacheManager> eventsCacheManager_;
    const std::shared_ptr<NetworkEventsCacheManager> networkEventsCacheManager_;
    const std::shared_ptr<DeferredWriteManager> deferredWrites_;
    const std::shared_ptr<Clock> clock_;
    std::atomic<bool> isAuditOnlyModeEnabled_{false};
    RWLockValue<std::weak_ptr<EventsMonitorDelegate>> eventsMonitorDelegate_;
};

}  // namespace qm
