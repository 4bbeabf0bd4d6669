/*
 * Answers file access authorizations with allow, block or no answer, and reports modified files
 * when they are closed. handleAuthEvent describes the access and tries the permit and block caches
 * through cachedAccess; on a miss it asks the storage policies, and applyDecision caches, reports
 * and answers their decision. handleCloseEvent has nothing to answer: it looks up the decision for
 * a write and only reports. These paths share the audit-only flag and the weakly held delegate,
 * and the policies' generation, read before anything else, keeps stale decisions from staying
 * cached.
 */
#include "agent/storage-control/StorageControlEventMonitor.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "agent/application-control/FileInfoUtils.h"
#include "shared/base/GlobalConfig.h"
#include "shared/base/Logger.h"

namespace qm {

namespace {

using A = QMESAuthEventType;

// How long a repeated block stays quiet towards the user and the blocked list.
constexpr auto kRepeatNotificationInterval = std::chrono::seconds(60);

// The mode holds the file type and the permissions together, so the type bits are masked out
// first: 040755 in octal leaves 040000, a directory.
bool isDirectory(const QMESFile& file) {
    return (file.mode() & S_IFMT) == S_IFDIR;
}

// The path's components without the root.
bool isInUsersLibrary(std::string_view path) {
    // Three components are enough to decide, so the scan stops there and allocates nothing.
    // /Users/anna/Library/Caches gives Users, anna and Library and matches; /Users/Library/x has x
    // in third place and does not.
    std::string_view components[3];
    size_t count = 0;
    size_t start = 0;
    while (start < path.size() && count < 3) {
        const size_t slash = path.find('/', start);
        const size_t end = slash == std::string_view::npos ? path.size() : slash;
        // Empty pieces, from the leading slash or a doubled one, are not counted as components.
        if (end > start) components[count++] = path.substr(start, end - start);
        start = end + 1;
    }
    return count == 3 && components[0] == "Users" && components[2] == "Library";
}

// The time texts have a resolution of one second and every access needs one:
// each thread keeps the last one it formatted.
std::string utcTimeString(const QMTimeFormatter& formatter, std::chrono::system_clock::time_point time) {
    // The smallest time point matches no real access, so the first call on a thread formats. The
    // formatter is not part of what is remembered: all callers on a thread must pass formatters
    // that give the same text.
    thread_local std::chrono::system_clock::time_point second = std::chrono::system_clock::time_point::min();
    thread_local std::string text;
    const auto thisSecond = std::chrono::floor<std::chrono::seconds>(time);
    // 04:05:06.2 and 04:05:06.9 both round down to 04:05:06, so the second call returns the stored
    // text.
    if (thisSecond != second) {
        text = formatter.getUTCTimeString(thisSecond);
        second = thisSecond;
    }
    return text;
}

// Takes the size and the directory flag from the file itself and the rest from the description and
// the decision. The action and the event type are passed in separately because callers may report
// others than those the decision or the access carries.
QMFileEvent fileEventOf(const BasicFileInfo& fileInfo, const QMESFile& source, std::string maintenanceId,
                        QMPolicyActionId actionId, QMEventActionType eventType,
                        const PolicyDecision& decision, bool monitorOnly) {
    return QMFileEvent(
        std::move(maintenanceId), isDirectory(source), actionId, eventType, decision.name, decision.policyId,
        fileInfo.filePath, source.size(), fileInfo.timeStarted, fileInfo.username, fileInfo.processPath,
        fileInfo.pid, fileInfo.driveSerialNumber, fileInfo.driveType,
        fileInfo.isEncrypted ? QMEncryptionStatus::encrypted : QMEncryptionStatus::notEncrypted, monitorOnly);
}

}  // namespace

// The storage policies, the events cache and the clock are used without a check and must not be
// null. The policy database, the network cache and the deferred writes may be: each use tests them
// first.
StorageControlEventMonitor::StorageControlEventMonitor(
    std::shared_ptr<PolicyDatabase> policyDatabase,
    std::shared_ptr<StoragePoliciesInternalStorage> storagePolicies,
    std::shared_ptr<EventsCacheManager> eventsCacheManager,
    std::shared_ptr<NetworkEventsCacheManager> networkEventsCacheManager,
    std::shared_ptr<DeferredWriteManager> deferredWrites, std::shared_ptr<Clock> clock)
    : policyDatabase_(std::move(policyDatabase)),
      storagePolicies_(std::move(storagePolicies)),
      eventsCacheManager_(std::move(eventsCacheManager)),
      networkEventsCacheManager_(std::move(networkEventsCacheManager)),
      deferredWrites_(std::move(deferredWrites)),
      clock_(std::move(clock)) {
    setRunning(true);
}

const std::vector<QMESAuthEventType>& StorageControlEventMonitor::authEvents() {
    static const std::vector<QMESAuthEventType> events{
        A::open,    A::rename,   A::unlink, A::create, A::clone,   A::truncate, A::copyfile,
        A::readdir, A::readlink, A::link,   A::chdir,  A::setMode, A::mmap,     A::exchangedata};
    return events;
}

const std::vector<QMESNotifyEventType>& StorageControlEventMonitor::notifyEvents() {
    static const std::vector<QMESNotifyEventType> events{QMESNotifyEventType::close};
    return events;
}

// Executables whose reads handleAuthEvent describes in a different way. They are compared as whole
// paths, so the pieces of each literal must join into the exact path, slashes included.
const std::vector<std::string>& StorageControlEventMonitor::responsibleProcessServices() {
    static const std::vector<std::string> services{
        "/System/Volumes/Preboot/Cryptexes/Incoming/OS/System/Library/Frameworks/WebKit.framework/Versions/A/"
        "XPCServices/com.apple.WebKit.Networking.xpc/Contents/MacOS/com.apple.WebKit.Networking",
        "/System/Library/Frameworks/QuickLookUI.framework/Versions/A/XPCServices/QuickLookUIService.xpc/"
        "Contents/"
        "MacOS/QuickLookUIService",
        "/System/Library/Frameworks/AppKit.framework/Versions/C/XPCServices/"
        "com.apple.appkit.xpc.openAndSavePanelService.xpc/Contents/MacOS/"
        "com.apple.appkit.xpc.openAndSavePanelService"};
    return services;
}

void StorageControlEventMonitor::setEventsMonitorDelegate(std::weak_ptr<EventsMonitorDelegate> delegate) {
    eventsMonitorDelegate_.setWrappedValue(std::move(delegate));
}

// Gives null when no delegate is set or it has gone. Callers keep the returned pointer for as long
// as they use it, so the delegate cannot vanish between two calls.
std::shared_ptr<EventsMonitorDelegate> StorageControlEventMonitor::eventsMonitorDelegate() const {
    return eventsMonitorDelegate_.wrappedValue().lock();
}

void StorageControlEventMonitor::setAuditOnlyMode(bool enabled) {
    Logger::shared()->info(std::string("Storage Control: Audit only mode is ") +
                           (enabled ? "enabled" : "disabled"));
    isAuditOnlyModeEnabled_.store(enabled);
}

// The policy's own mode comes first: monitor is true whatever else is set, inherit follows the
// audit-only switch and then the storage flag of the maintenance mode, and any other mode is false
// even while audit-only is on.
bool StorageControlEventMonitor::isMonitorOnly(QMMonitorOnly monitorOnly) const {
    switch (monitorOnly) {
        case QMMonitorOnly::monitor:
            return true;
        case QMMonitorOnly::inherit: {
            if (isAuditOnlyModeEnabled_.load()) return true;
            const auto maintenance = policyDatabase_ ? policyDatabase_->maintenanceModeStorage() : nullptr;
            return maintenance && maintenance->getMaintenanceModeFlags().storageMonitorOnly;
        }
        default:
            return false;
    }
}

// Empty when there is no database, no maintenance storage or no id; the events carry that empty
// text.
std::string StorageControlEventMonitor::storageMaintenanceId() const {
    const auto maintenance = policyDatabase_ ? policyDatabase_->maintenanceModeStorage() : nullptr;
    if (!maintenance) return "";
    return maintenance->getStorageMaintenanceId().value_or("");
}

// A decision that comes from a policy is always handled. Only an implicit permit can be left out,
// when the path lies in a user's Library or begins with one of the temporary folders; this keeps
// the constant traffic there out of the caches and reports.
bool StorageControlEventMonitor::shouldReport(std::string_view filePath,
                                              const PolicyDecision& policyDecision) {
    if (!policyDecision.isImplicitPermit()) return true;
    if (isInUsersLibrary(filePath)) return false;
    return std::ranges::none_of(GlobalConfig::temporaryFolders(),
                                [&](const std::string& folder) { return filePath.starts_with(folder); });
}

// ---- Authorizations ------------------------------------------------------------

std::optional<QMESAccessType> StorageControlEventMonitor::handleAuthEvent(
    const QMESFilesystemEventMessage<QMESAuthEventType>& message, const QMESFile& file,
    QMEventActionType eventType) {
    // Read before the file is described: an answer cached downstream from a
    // description or decision that a change has made stale since is taken
    // back (see applyDecision).
    const uint64_t generation = storagePolicies_->generation();
    const std::string timeStarted = utcTimeString(timeFormatter_, message.timeStarted());
    const QMESProcess& process = *message.launchingProcess();
    const std::string& processPath = process.executable()->path();

    std::optional<BasicFileInfo> fileInfo;
    bool viaResponsibleProcess = false;
    if (eventType == QMEventActionType::read &&
        std::ranges::find(responsibleProcessServices(), processPath) != responsibleProcessServices().end()) {
        // For a read by one of the listed services the description is made without the explicit
        // empty last argument. If that yields nothing, the ordinary description below is used and
        // the access counts as a direct one.
        fileInfo = FileInfoUtils::getBasicFileInfo(process, file, timeStarted);
        viaResponsibleProcess = fileInfo.has_value();
    }
    if (!fileInfo) fileInfo = FileInfoUtils::getBasicFileInfo(process, file, timeStarted, std::nullopt);

    // A hit ends the handling here, before the policies are asked.
    if (const auto cached = cachedAccess(*fileInfo, eventType, timeStarted)) return cached;
    const PolicyDecision decision = storagePolicies_->getPolicyDecision(*fileInfo, eventType);
    // Leaves before anything is cached, so such an access is decided anew each time and gets no
    // answer from this monitor.
    if (!shouldReport(file.path(), decision)) return std::nullopt;
    return applyDecision(message, eventType, *fileInfo, decision, viaResponsibleProcess, generation);
}

// Answers from the permit cache first and the block cache second; no value means that the policies
// must be asked. Both are looked up by path and then by event type, user and process, so a permit
// for one process says nothing about another.
std::optional<QMESAccessType> StorageControlEventMonitor::cachedAccess(const BasicFileInfo& fileInfo,
                                                                       QMEventActionType eventType,
                                                                       const std::string& timeStarted) {
    const std::string& path = fileInfo.filePath;
    const auto permit = CachePermitEvent::storageControl(eventType, fileInfo.username, fileInfo.processPath,
                                                         fileInfo.filePath);
    if (eventsCacheManager_->permittedStorageEventsCache.contains(path, permit)) {
        // A permit hit sends no event, but a repeated write is counted for its path as long as
        // there is a delegate.
        if (eventType == QMEventActionType::write && deferredWrites_)
            if (eventsMonitorDelegate()) deferredWrites_->increaseCount(path);
        return QMESAccessType::allow;
    }

    const auto now = clock_->now();
    // Built only as a key for the lookup; what comes back is the stored entry.
    const auto probe = SharedCacheValue<CacheStorageControlBlockEvent>::make(eventType, fileInfo.username,
                                                                             fileInfo.processPath, path, now);
    const auto found = eventsCacheManager_->blockedStorageEventsCache.getCachedValue(path, probe);
    // An entry without its file event cannot be reported again, so it is treated as a miss.
    if (!found || !(*found)->fileInfo()) return std::nullopt;
    CacheStorageControlBlockEvent& entry = **found;

    // Worked out again on every hit, because audit-only or maintenance mode may have changed since
    // the entry was stored.
    const bool monitorOnly = isMonitorOnly(entry.policyMonitorOnlyMode());
    QMFileEvent event = *entry.fileInfo();
    // Must be compared before the entry is updated below, or the change would never show.
    const bool stateChanged = monitorOnly != entry.isEventMonitoredOnly();
    event.setTimeStarted(timeStarted);
    event.setIsEventMonitoredOnly(monitorOnly);
    const auto delegate = eventsMonitorDelegate();
    // The live audit gets every repeated access, including those within the quiet interval.
    if (delegate) delegate->addRealtimeAuditEvent(event);
    // The date marks the end of the quiet time. After a notice at second 100 it is 160: hits up to
    // and including 160 stay quiet, and one at 161 notifies again and moves it to 221. A change of
    // the monitor-only state does not wait for it.
    if (entry.eventDate() < now || stateChanged) {
        entry.setEventDate(now + kRepeatNotificationInterval);
        entry.setIsEventMonitoredOnly(monitorOnly);
        if (delegate) {
            if (!monitorOnly) {
                delegate->requestFileAccess(event);
                delegate->appendBlockedFile(event);
            }
            // Mere repeats are not reported to the audit again; only a change between blocking and
            // monitoring is.
            if (stateChanged && entry.reportPolicyAudit()) delegate->reportEvent(event);
        }
    }
    return monitorOnly ? QMESAccessType::allow : entry.accessType();
}

std::optional<QMESAccessType> StorageControlEventMonitor::applyDecision(
    const QMESFilesystemEventMessage<QMESAuthEventType>& message, QMEventActionType eventType,
    const BasicFileInfo& fileInfo, const PolicyDecision& decision, bool viaResponsibleProcess,
    uint64_t generation) {
    const auto& source = message.sourceFile();
    if (!source) return std::nullopt;
    // Audit-only mode replaces the action before the event is built, so the event, the cache and
    // the answer all see a permit.
    const QMPolicyActionId action =
        isAuditOnlyModeEnabled_.load() ? QMPolicyActionId::permit : decision.policyActionId;
    const bool monitorOnly = isMonitorOnly(decision.monitorOnly);
    // The event carries the event type of the policy decision, while the caches below are keyed by
    // the type of the access, which is what cachedAccess looks for.
    const QMFileEvent event = fileEventOf(fileInfo, *source, storageMaintenanceId(), action,
                                          decision.policyEventType, decision, monitorOnly);
    // Every action other than permit is answered with a block, not just a plain denial.
    const QMESAccessType answer =
        action == QMPolicyActionId::permit ? QMESAccessType::allow : QMESAccessType::block;

    // Decisions reached through a responsible process are not stored.
    if (!viaResponsibleProcess) {
        const std::string& path = fileInfo.filePath;
        const bool removesPath =
            eventType == QMEventActionType::delete_ || eventType == QMEventActionType::move;
        // A permitted delete or move takes the file away from this path, so what is known about
        // the path is dropped instead of added to. A refused one leaves the file in place and is
        // cached as a block like any other.
        if (removesPath && action == QMPolicyActionId::permit) {
            forgetPath(path);
        } else {
            if (action == QMPolicyActionId::permit) {
                eventsCacheManager_->permittedStorageEventsCache.insert(
                    path, CachePermitEvent::storageControl(eventType, fileInfo.username, fileInfo.processPath,
                                                           path));
            } else {
                // Stores the policy's monitor-only mode and not the result worked out above, so
                // that cachedAccess can judge it again on each hit.
                eventsCacheManager_->blockedStorageEventsCache.insert(
                    path, SharedCacheValue<CacheStorageControlBlockEvent>::make(
                              clock_->now(), event, eventType, decision.monitorOnly, answer,
                              decision.reportPolicyAudit));
            }
            // A change that made the decision stale empties these caches
            // after raising the generation: either that emptying came after
            // this insert, or the generation shows it and the entry goes.
            if (storagePolicies_->generation() != generation) {
                // Cleared in both caches without asking which one took the entry; the next access
                // to the path then goes back to the policies.
                eventsCacheManager_->permittedStorageEventsCache.remove(path);
                eventsCacheManager_->blockedStorageEventsCache.remove(path);
            }
        }
    }

    const auto delegate = eventsMonitorDelegate();
    // The live audit and the policy audit are separate: the first takes every decision that is not
    // an implicit permit, the second only those whose policy asks for a report.
    if (delegate && !decision.isImplicitPermit()) delegate->addRealtimeAuditEvent(event);
    if (delegate && decision.reportPolicyAudit) delegate->reportEvent(event);

    // Finder's folder settings files get the same answer, cache entry and audit as others, but the
    // user is not bothered about them: no block is logged, listed or asked about.
    if (!isDirectory(*source) && event.path().ends_with(".DS_Store")) {
        Logger::shared()->debug("Storage Control: Skipping requesting access and reporting file " +
                                event.path());
        return monitorOnly ? QMESAccessType::allow : answer;
    }
    if (isDenied(action) && !monitorOnly) {
        Logger::shared()->info("Storage Control: Blocked access to file " + event.path() + ", policy name " +
                               decision.name);
        if (delegate) {
            delegate->appendBlockedFile(event);
            delegate->requestFileAccess(event);
        }
    }
    // Under monitor only the access goes through even though the cached entry and the event still
    // say that it was denied.
    return monitorOnly ? QMESAccessType::allow : answer;
}

// Clears the path from the application and confinement caches as well as the storage ones, since
// an answer left in any of them would be given to a different file that later appears under the
// same name.
void StorageControlEventMonitor::forgetPath(const std::string& path) {
    auto& caches = *eventsCacheManager_;
    caches.blockedStorageEventsCache.remove(path);
    caches.permittedStorageEventsCache.remove(path);
    caches.blockedApplicationEventsCache.remove(path);
    caches.pinfoldedStorageCache.remove(path);
    caches.permittedPinfoldedStorageEventsCache.remove(path);
    caches.pinfoldedProcessCache.remove(path);
    caches.permittedPinfoldedProcessEventsCache.remove(path);
    if (networkEventsCacheManager_) {
        networkEventsCacheManager_->permittedPinfoldedNetworkEventsCache.remove(path);
        networkEventsCacheManager_->pinfoldedNetworkCache.remove(path);
    }
}

// ---- Closed modified files -------------------------------------------------------

void StorageControlEventMonitor::handleCloseEvent(
    const QMESFilesystemCloseEventMessage<QMESNotifyEventType>& message) {
    const auto& source = message.sourceFile();
    // A close without changes needs no report, as nothing was written.
    if (!message.modified() || !source) return;
    const std::string timeStarted = utcTimeString(timeFormatter_, message.timeStarted());
    const BasicFileInfo fileInfo =
        FileInfoUtils::getBasicFileInfo(*message.launchingProcess(), *source, timeStarted, std::nullopt);
    const PolicyDecision decision = storagePolicies_->getPolicyDecision(fileInfo, QMEventActionType::write);
    if (!shouldReport(source->path(), decision)) return;
    // Unlike isMonitorOnly, this looks only at audit-only and maintenance mode; the decision's own
    // mode does not count here.
    bool monitorOnly = isAuditOnlyModeEnabled_.load();
    if (!monitorOnly) {
        const auto maintenance = policyDatabase_ ? policyDatabase_->maintenanceModeStorage() : nullptr;
        monitorOnly = maintenance && maintenance->getMaintenanceModeFlags().storageMonitorOnly;
    }
    // The write has already happened, so it is recorded as permitted whatever action the policy
    // names; the decision supplies the policy's name and id and whether to report.
    const QMFileEvent event = fileEventOf(fileInfo, *source, storageMaintenanceId(), QMPolicyActionId::permit,
                                          QMEventActionType::write, decision, monitorOnly);
    const auto delegate = eventsMonitorDelegate();
    if (!delegate) return;
    if (!decision.isImplicitPermit()) delegate->addRealtimeAuditEvent(event);
    if (decision.reportPolicyAudit) delegate->reportEvent(event);
}

}  // namespace qm
