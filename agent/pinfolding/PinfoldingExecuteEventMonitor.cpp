#include "agent/pinfolding/PinfoldingExecuteEventMonitor.h"

#include <algorithm>
#include <utility>

#include "agent/application-control/ApplicationControlEventMonitor.h"
#include "agent/endpoint-security/ESUtils.h"
#include "agent/endpoint-security/ProcessInfoUtils.h"
#include "agent/endpoint-security/QMUserWorkLanes.h"
#include "agent/pinfolding/PinfoldingMaintenance.h"
#include "agent/pinfolding/PinfoldingProcessEvents.h"
#include "shared/base/BundleHelper.h"
#include "shared/base/LibProc.h"
#include "shared/base/Logger.h"
#include "shared/foundation/QMBrowserUtils.h"
#include "shared/foundation/QMUsernameCache.h"
#include "shared/models/NotificationFileInfo.h"
#include "shared/policy/PolicyApplicationInfo.h"
#include "shared/stores/BaselineInternalStorage.h"

namespace qm {

namespace {

using A = QMESAuthEventType;

// The new image's user as its event names it: the empty text for an id
// without a name. An exec keeps the real user of the process calling it, so
// the name the routing found for the launching process is almost always the
// one, and the user cache is asked again only when the ids differ.
std::string launchedUsername(const QMESProcess& launched, const QMESProcess& launching,
                             const QMProcessEvent& launchingProcessEvent) {
    const uid_t uid = audit_token_to_ruid(launched.auditToken());
    if (uid == audit_token_to_ruid(launching.auditToken())) return launchingProcessEvent.username();
    return QMUsernameCache::current()->getUsername(uid).value_or("");
}

bool hasSHA256(const QMProcessEvent& event) {
    const auto& sha256 = event.executableHashInfo().sha256Hash;
    return sha256 && !sha256->isEmpty();
}

// Whether the calling thread's verdict rests on files read short of time or
// room: it holds for this launch alone.
bool judgedOnAShortage() {
    return ApplicationControlEventMonitor::unreadContent().has_value();
}

ESVerdictGiving uncached(ESVerdictGiving giving) {
    giving.cachesAllow = false;
    giving.cachesBlock = false;
    return giving;
}

}  // namespace

PinfoldingExecuteEventMonitor::PinfoldingExecuteEventMonitor(
    std::shared_ptr<CertificateAndHashCache> certificateAndHashCache,
    std::shared_ptr<PolicyDatabase> policyDatabase,
    std::shared_ptr<ApplicationPolicyInternalStorage> policyStorage,
    std::shared_ptr<EventsCacheManager> eventsCacheManager,
    std::shared_ptr<FcntlEventsStorage> fcntlEventsStorage, std::shared_ptr<FileInstallStorage> fileInstalls,
    std::shared_ptr<Clock> clock, bool isSIPEnabled, FileMD5 md5)
    : cacheAndReportsQueue_("com.quillmark.agent.pinfolding.execute-cache-and-reports-queue"),
      certificateAndHashCache_(std::move(certificateAndHashCache)),
      policyDatabase_(std::move(policyDatabase)),
      policyStorage_(std::move(policyStorage)),
      eventsCacheManager_(std::move(eventsCacheManager)),
      fcntlEventsStorage_(std::move(fcntlEventsStorage)),
      fileInstalls_(std::move(fileInstalls)),
      clock_(std::move(clock)),
      isSIPEnabled_(isSIPEnabled),
      md5_(md5 ? std::move(md5) : FileMD5(pinfoldingMD5OfDescriptor)) {
    cacheAndReportsQueue_.setPassEnd([this] { repeatCopies_.clear(); });
    setRunning(true);
}

const std::vector<QMESAuthEventType>& PinfoldingExecuteEventMonitor::authEvents() {
    static const std::vector<QMESAuthEventType> events{A::mmap, A::exec, A::open};
    return events;
}

const std::vector<std::string>& PinfoldingExecuteEventMonitor::responsibleProcessLaunchers() {
    static const std::vector<std::string> launchers{"/usr/bin/login"};
    return launchers;
}

void PinfoldingExecuteEventMonitor::setEventsMonitorDelegate(std::weak_ptr<EventsMonitorDelegate> delegate) {
    eventsMonitorDelegate_.setWrappedValue(std::move(delegate));
}

std::shared_ptr<EventsMonitorDelegate> PinfoldingExecuteEventMonitor::eventsMonitorDelegate() const {
    return eventsMonitorDelegate_.wrappedValue().lock();
}

void PinfoldingExecuteEventMonitor::waitForReports() const {
    cacheAndReportsQueue_.waitForReports();
}

// ---- The three kinds ---------------------------------------------------------

std::optional<QMESAuthResult> PinfoldingExecuteEventMonitor::handleExecuteEvent(
    const QMESExecuteProcessEventMessage<QMESAuthEventType>& message,
    const QMProcessEvent& launchingProcessEvent, const std::string& timeStarted, ESDecisionAnswer* answer) {
    const auto& process = message.process();
    if (!process) return std::nullopt;
    // The launched program as its event would name it: the path the XPC
    // launcher is about to become, the new image's user, size and CD hash.
    const std::string path =
        BundleHelper::resolveXpcproxyPath(process->executable()->path(), process->args());
    // Taken out at every execution: a record is good for the one launch it
    // was made for.
    const auto recorded = fcntlEventsStorage_->fcntLaunchingProcessEventStorage.take(path);
    const bool isXPCLaunch = recorded && launchingProcessEvent.path() == xpcLauncherPath;
    const std::string username =
        launchedUsername(*process, *message.launchingProcess(), launchingProcessEvent);
    const std::optional<CDHash> cdhash = CDHash::fromByteArray(process->cdhash());
    // The launcher of a service names the program it starts in its
    // arguments: that program is not the file the message's record names.
    const QMESFile& executable = *process->executable();
    const Launched launched{path,   username,    executable.size(),
                            cdhash, timeStarted, path == executable.path() ? executable.status() : nullptr};
    const ESVerdictGiving giving{answer, false, false, {}};
    const auto access = answerLaunch(
        isXPCLaunch ? *recorded : launchingProcessEvent, launched,
        [&] { return *ProcessInfoUtils::getProcessEvent(message, timeStarted); }, giving);
    if (!access) return std::nullopt;
    return (judgedOnAShortage() ? uncached(giving) : giving).resultOf(*access);
}

std::optional<QMESAuthResult> PinfoldingExecuteEventMonitor::handleMmapEvent(
    const QMESExecuteProcessEventMessage<QMESAuthEventType>& message,
    const QMProcessEvent& launchingProcessEvent, const std::string& timeStarted, ESDecisionAnswer* answer) {
    const auto& process = message.process();
    if (!process) return std::nullopt;
    if (ESUtils::getExecutableFileType(*process->executable(),
                                       message.launchingProcess()->executable()->path()) == 0)
        return std::nullopt;
    const auto processEvent = ProcessInfoUtils::getMappingProcessEvent(message, timeStarted);
    if (!processEvent) return std::nullopt;
    const ESVerdictGiving giving{answer, true, true, {}};
    const auto access = handle(launchingProcessEvent, *processEvent, giving);
    if (!access) return std::nullopt;
    return (judgedOnAShortage() ? uncached(giving) : giving).resultOf(*access);
}

std::optional<QMESAuthResult> PinfoldingExecuteEventMonitor::handleExecuteOpenEvent(
    const QMESExecuteOpenEventMessage<QMESAuthEventType>& message,
    const QMProcessEvent& launchingProcessEvent, const std::string& timeStarted, ESDecisionAnswer* answer) {
    const auto& file = message.executeOpenFile();
    if (!file) return std::nullopt;
    if (QMBrowserUtils::getBrowserTypeForOpenExtensionFile(message.launchingProcess()->executable()->path(),
                                                           file->path()) == QMBrowserType::none)
        return std::nullopt;
    const QMProcessEvent processEvent = ProcessInfoUtils::getProcessEvent(message, timeStarted, "");
    const ESVerdictGiving giving{answer, true, true, {}};
    const auto access = handle(launchingProcessEvent, processEvent, giving);
    if (!access) return std::nullopt;
    return (judgedOnAShortage() ? uncached(giving) : giving).resultOf(*access);
}

// ---- The common decision -------------------------------------------------------

std::optional<QMESAccessType> PinfoldingExecuteEventMonitor::handle(
    const QMProcessEvent& launchingProcessEvent, const QMProcessEvent& processEvent,
    const ESVerdictGiving& giving) {
    const Launched launched{processEvent.path(), processEvent.username(), processEvent.fileSize(),
                            processEvent.executableHashInfo().cdhash, processEvent.timeStarted()};
    return answerLaunch(
        launchingProcessEvent, launched, [&] { return processEvent; }, giving);
}

template <class BuildEvent>
std::optional<QMESAccessType> PinfoldingExecuteEventMonitor::answerLaunch(
    const QMProcessEvent& launchingProcessEvent, const Launched& launched,
    const BuildEvent& buildProcessEvent, const ESVerdictGiving& giving) {
    if (launched.fileSize == 0) return std::nullopt;
    const std::string& path = launched.path;
    // A file that cannot be opened is still judged, without its content: a
    // lease or a lock on it must not take it out of its confinement.
    if (isSIPEnabled_) {
        for (const auto& prefix : sipExemptPaths())
            if (path.starts_with(prefix)) return std::nullopt;
    }
    Event event = getEvent(launchingProcessEvent, launched, buildProcessEvent);
    if (auto* fresh = std::get_if<NewEvent>(&event))
        return handleNewEvent(std::move(*fresh), judgedOnAShortage() ? uncached(giving) : giving);
    if (std::holds_alternative<CachePermitEvent>(event)) return QMESAccessType::allow;
    if (auto* entry = std::get_if<PinfoldedEntry>(&event))
        return handleCachedEvent(std::move(*entry), launched.timeStarted, giving);
    return std::nullopt;
}

PinfoldingExecuteEventMonitor::LaunchHash PinfoldingExecuteEventMonitor::launchHash(
    QMESOpenedFile& file, const std::string& path, const es_stat_t* named, int64_t fileSize,
    const std::optional<CDHash>& cdhash) const {
    LaunchHash hash;
    // A CD hash names the code without a read: the file is looked at on a
    // miss alone.
    hash.codeHash = pinfoldingCodeHash(cdhash);
    if (hash.codeHash) return hash;
    PinfoldingFileRead read =
        pinfoldingReadFile(file, *certificateAndHashCache_, path, named, fileSize, md5_);
    hash.withoutContent = !read.isRead();
    hash.opened = read.opened;
    hash.descriptor = read.descriptor;
    hash.md5 = read.md5 ? std::move(read.md5) : MD5Hash();
    if (read.isRead()) hash.boundMD5 = std::string(hash.md5->container()) + read.binding();
    return hash;
}

QMExecutableHashInfo PinfoldingExecuteEventMonitor::LaunchHash::keyInfo() const {
    QMExecutableHashInfo info;
    if (codeHash)
        info.cdhash = *codeHash;
    else
        info.md5Hash = MD5Hash::fromHexStrWithoutSizeCheck(boundMD5);
    return info;
}

void PinfoldingExecuteEventMonitor::complete(QMProcessEvent& event, LaunchHash& hash, QMESOpenedFile& file,
                                             const es_stat_t* named) const {
    if (hash.codeHash && !hash.opened && !hash.withoutContent) {
        const PinfoldingFileRead read = pinfoldingReadFile(file, *certificateAndHashCache_, event.path(),
                                                           named, event.fileSize(), FileMD5());
        hash.withoutContent = !read.isRead();
        hash.opened = read.opened;
        hash.descriptor = read.descriptor;
    }
    // A file judged without its content keeps no digest: none would be of
    // the file its message named.
    if (hash.withoutContent) {
        pinfoldingForgetContent(event);
        return;
    }
    completePinfoldingProcessEvent(event, *certificateAndHashCache_, *fileInstalls_,
                                   PinfoldingFileLook{hash.opened, hash.md5, hash.descriptor});
}

template <class BuildEvent>
PinfoldingExecuteEventMonitor::Event PinfoldingExecuteEventMonitor::getEvent(
    const QMProcessEvent& launchingProcessEvent, const Launched& launched,
    const BuildEvent& buildProcessEvent) {
    const std::string& launchingPath = launchingProcessEvent.path();
    // One open of each file for the whole decision: every digest of it is
    // read through that descriptor.
    QMESOpenedFile launchingFile;
    QMESOpenedFile launchedFile;
    const LaunchHash launchingHash =
        launchHash(launchingFile, launchingPath, nullptr, launchingProcessEvent.fileSize(),
                   launchingProcessEvent.executableHashInfo().cdhash);
    // A program starting itself is one file: its MD5 is taken once.
    const bool isSameUnsignedFile = launchingHash.md5 && !pinfoldingCodeHash(launched.cdhash) &&
                                    launched.path == launchingPath &&
                                    launched.fileSize == launchingProcessEvent.fileSize();
    const LaunchHash processHash =
        isSameUnsignedFile
            ? launchingHash
            : launchHash(launchedFile, launched.path, launched.named, launched.fileSize, launched.cdhash);

    if (!launchingHash.withoutContent && !processHash.withoutContent) {
        const CachePermitEvent permit =
            CachePermitEvent::executionPinfolding(launched.username, launched.path, processHash.permitText(),
                                                  launchingPath, launchingHash.permitText());
        if (eventsCacheManager_->permittedPinfoldedProcessEventsCache.contains(launchingPath, permit))
            return permit;
        // The lookup value lives on this stack for the probe only: a handle
        // that does not own it spares an allocation on every launch.
        CacheApplicationPinfoldedEvent lookup(launchingHash.box(), processHash.box(), launched.username,
                                              launched.path, launchingPath, clock_->now());
        const SharedCacheValue<CacheApplicationPinfoldedEvent> probe(
            std::shared_ptr<CacheApplicationPinfoldedEvent>(std::shared_ptr<void>(), &lookup));
        if (auto found = eventsCacheManager_->pinfoldedProcessCache.getCachedValue(launchingPath, probe))
            return std::move(*found);
    }

    QMProcessEvent launchedEvent = buildProcessEvent();
    LaunchHash launchedHash = processHash;
    complete(launchedEvent, launchedHash, launchedFile, launched.named);
    QMProcessEvent launching = launchingProcessEvent;
    LaunchHash launcherHash = launchingHash;
    complete(launching, launcherHash, launchingFile, nullptr);

    Decision decision = getPolicyDecision(launching, launchedEvent, unreadOf(launching, launcherHash),
                                          unreadOf(launchedEvent, launchedHash));
    const bool isPinfolded = decision.policyDecision.policyActionId == QMPolicyActionId::pinFolded;
    const bool monitorOnly =
        isPinfolded && isPinfoldingMonitorOnly(decision.policyDecision.monitorOnly, policyDatabase_.get());
    // A verdict on a file judged without its content, or on a shortage of
    // its user's lane, holds for this launch alone: kept, it would answer the
    // launch of the file as read once there is room to read it.
    const QMUserWorkLanes::Decision* const ofUser = QMUserWorkLanes::Decision::current();
    const bool onAShortage = ofUser && ofUser->isJudgedOnAShortage();
    if (!onAShortage && !launchedHash.withoutContent && !launcherHash.withoutContent)
        cacheEvent(decision, launching, launchedEvent, launcherHash, launchedHash, monitorOnly);
    if (!isPinfolded) return std::monostate{};
    return NewEvent{std::move(launchedEvent), std::move(decision.matchedEvent),
                    std::move(decision.policyDecision), monitorOnly};
}

PinfoldingExecuteEventMonitor::UnreadContent PinfoldingExecuteEventMonitor::unreadOf(
    const QMProcessEvent& event, const LaunchHash& hash) {
    if (hash.withoutContent) return {true, true};
    const QMUserWorkLanes::Decision* const ofUser = QMUserWorkLanes::Decision::current();
    if (!ofUser) return {};
    return {ofUser->judgedWithoutHash() && !hasSHA256(event), ofUser->judgedWithoutSignature()};
}

PolicyDecision PinfoldingExecuteEventMonitor::decide(const QMProcessEvent& parent,
                                                     const QMProcessEvent& child, UnreadContent parentUnread,
                                                     UnreadContent childUnread) const {
    const PolicyApplicationInfo parentInfo = PolicyApplicationInfo::of(parent);
    const PolicyApplicationInfo childInfo = PolicyApplicationInfo::of(child);
    return policyStorage_->policiesQueue().sync([&] {
        return policyStorage_->getPinfoldingExecuteDecision(parentInfo, childInfo, parentUnread, childUnread);
    });
}

std::optional<std::pair<PolicyDecision, QMProcessEvent>>
PinfoldingExecuteEventMonitor::evaluateResponsibleProcess(const std::string& path, pid_t pid,
                                                          const QMProcessEvent& launchingProcessEvent,
                                                          const QMProcessEvent& processEvent,
                                                          UnreadContent processUnread) const {
    QMProcessEvent responsible = pinfoldingResponsibleProcessEvent(
        path, pid, launchingProcessEvent.timeStarted(), std::nullopt,
        launchingProcessEvent.isProcessMonitoredOnly(), QMEventActionType::execute, *certificateAndHashCache_,
        *fileInstalls_);
    PolicyDecision decision = decide(responsible, processEvent, {}, processUnread);
    return std::pair(std::move(decision), std::move(responsible));
}

PinfoldingExecuteEventMonitor::Decision PinfoldingExecuteEventMonitor::getPolicyDecision(
    const QMProcessEvent& launchingProcessEvent, const QMProcessEvent& processEvent,
    UnreadContent launchingUnread, UnreadContent processUnread) {
    // The walk is taken at most once: a login that is not confined itself
    // would otherwise ask its responsible process twice.
    bool walked = false;
    std::optional<std::pair<PolicyDecision, QMProcessEvent>> walkResult;
    bool askedResponsibleProcess = false;
    const auto walk = [&]() -> const std::optional<std::pair<PolicyDecision, QMProcessEvent>>& {
        if (!walked) {
            walked = true;
            walkResult = LibProc::firstResponsibleProcessResult(
                launchingProcessEvent.pid(), [&](const std::string& path, pid_t pid) {
                    askedResponsibleProcess = true;
                    return evaluateResponsibleProcess(path, pid, launchingProcessEvent, processEvent,
                                                      processUnread);
                });
        }
        return walkResult;
    };
    const auto fromWalk = [&]() -> std::optional<Decision> {
        const auto& result = walk();
        if (!result || !result->first.pinfold) return std::nullopt;
        return Decision{result->first, result->second, askedResponsibleProcess};
    };

    const auto& launchers = responsibleProcessLaunchers();
    if (std::ranges::find(launchers, launchingProcessEvent.path()) != launchers.end())
        if (auto decision = fromWalk()) return std::move(*decision);
    PolicyDecision own = decide(launchingProcessEvent, processEvent, launchingUnread, processUnread);
    if (!own.pinfold && launchingProcessEvent.bundlePath().empty())
        if (auto decision = fromWalk()) return std::move(*decision);
    return Decision{std::move(own), launchingProcessEvent, askedResponsibleProcess};
}

void PinfoldingExecuteEventMonitor::cacheEvent(const Decision& decision,
                                               const QMProcessEvent& launchingProcessEvent,
                                               const QMProcessEvent& processEvent,
                                               const LaunchHash& launchingHash, const LaunchHash& processHash,
                                               bool isMonitorOnly) {
    // Entries are found by the launcher alone. An answer a responsible
    // process gave would pass, through a shared launcher (a login, a shell),
    // from one application to launches under another.
    if (decision.askedResponsibleProcess) return;
    const PolicyDecision& policyDecision = decision.policyDecision;
    const std::string& launchingPath = launchingProcessEvent.path();
    if (policyDecision.policyActionId == QMPolicyActionId::pinFolded) {
        if (!hasSHA256(launchingProcessEvent)) return;
        // Known by the files as the probes know them, bound to what was read;
        // the event it reports is set below.
        QMProcessEvent launcherKey = launchingProcessEvent;
        launcherKey.setExecutableHashInfo(launchingHash.keyInfo());
        QMProcessEvent launchedKey = processEvent;
        launchedKey.setExecutableHashInfo(processHash.keyInfo());
        auto entry = SharedCacheValue<CacheApplicationPinfoldedEvent>::make(
            clock_->now(), std::move(launcherKey), launchedKey, QMESAccessType::block,
            policyDecision.monitorOnly, policyDecision.reportPolicyAudit);
        // A repeat reports the stored event: it is kept as this confinement
        // was reported (the launched file under its policy, with the
        // monitor-only state reported), not as the bare launcher, which
        // would put the launcher on the blocked list and count a first
        // repeat as a change of state.
        entry->setLaunchingProcessInfo(pinfoldingReportEvent(launchingProcessEvent, processEvent.path(),
                                                             policyDecision, isMonitorOnly,
                                                             policyDatabase_.get()));
        eventsCacheManager_->pinfoldedProcessCache.insert(launchingPath, std::move(entry));
        return;
    }
    eventsCacheManager_->permittedPinfoldedProcessEventsCache.insert(
        launchingPath, CachePermitEvent::executionPinfolding(processEvent.username(), processEvent.path(),
                                                             processHash.permitText(), launchingPath,
                                                             launchingHash.permitText()));
}

// ---- Answers and reports ---------------------------------------------------------

// Only a block is given here: an allow leaves the launch to application
// control, whose verdict the answer then is.
QMESAccessType PinfoldingExecuteEventMonitor::handleNewEvent(NewEvent event, const ESVerdictGiving& giving) {
    const bool monitorOnly = event.isMonitorOnly;
    const QMESAccessType access = monitorOnly ? QMESAccessType::allow : QMESAccessType::block;
    const bool overtaken = !monitorOnly && giving.isBlockOvertaken(access);
    // Denials for want of time come in floods: the user's lane counts them
    // and logs a line a while.
    if (QMUserWorkLanes::Decision* const ofUser = QMUserWorkLanes::Decision::current();
        ofUser && ofUser->isJudgedOnAShortage() && !monitorOnly && !overtaken)
        ofUser->noteDeniedOnAShortage();
    cacheAndReportsQueue_.add(*this, [this, event = std::move(event), monitorOnly, overtaken] {
        reportNewEvent(event, monitorOnly, overtaken);
    });
    return access;
}

std::optional<QMESAccessType> PinfoldingExecuteEventMonitor::handleCachedEvent(
    PinfoldedEntry entry, const std::string& timeStarted, const ESVerdictGiving& giving) {
    if (!entry->hasLaunchingProcessInfo()) {
        Logger::shared()->error("Pinfolding Execute Event Monitor: Wrong type of cached process");
        return std::nullopt;
    }
    const bool monitorOnly = isPinfoldingMonitorOnly(entry->policyMonitorOnlyMode(), policyDatabase_.get());
    // The stored event is copied on the reports' thread, once per pass; the
    // authorization path queues the entry and the launch's time alone.
    const QMESAccessType access = monitorOnly ? QMESAccessType::allow : entry->accessType();
    const bool overtaken = access != QMESAccessType::allow && giving.isBlockOvertaken(access);
    cacheAndReportsQueue_.add(
        *this, [this, entry = std::move(entry), time = PinfoldedRepeatTime(timeStarted), monitorOnly,
                overtaken] { reportCachedEvent(entry.pointer(), time.view(), monitorOnly, overtaken); });
    return access;
}

void PinfoldingExecuteEventMonitor::reportNewEvent(const NewEvent& event, bool isMonitorOnly,
                                                   bool overtaken) const {
    const std::string& matched = event.processEventThatMatchedPolicy.path();
    if (overtaken) {
        Logger::shared()->info(
            "Pinfolding Execute Event Monitor: Process execution " + matched +
            " has been allowed at the deadline when launching file " + event.processEvent.path() +
            ", the decision to pinfold it came too late. Policy name: " + event.policyDecision.name);
    } else {
        Logger::shared()->info("Pinfolding Execute Event Monitor: Process execution " + matched +
                               " has been pinfolded when launching file " + event.processEvent.path() +
                               ". Policy name: " + event.policyDecision.name);
    }
    QMProcessEvent report =
        pinfoldingReportEvent(event.processEventThatMatchedPolicy, event.processEvent.path(),
                              event.policyDecision, isMonitorOnly, policyDatabase_.get());
    // What the sinks are told is what happened: the file was launched, so
    // no blocked item, and the audit and the report carry a permit.
    if (overtaken) report.setActionId(QMPolicyActionId::permit);
    deliverPinfoldingReport(report, isMonitorOnly || overtaken, event.policyDecision.reportPolicyAudit,
                            eventsMonitorDelegate().get());
}

void PinfoldingExecuteEventMonitor::reportCachedEvent(
    const std::shared_ptr<CacheApplicationPinfoldedEvent>& cachedEvent, std::string_view timeStarted,
    bool isMonitorOnly, bool overtaken) {
    QMProcessEvent* event = repeatCopies_.copyOf(
        cachedEvent,
        [](const CacheApplicationPinfoldedEvent& entry) { return entry.launchingProcessInfo(); });
    if (!event) return;
    if (overtaken) {
        Logger::shared()->info(
            "Pinfolding Execute Event Monitor: Process execution " + event->launchingProcessPath() +
            " has been allowed at the deadline when launching file " + event->path() +
            ", the decision to pinfold it came too late. Policy name: " + event->policyName());
        // The entry keeps the confinement as it was last reported: a launch
        // that ran is no change of its state, and only the live audit hears
        // of it, as the permit it became.
        QMProcessEvent ran = *event;
        ran.setTimeStarted(std::string(timeStarted));
        ran.setIsProcessMonitoredOnly(isMonitorOnly);
        ran.setActionId(QMPolicyActionId::permit);
        if (const auto delegate = eventsMonitorDelegate()) delegate->addRealtimeAuditEvent(ran);
        return;
    }
    if (reportPinfoldedRepeatFrom(*event, timeStarted, isMonitorOnly, cachedEvent->reportUnifiedAudit(),
                                  eventsMonitorDelegate().get(), policyDatabase_.get()))
        cachedEvent->setLaunchingProcessInfo(*event);
}

}  // namespace qm
