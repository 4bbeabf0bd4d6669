/*
 * Fills in the process events that pinfolding decides with, and builds and delivers the reports
 * made from them. An event first gets its hashes, then the install origin looked up by its
 * SHA-256; a recorded MD5 spares a read while the file's identity still matches. A new confinement
 * is reported from a copy of the deciding event, and a repeat from the event its cache entry
 * stored. The repeat functions write the new time and state into that event, so the caller must
 * store it back when told that the state changed.
 */
#include "agent/pinfolding/PinfoldingProcessEvents.h"

#include <utility>

#include "agent/application-control/CertificateAndHashCache.h"
#include "agent/application-control/EventsMonitorDelegate.h"
#include "agent/endpoint-security/ProcessInfoUtils.h"
#include "agent/pinfolding/PinfoldingFileRead.h"
#include "agent/pinfolding/PinfoldingMaintenance.h"
#include "shared/models/NotificationFileInfo.h"
#include "shared/stores/BaselineInternalStorage.h"
#include "shared/stores/FileInstallStorage.h"

namespace qm {

namespace {

// One body for process and connection reports, which share no more than what the delegate and
// NotificationFileInfo accept. The three deliveries are independent: a monitor-only report is not
// listed as blocked but can still go to the server.
template <class Event>
void deliverReport(const Event& report, bool isMonitorOnly, bool reportPolicyAudit,
                   EventsMonitorDelegate* delegate) {
    if (!delegate) return;
    delegate->addRealtimeAuditEvent(report);
    if (!isMonitorOnly) delegate->addBlockedItem(NotificationFileInfo(report));
    if (reportPolicyAudit) delegate->reportEvent(report);
}

}  // namespace

std::optional<MD5Hash> pinfoldingRecordedMD5(CertificateAndHashCache& hashes, const std::string& path,
                                             int64_t fileSize, const BaselineFileIdentity& identity) {
    // While the file is where it was, of the same size and unchanged since
    // (its change time cannot be set back), the MD5 recorded with it holds.
    BaselineInternalStorage& baseline = hashes.baselineInternalStorage();
    // While a reset is pending, the records are not relied on and the caller has to hash the file.
    if (baseline.isResetPending()) return std::nullopt;
    const auto cached = baseline.cachedFile(path);
    if (!cached) return std::nullopt;
    const CachedBaselineFile& record = cached->file;
    // Both the caller's size and the identity must match. A caller that declares 0 for a file
    // recorded with 64 bytes therefore gets no MD5, even when the file is unchanged. An empty
    // recorded MD5 counts as none.
    if (record.size != fileSize || record.identity != identity || !record.md5Hash ||
        record.md5Hash->isEmpty())
        return std::nullopt;
    return record.md5Hash;
}

void pinfoldingForgetContent(QMProcessEvent& event) {
    // Built anew rather than cleared field by field, so a digest added to the type later is
    // dropped here too unless it is copied on purpose.
    QMExecutableHashInfo bare;
    bare.cdhash = event.executableHashInfo().cdhash;
    event.setExecutableHashInfo(std::move(bare));
}

PinfoldingFileLook pinfoldingLookAtFile(CertificateAndHashCache& hashes, const std::string& path,
                                        int64_t fileSize) {
    // `descriptor` keeps its -1, so an event completed from this look takes the path branch of
    // completePinfoldingProcessEvent.
    PinfoldingFileLook look{BaselineFileIdentity::of(path), std::nullopt};
    if (look.identity) look.unchangedMD5 = pinfoldingRecordedMD5(hashes, path, fileSize, *look.identity);
    return look;
}

void completePinfoldingProcessEvent(QMProcessEvent& event, CertificateAndHashCache& hashes,
                                    const FileInstallStorage& fileInstalls,
                                    const std::optional<MD5Hash>& md5) {
    event.setExecutableHashInfo(
        hashes.getExecutableHashInfo(event.path(), event.fileSize(), event.executableHashInfo().cdhash, md5));
    // Read back from the event, so the hashes must be set first. Without a SHA-256, the origin is
    // looked up with an empty one.
    const auto& sha256 = event.executableHashInfo().sha256Hash;
    event.setInstalledBy(fileInstalls.getInstalledBy(event.path(), sha256 ? *sha256 : SHA256Hash()));
}

void completePinfoldingProcessEvent(QMProcessEvent& event, CertificateAndHashCache& hashes,
                                    const FileInstallStorage& fileInstalls, const PinfoldingFileLook& look) {
    // Both are needed: the descriptor to read through, and the identity taken from it. With either
    // one absent, the hash cache is given the path and whatever identity there is.
    if (look.descriptor >= 0 && look.identity) {
        QMExecutableHashInfo info;
        // A copy, since the call takes it by move while the event still holds its own hash
        // information until the replacement below.
        std::optional<CDHash> cdhash = event.executableHashInfo().cdhash;
        hashes.getExecutableHashInfo(info, event.path(), std::hash<std::string>{}(event.path()),
                                     event.fileSize(), std::move(cdhash), look.unchangedMD5, look.descriptor,
                                     *look.identity);
        event.setExecutableHashInfo(std::move(info));
    } else {
        event.setExecutableHashInfo(hashes.getExecutableHashInfo(event.path(), event.fileSize(),
                                                                 event.executableHashInfo().cdhash,
                                                                 look.unchangedMD5, look.identity));
    }
    const auto& sha256 = event.executableHashInfo().sha256Hash;
    event.setInstalledBy(fileInstalls.getInstalledBy(event.path(), sha256 ? *sha256 : SHA256Hash()));
}

QMProcessEvent pinfoldingResponsibleProcessEvent(
    const std::string& path, pid_t pid, const std::string& timeStarted, std::optional<std::string> username,
    bool isProcessMonitoredOnly, QMEventActionType eventType, CertificateAndHashCache& hashes,
    const FileInstallStorage& fileInstalls, std::string* cacheHash) {
    QMProcessEvent event =
        ProcessInfoUtils::getProcessEvent(path, timeStarted, pid, std::move(username), eventType);
    // The text can come back empty, when the file could not be read as named. The event then keeps
    // its CD hash alone and must not be cached, but it is still returned for the decision.
    if (cacheHash)
        *cacheHash = pinfoldingCompleteFromOneRead(event, hashes, fileInstalls);
    else
        completePinfoldingProcessEvent(event, hashes, fileInstalls);
    event.setIsProcessMonitoredOnly(isProcessMonitoredOnly);
    return event;
}

QMProcessEvent pinfoldingReportEvent(const QMProcessEvent& decidingEvent, const std::string& filePath,
                                     const PolicyDecision& policyDecision, bool isMonitorOnly,
                                     const PolicyDatabase* policyDatabase) {
    QMProcessEvent event = decidingEvent;
    event.setMaintenanceId(pinfoldingMaintenanceId(policyDatabase));
    event.setApplicationAccessId(policyDecision.policyId);
    event.setApplicationName(policyDecision.applicationName);
    event.setPolicyName(policyDecision.name);
    event.setPath(filePath);
    // Taken from `decidingEvent`, because the copy's own path was just overwritten with the
    // confined file's.
    event.setLaunchingProcessPath(decidingEvent.path());
    event.setActionId(policyDecision.policyActionId);
    event.setIsProcessMonitoredOnly(isMonitorOnly);
    return event;
}

void deliverPinfoldingReport(const QMProcessEvent& report, bool isMonitorOnly, bool reportPolicyAudit,
                             EventsMonitorDelegate* delegate) {
    deliverReport(report, isMonitorOnly, reportPolicyAudit, delegate);
}

void deliverPinfoldingReport(const QMNetworkConnectionEvent& report, bool isMonitorOnly,
                             bool reportPolicyAudit, EventsMonitorDelegate* delegate) {
    deliverReport(report, isMonitorOnly, reportPolicyAudit, delegate);
}

std::optional<QMProcessEvent> reportPinfoldedRepeat(QMProcessEvent stored, const std::string& timeStarted,
                                                    bool isMonitorOnly, bool reportUnifiedAudit,
                                                    EventsMonitorDelegate* delegate,
                                                    const PolicyDatabase* policyDatabase) {
    // `stored` is this function's own copy, updated in place; it is returned only when the state
    // changed, so an unchanged repeat leaves the caller nothing to store.
    if (!reportPinfoldedRepeatFrom(stored, timeStarted, isMonitorOnly, reportUnifiedAudit, delegate,
                                   policyDatabase))
        return std::nullopt;
    return stored;
}

bool reportPinfoldedRepeatFrom(QMProcessEvent& event, std::string_view timeStarted, bool isMonitorOnly,
                               bool reportUnifiedAudit, EventsMonitorDelegate* delegate,
                               const PolicyDatabase* policyDatabase) {
    // Reports run one at a time, in order: compared here, a change of state
    // is measured against what the report before stored back, so repeats
    // decided side by side after one change send it to the server once.
    const bool isMonitorModeChanged = isMonitorOnly != event.isProcessMonitoredOnly();
    event.setTimeStarted(std::string(timeStarted));
    // Must come after the comparison above, which needs the old state. If an enforced entry is met
    // twice while monitor-only, the first repeat finds false against true and returns true; the
    // second finds true on both sides and returns false.
    event.setIsProcessMonitoredOnly(isMonitorOnly);
    if (delegate) {
        delegate->addRealtimeAuditEvent(event);
        if (!isMonitorOnly) delegate->addBlockedItem(NotificationFileInfo(event));
    }
    if (!isMonitorModeChanged) return false;
    if (reportUnifiedAudit) {
        // The id is refreshed only for an event bound for the server. The audit above was handed
        // the event with the id it had stored.
        event.setMaintenanceId(pinfoldingMaintenanceId(policyDatabase));
        if (delegate) delegate->reportEvent(event);
    }
    // True even when nothing was sent, with no delegate or no audit asked for: the entry must
    // still take the new state, or every later repeat would count as a change.
    return true;
}

}  // namespace qm
