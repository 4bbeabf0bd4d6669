/*
 * Judges file accesses against the pinfolding policies and answers allow, block or nothing. An
 * access is first looked up among kept permits and confinements; on a miss its program's event is
 * completed and judged, then the processes responsible for it, and a policy that leaves the action
 * open hands over to the storage policies. Verdicts are kept for later accesses when the deciding
 * program has a usable hash and no work shortage shaped them. The answer goes back without waiting
 * for the report, which runs on the reports queue, where repeats within one pass share a copy of
 * the stored event.
 */
#include "agent/pinfolding/PinfoldingStorageEventMonitor.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "agent/application-control/FileInfoUtils.h"
#include "agent/endpoint-security/QMUserWorkLanes.h"
#include "agent/pinfolding/PinfoldingFileRead.h"
#include "agent/pinfolding/PinfoldingMaintenance.h"
#include "agent/pinfolding/PinfoldingProcessEvents.h"
#include "shared/base/LibProc.h"
#include "shared/base/Logger.h"
#include "shared/models/NotificationFileInfo.h"
#include "shared/policy/PolicyApplicationInfo.h"

namespace qm {

namespace {

using A = QMESAuthEventType;
using Permission = QMPinfoldingFilePermission;

// Whatever is not a read counts as a write, so policies see just these two permissions for an
// access.
Permission permissionOf(QMEventActionType action) {
    return action == QMEventActionType::read ? Permission::read : Permission::write;
}

// The whole type field is compared because file types share bits: a block device is 0060000 and a
// directory 0040000, so testing the directory bit alone would take the device for a directory.
bool isDirectory(const QMESFile& file) {
    return (file.mode() & S_IFMT) == S_IFDIR;
}

// A missing hash and an empty one both count as none. getEvent keeps a confinement only when this
// holds.
bool deciderHasSHA256(const QMProcessEvent& event) {
    const auto& sha256 = event.executableHashInfo().sha256Hash;
    return sha256 && !sha256->isEmpty();
}

// A responsible process's permit is kept only for its CD hash, which the
// kernel gives for the code it maps: the empty text would stand for every
// unhashed program at that path, and an MD5 taken from the path (of a large
// file's head and tail) for every look-alike put there.
bool hasCDHash(const QMProcessEvent& event) {
    const CDHash* const cdhash = pinfoldingCodeHash(event.executableHashInfo().cdhash);
    return cdhash && !cdhash->isEmpty();
}

// A verdict on a shortage of its user's lane holds for this access alone.
bool isJudgedOnAShortage() {
    // There may be no current decision at all, which counts as no shortage.
    const QMUserWorkLanes::Decision* const decision = QMUserWorkLanes::Decision::current();
    return decision && decision->isJudgedOnAShortage();
}

// The text of the CD hash a message's process carries, read in place: the
// permit probes of every access need the text alone. A message's process
// carries no other hash.
std::string_view cdhashTextOf(const QMProcessEvent& event) {
    const CDHash* const cdhash = pinfoldingCodeHash(event.executableHashInfo().cdhash);
    return cdhash ? cdhash->container() : std::string_view();
}

// Built by the same factory as the probes in getCachedEvent, so a permit is found again only if
// both sides pass the same values. Permission `unknown` with an empty file path stands for every
// file the program may touch.
CachePermitEvent permitEntry(const QMProcessEvent& event, std::string_view cacheHash, Permission permission,
                             std::string_view filePath) {
    return CachePermitEvent::filePinfolding(permission, event.username(), event.path(), cacheHash, filePath);
}

}  // namespace

PinfoldingStorageEventMonitor::PinfoldingStorageEventMonitor(
    std::shared_ptr<CertificateAndHashCache> certificateAndHashCache,
    std::shared_ptr<PolicyDatabase> policyDatabase,
    std::shared_ptr<ApplicationPolicyInternalStorage> policyStorage,
    std::shared_ptr<StoragePoliciesInternalStorage> storagePolicies,
    std::shared_ptr<EventsCacheManager> eventsCacheManager,
    std::shared_ptr<FcntlEventsStorage> fcntlEventsStorage, std::shared_ptr<FileInstallStorage> fileInstalls,
    std::shared_ptr<Clock> clock)
    : cacheAndReportsQueue_("com.quillmark.agent.pinfolding.filesystem-cache-and-reports-queue"),
      certificateAndHashCache_(std::move(certificateAndHashCache)),
      policyDatabase_(std::move(policyDatabase)),
      policyStorage_(std::move(policyStorage)),
      storagePolicies_(std::move(storagePolicies)),
      eventsCacheManager_(std::move(eventsCacheManager)),
      fcntlEventsStorage_(std::move(fcntlEventsStorage)),
      fileInstalls_(std::move(fileInstalls)),
      clock_(std::move(clock)) {
    // Copies of stored events are shared by the reports of one pass only; clearing them makes the
    // next pass start from what the entries then hold. It has to be set before the first report is
    // added.
    cacheAndReportsQueue_.setPassEnd([this] { repeatCopies_.clear(); });
    setRunning(true);
}

const std::vector<QMESAuthEventType>& PinfoldingStorageEventMonitor::authEvents() {
    static const std::vector<QMESAuthEventType> events{
        A::open,    A::rename,   A::unlink, A::truncate, A::create,  A::clone, A::copyfile,
        A::readdir, A::readlink, A::link,   A::chdir,    A::setMode, A::mmap,  A::exchangedata};
    return events;
}

const std::vector<QMESNotifyEventType>& PinfoldingStorageEventMonitor::notifyEvents() {
    static const std::vector<QMESNotifyEventType> events{QMESNotifyEventType::fcntl};
    return events;
}

// Programs that read files on behalf of another one. handleFileAccessEvent compares the full path
// and judges such a read by the process responsible for it.
const std::vector<std::string>& PinfoldingStorageEventMonitor::responsibleProcessServices() {
    static const std::vector<std::string> services{
        "/System/Library/Frameworks/QuickLookUI.framework/Versions/A/XPCServices/QuickLookUIService.xpc/"
        "Contents/MacOS/QuickLookUIService",
        "/System/Library/Frameworks/AppKit.framework/Versions/C/XPCServices/"
        "com.apple.appkit.xpc.openAndSavePanelService.xpc/Contents/MacOS/"
        "com.apple.appkit.xpc.openAndSavePanelService"};
    return services;
}

void PinfoldingStorageEventMonitor::setEventsMonitorDelegate(std::weak_ptr<EventsMonitorDelegate> delegate) {
    eventsMonitorDelegate_.setWrappedValue(std::move(delegate));
}

// Gives null once the delegate is gone. Callers pass on a plain pointer, which the returned
// shared_ptr keeps valid until the end of the calling statement.
std::shared_ptr<EventsMonitorDelegate> PinfoldingStorageEventMonitor::eventsMonitorDelegate() const {
    return eventsMonitorDelegate_.wrappedValue().lock();
}

void PinfoldingStorageEventMonitor::waitForReports() const {
    cacheAndReportsQueue_.waitForReports();
}

void PinfoldingStorageEventMonitor::addFcntlEvent(const QMESFcntlEventMessage<QMESNotifyEventType>& message,
                                                  QMProcessEvent processEvent) {
    fcntlEventsStorage_->add(message, std::move(processEvent));
}

// ---- Entry -----------------------------------------------------------------------

std::optional<QMESAuthResult> PinfoldingStorageEventMonitor::handleFileAccessEvent(
    QMESAuthEventType /*eventType*/, const QMProcessEvent& processEvent, const QMESProcess& process,
    const QMESFile& file, QMEventActionType action) {
    // The system may keep the answer of a bundled program; a bare one is
    // asked again.
    const bool cache = !processEvent.bundlePath().empty();
    // Stays empty for writes, for programs outside the service list and when no responsible
    // process is found; the accessing program is then judged as itself.
    std::optional<QMProcessEvent> serviceUser;
    std::string serviceUserHash;
    const auto& services = responsibleProcessServices();
    if (action == QMEventActionType::read &&
        std::ranges::find(services, processEvent.path()) != services.end())
        serviceUser = LibProc::firstResponsibleProcessResult(
            processEvent.pid(), [&](const std::string& path, pid_t pid) -> std::optional<QMProcessEvent> {
                return responsibleProcessEvent(path, pid, processEvent, processEvent.eventType(),
                                               &serviceUserHash);
            });
    // The start time reported for a repeat has to be that of the program that was judged, so it is
    // read from here and not from the message.
    const QMProcessEvent& accessing = serviceUser ? *serviceUser : processEvent;

    // The last value tells getEvent whether the event is already completed with its hashes. A
    // responsible process's event comes completed, with its cache text filled in above; a
    // message's event carries just its CD hash.
    Event event = getEvent(serviceUser ? Accessing{*serviceUser, serviceUserHash, true}
                                       : Accessing{processEvent, cdhashTextOf(processEvent), false},
                           process, file, action);
    if (auto* fresh = std::get_if<NewEvent>(&event))
        return QMESAuthResult{cache, handleNewEvent(std::move(*fresh))};
    if (auto* entry = std::get_if<PinfoldedEntry>(&event))
        return QMESAuthResult{cache, handleCachedEvent(std::move(*entry), accessing.timeStarted())};
    if (std::holds_alternative<CachePermitEvent>(event) || std::holds_alternative<Allowed>(event))
        return QMESAuthResult{cache, QMESAccessType::allow};
    // Only NoDecision is left: no pinfolding policy speaks for this access, so the monitor gives
    // no answer of its own instead of an allow.
    return std::nullopt;
}

// The responsible program's event takes over the start time, user and monitor-only state of the
// accessing one. `cacheHash` receives the text for cache lookups; getPolicyDecision does without
// it.
QMProcessEvent PinfoldingStorageEventMonitor::responsibleProcessEvent(const std::string& path, pid_t pid,
                                                                      const QMProcessEvent& accessing,
                                                                      QMEventActionType eventType,
                                                                      std::string* cacheHash) const {
    return pinfoldingResponsibleProcessEvent(path, pid, accessing.timeStarted(), accessing.username(),
                                             accessing.isProcessMonitoredOnly(), eventType,
                                             *certificateAndHashCache_, *fileInstalls_, cacheHash);
}

// ---- Obtaining the event ---------------------------------------------------------

PinfoldingStorageEventMonitor::Event PinfoldingStorageEventMonitor::getCachedEvent(
    const Accessing& accessing, const std::string& filePath, Permission permission) const {
    // Permits are probed before confinements, so a permit wins if both are kept.
    const QMProcessEvent& processEvent = accessing.event;
    const std::string& path = processEvent.path();
    // A message without CD hash is judged afresh each time; the client's
    // mute bounds what that costs.
    const std::string_view hashText = accessing.cacheHash;
    // The wide permit comes first, then the one for this very access. For a read of /a/b the
    // probes are (unknown, "") and then (read, "/a/b"); a permit kept for writing /a/b matches
    // neither.
    const auto& permitted = eventsCacheManager_->permittedPinfoldedStorageEventsCache;
    for (const auto& [probePermission, probePath] :
         {std::pair<Permission, std::string_view>{Permission::unknown, ""}, {permission, filePath}}) {
        CachePermitEvent permit = CachePermitEvent::filePinfolding(probePermission, processEvent.username(),
                                                                   path, hashText, probePath);
        if (!hashText.empty() && permitted.contains(path, permit)) return permit;
    }
    // The lookup value lives on this stack for the probe only: a handle that
    // does not own it spares an allocation on every access.
    CacheStoragePinfoldedEvent lookup(permission, filePath, path,
                                      cacheHashOf(processEvent.executableHashInfo()), processEvent.username(),
                                      clock_->now());
    // Nothing may keep this handle beyond the function, since it points at the local lookup value
    // without owning it.
    const SharedCacheValue<CacheStoragePinfoldedEvent> probe(
        std::shared_ptr<CacheStoragePinfoldedEvent>(std::shared_ptr<void>(), &lookup));
    if (auto found = eventsCacheManager_->pinfoldedStorageCache.getCachedValue(path, probe))
        return std::move(*found);
    // Means here that nothing is kept, and getEvent goes on to judge the access.
    return NoDecision{};
}

PinfoldingStorageEventMonitor::Event PinfoldingStorageEventMonitor::getEvent(const Accessing& accessing,
                                                                             const QMESProcess& process,
                                                                             const QMESFile& file,
                                                                             QMEventActionType action) {
    const std::string& filePath = file.path();
    const Permission permission = permissionOf(action);
    // A kept verdict ends the work before any hashing or policy lookup, so repeats stay cheap.
    if (Event cached = getCachedEvent(accessing, filePath, permission);
        !std::holds_alternative<NoDecision>(cached))
        return cached;

    // Worked on as a copy, because completing fills in hashes and the caller's event is read-only
    // here.
    QMProcessEvent completed = accessing.event;
    if (!accessing.isCompleted)
        completePinfoldingProcessEvent(completed, *certificateAndHashCache_, *fileInstalls_);
    // Set by getPolicyDecision as soon as it turns to a responsible process, even if that process
    // has no policy either. The result alone could not tell the two cases apart.
    bool askedResponsibleProcess = false;
    std::optional<Decision> decision =
        getPolicyDecision(completed, file, permission, askedResponsibleProcess);
    // Neither the program nor a responsible process has a policy for this file. The permit kept
    // below covers every file of the program, which is why it has stricter conditions than the one
    // for a single file.
    if (!decision) {
        // Not once a responsible process was asked: the entry is found by
        // this program's path alone and would let it, started later under a
        // confined application, touch every file.
        if (!askedResponsibleProcess && !accessing.cacheHash.empty() && !isJudgedOnAShortage())
            eventsCacheManager_->permittedPinfoldedStorageEventsCache.insert(
                completed.path(), permitEntry(completed, accessing.cacheHash, Permission::unknown, ""));
        return NoDecision{};
    }

    // This and `decider` refer into `decision`, so both are valid only until its parts are moved
    // out at the end.
    PolicyDecision& policyDecision = decision->policyDecision;
    const QMProcessEvent& decider = decision->decidingEvent;
    // The action `none` means that a policy matched but leaves the verdict to the storage
    // policies. Anything but their implicit permit turns into a confinement and is then kept and
    // reported like one.
    if (policyDecision.policyActionId == QMPolicyActionId::none) {
        const BasicFileInfo fileInfo =
            FileInfoUtils::getBasicFileInfo(process, file, decider.timeStarted(), decider.path());
        const PolicyDecision storageDecision = storagePolicies_->getPolicyDecision(fileInfo, action);
        // Returned without keeping anything, so the storage policies are asked again at the next
        // access.
        if (storageDecision.isImplicitPermit()) return Allowed{};
        Logger::shared()->info("Pinfolding Storage Event Monitor: Process " + decider.path() +
                               " file access is pinfolded " + filePath +
                               " by Storage Policy. Policy name: " + storageDecision.name);
        policyDecision.policyActionId = QMPolicyActionId::pinFolded;
    }

    bool isMonitorOnly = false;
    if (policyDecision.policyActionId == QMPolicyActionId::pinFolded) {
        isMonitorOnly = isPinfoldingMonitorOnly(policyDecision.monitorOnly, policyDatabase_.get());
        // A confinement without a SHA-256 is still enforced and reported, but each repeat is then
        // judged anew.
        if (deciderHasSHA256(decider) && !isJudgedOnAShortage()) {
            // Stored with the monitor-only state this confinement is
            // reported with: a repeat compares against it, and a bare
            // event's state would make the first repeat under `monitor`
            // count as a change and reach the server again.
            QMProcessEvent stored = decider;
            stored.setIsProcessMonitoredOnly(isMonitorOnly);
            // Kept as a block even when it is only monitored now, together with the policy's own
            // monitor-only mode. handleCachedEvent works out the current state from that mode, so
            // the entry does not freeze today's answer.
            eventsCacheManager_->pinfoldedStorageCache.insert(
                decider.path(),
                SharedCacheValue<CacheStoragePinfoldedEvent>::make(
                    clock_->now(), permission, filePath, std::move(stored), QMESAccessType::block,
                    policyDecision.monitorOnly, policyDecision.reportPolicyAudit));
        }
    } else if (!isJudgedOnAShortage()) {
        // A permit decided by the accessing program is kept under the same text getCachedEvent
        // probes with. One decided by a responsible process goes under that process's own path and
        // CD hash, or is not kept if it has none.
        const std::string_view cacheHash = decision->isAccessingProcess ? accessing.cacheHash
                                           : hasCDHash(decider)         ? cdhashTextOf(decider)
                                                                        : std::string_view();
        // An empty text would be useless as well as too broad, since getCachedEvent skips its
        // permit probes when the hash is empty.
        if (!cacheHash.empty())
            eventsCacheManager_->permittedPinfoldedStorageEventsCache.insert(
                decider.path(), permitEntry(decider, cacheHash, permission, filePath));
    }
    // Has to come last: the references and the hash view used above may point into the parts moved
    // here.
    return NewEvent{std::move(decision->decidingEvent), filePath,     file.size(), action,
                    std::move(policyDecision),          isMonitorOnly};
}

std::optional<PolicyDecision> PinfoldingStorageEventMonitor::decide(const QMProcessEvent& event,
                                                                    Permission permission,
                                                                    const QMESFile& file) const {
    // Prepared before entering the policies queue, so that the queue is occupied only by the
    // lookup itself.
    const PolicyApplicationInfo info = PolicyApplicationInfo::of(event);
    const bool directory = isDirectory(file);
    // Capturing by reference works because the call returns only after the block has run.
    return policyStorage_->policiesQueue().sync([&] {
        return policyStorage_->getPinfoldingFileDecision(info, rawValue(permission), file.path(), directory);
    });
}

std::optional<PinfoldingStorageEventMonitor::Decision> PinfoldingStorageEventMonitor::getPolicyDecision(
    const QMProcessEvent& processEvent, const QMESFile& file, Permission permission,
    bool& askedResponsibleProcess) const {
    // The program's own policy comes first; responsible processes are asked only when it has none.
    // The flag `true` marks the accessing program as the decider.
    if (auto own = decide(processEvent, permission, file))
        return Decision{std::move(*own), processEvent, true};
    const QMEventActionType eventType =
        permission == Permission::read ? QMEventActionType::read : QMEventActionType::write;
    return LibProc::firstResponsibleProcessResult(
        processEvent.pid(), [&](const std::string& path, pid_t pid) -> std::optional<Decision> {
            // Set before the policy is asked, so it also holds when the answer is empty. getEvent
            // then withholds the permit for all files.
            askedResponsibleProcess = true;
            QMProcessEvent responsible = responsibleProcessEvent(path, pid, processEvent, eventType);
            auto decision = decide(responsible, permission, file);
            // An empty result says that this process does not settle the access.
            if (!decision) return std::nullopt;
            return Decision{std::move(*decision), std::move(responsible), false};
        });
}

// ---- Answers and reports ---------------------------------------------------------

QMESAccessType PinfoldingStorageEventMonitor::handleNewEvent(NewEvent event) {
    // Permits are answered without a report.
    if (event.policyDecision.policyActionId != QMPolicyActionId::pinFolded) return QMESAccessType::allow;
    // Read out before the event is moved into the report, since the return value still needs it.
    const bool monitorOnly = event.isMonitorOnly;
    cacheAndReportsQueue_.add(
        *this, [this, event = std::move(event), monitorOnly] { reportNewEvent(event, monitorOnly); });
    return monitorOnly ? QMESAccessType::allow : QMESAccessType::block;
}

QMESAccessType PinfoldingStorageEventMonitor::handleCachedEvent(PinfoldedEntry entry,
                                                                const std::string& timeStarted) {
    // The stored event is copied on the reports' thread, once per pass; the
    // authorization path asks only whether there is one.
    if (!entry->hasProcessInfo()) {
        Logger::shared()->error("Pinfolding Storage Event Monitor: Wrong type of cached process");
        return QMESAccessType::allow;
    }
    // Worked out anew for each repeat from the policy's mode and the database. An entry kept as a
    // block thus answers allow while monitor-only applies and block again afterwards, without
    // being replaced.
    const bool monitorOnly = isPinfoldingMonitorOnly(entry->policyMonitorOnlyMode(), policyDatabase_.get());
    const QMESAccessType access = monitorOnly ? QMESAccessType::allow : entry->accessType();
    // The start time is copied into the report, because the caller's string need not live until
    // the report runs.
    cacheAndReportsQueue_.add(
        *this, [this, entry = std::move(entry), time = PinfoldedRepeatTime(timeStarted), monitorOnly] {
            reportCachedEvent(entry.pointer(), time.view(), monitorOnly);
        });
    return access;
}

void PinfoldingStorageEventMonitor::reportNewEvent(const NewEvent& event, bool isMonitorOnly) const {
    QMProcessEvent report = pinfoldingReportEvent(event.launchingProcessInfo, event.filePath,
                                                  event.policyDecision, isMonitorOnly, policyDatabase_.get());
    // Size and action describe this access, so they are set on the report after it is built from
    // the deciding program's event.
    report.setFileSize(event.fileSize);
    report.setEventType(event.filesystemEvent);
    deliverPinfoldingReport(report, isMonitorOnly, event.policyDecision.reportPolicyAudit,
                            eventsMonitorDelegate().get());
}

void PinfoldingStorageEventMonitor::reportCachedEvent(
    const std::shared_ptr<CacheStoragePinfoldedEvent>& cachedEvent, std::string_view timeStarted,
    bool isMonitorOnly) {
    // The first repeat of an entry in a pass copies its event and later ones get the same copy,
    // changes included. Called from a report, as the clearing at the pass end is, so both run on
    // the reports' thread.
    QMProcessEvent* event = repeatCopies_.copyOf(
        cachedEvent, [](const CacheStoragePinfoldedEvent& entry) { return entry.processInfo(); });
    if (!event) return;
    // The entry takes over the changed copy only when the call returns true; otherwise the next
    // pass starts again from the event stored before.
    if (reportPinfoldedRepeatFrom(*event, timeStarted, isMonitorOnly, cachedEvent->reportUnifiedAudit(),
                                  eventsMonitorDelegate().get(), policyDatabase_.get()))
        cachedEvent->setProcessInfo(*event);
}

}  // namespace qm
