#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agent/application-control/CertificateAndHashCache.h"
#include "agent/application-control/EventsMonitorDelegate.h"
#include "agent/endpoint-security/EventDeciders.h"
#include "agent/pinfolding/FcntlEventsStorage.h"
#include "agent/pinfolding/PinfoldingProcessEvents.h"
#include "agent/pinfolding/PinfoldingReportQueue.h"
#include "agent/reporting/EventsCacheManager.h"
#include "agent/reporting/SharedCacheValue.h"
#include "agent/storage-control/StoragePoliciesInternalStorage.h"
#include "agent/stores/PolicyDatabase.h"
#include "platform/dispatch/Clock.h"
#include "shared/foundation/RWLockValue.h"
#include "shared/policy/ApplicationPolicyInternalStorage.h"
#include "shared/policy/PolicyDecision.h"
#include "shared/stores/FileInstallStorage.h"

namespace qm {

// Decides which files a confined (pinfolded) application may touch, and what
// the tools it has started and the system's file panels may touch for it.
// The application's pinfolding file rules decide a covered path; a path no
// rule covers is off limits when a storage policy governs it. A process
// that is not confined itself is judged by the first confined process
// responsible for it; a process that nobody confines gets no answer, so the
// events client allows it and mutes that kind for it.
//
// Outcomes are cached under the deciding process's path in the
// file-pinfolding caches and probed under the accessing one's: an entry a
// responsible application made is never found by its tool. Reports leave
// the authorization path for the monitor's own queue.
class PinfoldingStorageEventMonitor final
    : public PinfoldingStorageDecider,
      public std::enable_shared_from_this<PinfoldingStorageEventMonitor> {
  public:
    PinfoldingStorageEventMonitor(
        std::shared_ptr<CertificateAndHashCache> certificateAndHashCache,
        std::shared_ptr<PolicyDatabase> policyDatabase,
        std::shared_ptr<ApplicationPolicyInternalStorage> policyStorage,
        std::shared_ptr<StoragePoliciesInternalStorage> storagePolicies,
        std::shared_ptr<EventsCacheManager> eventsCacheManager,
        std::shared_ptr<FcntlEventsStorage> fcntlEventsStorage,
        std::shared_ptr<FileInstallStorage> fileInstalls = FileInstallStorage::shared(),
        std::shared_ptr<Clock> clock = currentClock());
    // Made shared: queued reports keep the monitor alive until they have run.
    PinfoldingStorageEventMonitor(const PinfoldingStorageEventMonitor&) = delete;
    PinfoldingStorageEventMonitor& operator=(const PinfoldingStorageEventMonitor&) = delete;

    // The kinds the pinfolding events client subscribes to for this monitor.
    static const std::vector<QMESAuthEventType>& authEvents();
    static const std::vector<QMESNotifyEventType>& notifyEvents();
    // System services whose reads are judged for the application using them.
    static const std::vector<std::string>& responsibleProcessServices();

    void setEventsMonitorDelegate(std::weak_ptr<EventsMonitorDelegate> delegate);
    std::shared_ptr<EventsMonitorDelegate> eventsMonitorDelegate() const;

    std::optional<QMESAuthResult> handleFileAccessEvent(QMESAuthEventType eventType,
                                                        const QMProcessEvent& processEvent,
                                                        const QMESProcess& process, const QMESFile& file,
                                                        QMEventActionType action) override;
    void addFcntlEvent(const QMESFcntlEventMessage<QMESNotifyEventType>& message,
                       QMProcessEvent processEvent) override;

    // Returns once every report queued before it has run.
    void waitForReports() const;

  private:
    struct NewEvent {
        QMProcessEvent launchingProcessInfo;  // the deciding process, completed
        std::string filePath;
        int64_t fileSize = 0;
        QMEventActionType filesystemEvent = QMEventActionType::read;
        PolicyDecision policyDecision;
        bool isMonitorOnly = false;  // of a confinement
    };
    // No decision: the events client allows and mutes.
    struct NoDecision {};
    // Allowed without a confinement to report.
    struct Allowed {};
    // A hit's handle to the stored entry, moved on to the report that holds
    // it: the entry's count, shared with every caller that hits it, is
    // written once per hit, not at every hand-over.
    using PinfoldedEntry = SharedCacheValue<CacheStoragePinfoldedEvent>;
    using Event = std::variant<NoDecision, Allowed, NewEvent, CachePermitEvent, PinfoldedEntry>;

    struct Decision {
        PolicyDecision policyDecision;
        QMProcessEvent decidingEvent;
        // Decided by the accessing process's own confinement, not by one of
        // its responsible processes.
        bool isAccessingProcess = false;
    };
    // The process an access is judged for, and the text its permits know its
    // file by: its CD hash, or its MD5 bound to the file it was read from;
    // empty when no permit may answer or keep it. `isCompleted` when its
    // hashes were taken already.
    struct Accessing {
        const QMProcessEvent& event;
        std::string_view cacheHash;
        bool isCompleted = false;
    };

    // With `cacheHash`, see pinfoldingResponsibleProcessEvent.
    QMProcessEvent responsibleProcessEvent(const std::string& path, pid_t pid,
                                           const QMProcessEvent& accessing, QMEventActionType eventType,
                                           std::string* cacheHash = nullptr) const;
    Event getEvent(const Accessing& accessing, const QMESProcess& process, const QMESFile& file,
                   QMEventActionType action);
    Event getCachedEvent(const Accessing& accessing, const std::string& filePath,
                         QMPinfoldingFilePermission permission) const;
    std::optional<PolicyDecision> decide(const QMProcessEvent& event, QMPinfoldingFilePermission permission,
                                         const QMESFile& file) const;
    // `askedResponsibleProcess` tells whether the walk evaluated any.
    std::optional<Decision> getPolicyDecision(const QMProcessEvent& processEvent, const QMESFile& file,
                                              QMPinfoldingFilePermission permission,
                                              bool& askedResponsibleProcess) const;
    QMESAccessType handleNewEvent(NewEvent event);
    QMESAccessType handleCachedEvent(PinfoldedEntry entry, const std::string& timeStarted);
    void reportNewEvent(const NewEvent& event, bool isMonitorOnly) const;
    void reportCachedEvent(const std::shared_ptr<CacheStoragePinfoldedEvent>& cachedEvent,
                           std::string_view timeStarted, bool isMonitorOnly);

    PinfoldingReportQueue cacheAndReportsQueue_;
    PinfoldedRepeatCopies<CacheStoragePinfoldedEvent> repeatCopies_;  // the reports' thread only
    const std::shared_ptr<CertificateAndHashCache> certificateAndHashCache_;
    const std::shared_ptr<PolicyDatabase> policyDatabase_;
    const std::shared_ptr<ApplicationPolicyInternalStorage> policyStorage_;
    const std::shared_ptr<StoragePoliciesInternalStorage> storagePolicies_;
    const std::shared_ptr<EventsCacheManager> eventsCacheManager_;
    const std::shared_ptr<FcntlEventsStorage> fcntlEventsStorage_;
    const std::shared_ptr<FileInstallStorage> fileInstalls_;
    const std::shared_ptr<Clock> clock_;
    RWLockValue<std::weak_ptr<EventsMonitorDelegate>> eventsMonitorDelegate_;
};

}  // namespace qm
