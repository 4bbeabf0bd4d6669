/*
 * Answers an outbound flow by describing the connecting process, looking for an earlier answer in
 * the caches, and only on a miss asking the application policies whether a confinement applies and
 * the network judge whether it admits the destination. One snapshot of the collaborators is taken
 * when the flow arrives and handed down, so a flow does not mix two sets. The search yields a
 * variant of a new verdict, a cached permit or a cached denial, and the entry point turns each
 * into a result. New denials are stored and repeated ones update their stored event; both leave
 * the reporting to the report queue.
 */
#include "agent/pinfolding/NetworkPinfoldingMonitor.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "agent/endpoint-security/ProcessInfoUtils.h"
#include "agent/endpoint-security/QMUserWorkLanes.h"
#include "agent/pinfolding/PinfoldingFileRead.h"
#include "agent/pinfolding/PinfoldingMaintenance.h"
#include "agent/pinfolding/PinfoldingProcessEvents.h"
#include "agent/reporting/CacheEvent.h"
#include "shared/base/LibProc.h"
#include "shared/base/Logger.h"
#include "shared/foundation/QMFileHelper.h"
#include "shared/models/NotificationFileInfo.h"
#include "shared/policy/PolicyApplicationInfo.h"

namespace qm {

namespace {

// How long a repeated denial keeps its report date before the next one
// refreshes it.
constexpr std::chrono::seconds kReportedDenialValidity{60};

// What a connection no confinement concerns is recorded with.
PolicyDecision implicitPermitDecision() {
    // Only the action and the policy's name and id reach the connection event. The monitoring and
    // audit settings are not read for this decision, because handleNewEvent returns before using
    // them when the result is not a denial.
    PolicyDecision decision;
    decision.policyActionId = QMPolicyActionId::permit;
    decision.policyEventType = QMEventActionType::network;
    decision.monitorOnly = QMMonitorOnly::inherit;
    decision.reportPolicyAudit = true;
    decision.showNotification = false;
    decision.elevationStatus = QMElevationStatus::doNotElevate;
    decision.pinfold = false;
    return decision;
}

}  // namespace

NetworkPinfoldingMonitor::Collaborators NetworkPinfoldingMonitor::noCollaborators() {
    Collaborators none;
    // This member has a non-null default, the shared install storage, so it has to be cleared by
    // hand; the other pointers start out empty.
    none.fileInstalls = nullptr;
    return none;
}

const std::vector<std::string>& NetworkPinfoldingMonitor::browserServicePaths() {
    // Built on the first call, which the language makes safe across threads, and kept for the life
    // of the program, so the returned reference stays valid. Adjacent literals join, which makes
    // two entries here.
    static const std::vector<std::string> paths{
        "/System/Volumes/Preboot/Cryptexes/Incoming/OS/System/Library/Frameworks/WebKit.framework/Versions/A/"
        "XPCServices/com.apple.WebKit.Networking.xpc/Contents/MacOS/com.apple.WebKit.Networking",
        "/System/Volumes/Preboot/Cryptexes/Incoming/OS/System/Library/PrivateFrameworks/"
        "SafariShared.framework/Versions/A/XPCServices/com.apple.Safari.SearchHelper.xpc/Contents/MacOS/"
        "com.apple.Safari.SearchHelper"};
    return paths;
}

// The snapshot pointer is filled from the start and setUp only swaps in another filled one, so
// flows may dereference it without a null check.
NetworkPinfoldingMonitor::NetworkPinfoldingMonitor(std::shared_ptr<Clock> clock)
    : reportEventQueue_(std::string(reportEventQueueLabel)),
      clock_(std::move(clock)),
      collaborators_(std::make_shared<const Collaborators>(noCollaborators())) {}

void NetworkPinfoldingMonitor::setUp(Collaborators collaborators) {
    // Allocated before the lock is taken. After the swap this variable holds the earlier set and
    // outlives the inner block, so collaborators whose last owner it is are destroyed with the
    // lock already released.
    auto replaced = std::make_shared<const Collaborators>(std::move(collaborators));
    {
        std::unique_lock lock(collaboratorsLock_);
        collaborators_.swap(replaced);
    }
    // The earlier set ends here, or with the last flow still using it.
}

std::shared_ptr<const NetworkPinfoldingMonitor::Collaborators>
NetworkPinfoldingMonitor::currentCollaborators() const {
    // A shared lock is enough to copy the pointer. The copy's own reference count keeps the set
    // alive for the flow after the lock is gone.
    std::shared_lock lock(collaboratorsLock_);
    return collaborators_;
}

void NetworkPinfoldingMonitor::waitForReports() const {
    reportEventQueue_.waitForReports();
}

int64_t NetworkPinfoldingMonitor::portNumber(std::string_view text) {
    // One sign at most; from_chars takes a "-" but no "+".
    const bool hasSign = text.starts_with('+') || text.starts_with('-');
    const std::string_view digits = hasSign ? text.substr(1) : text;
    // The empty test is needed because all_of is true for no characters, which would let "+"
    // through. In "+-5" only the first sign is removed, and the remaining "-" fails the digit
    // test.
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return -1;
    // A minus stays in the text, so INT64_MIN can be parsed although its digits alone exceed
    // INT64_MAX. For "+443" the parser gets "443".
    const std::string_view number = text.starts_with('+') ? digits : text;
    int64_t value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    // The characters are already checked, so what can still fail is the range:
    // "9223372036854775808" is one too large and gives -1. The text "-1" gives the same value as a
    // failure.
    if (error != std::errc() || end != number.data() + number.size()) return -1;
    return value;
}

NetworkPinfoldingResult NetworkPinfoldingMonitor::checkOutboundConnection(
    const NetworkConnectionProcessInfo& processInfo, const std::string& networkPath,
    const NEFilterSocketFlow& flow, const std::string& timeStarted, const std::string& hostname,
    const NWHostEndpoint& remoteEndpoint) {
    const std::shared_ptr<const Collaborators> with = currentCollaborators();
    const Connection connection{processInfo,
                                networkPath,
                                hostname.empty() ? networkPath + ":" + remoteEndpoint.port() : networkPath,
                                flow.direction(),
                                timeStarted,
                                hostname,
                                remoteEndpoint};
    Event event = makePinfoldingEvent(*with, connection);
    if (auto* fresh = std::get_if<NewEvent>(&event))
        return handleNewEvent(with, std::move(*fresh), connection);
    // A connection first answered noPolicy is answered allowed from here on, since the permit does
    // not record which of the two results it came from.
    if (std::holds_alternative<CachePermitEvent>(event)) return NetworkPinfoldingResult::allowed;
    return handleCachedEvent(with, std::get<PinfoldedEntry>(event), timeStarted);
}

NetworkPinfoldingMonitor::Event NetworkPinfoldingMonitor::makePinfoldingEvent(
    const Collaborators& with, const Connection& connection) const {
    const NetworkConnectionProcessInfo& processInfo = connection.processInfo;
    const ProcessRecord connecting = makeProcessEvent(with, processInfo.processPath, processInfo.processPid,
                                                      connection.timeStarted, processInfo.username);
    const QMProcessEvent& record = connecting.event;
    // The process's own entries are tried before the responsible processes are even listed, so a
    // hit here costs no further process lookups.
    if (auto cached = cachedEvent(with, connecting, connection)) return std::move(*cached);

    const auto responsibleProcesses = LibProc::getResponsibleProcesses(processInfo.processPid);
    // Built once and reused by the responsible decision below; every record
    // carries the flow's user, not the responsible process's.
    std::vector<std::optional<ProcessRecord>> responsible(responsibleProcesses.size());
    // Without a cache manager no lookup could use these records, so they stay empty and
    // responsibleProcessDecision builds just the ones it asks about.
    if (with.networkEventsCacheManager) {
        for (std::size_t i = 0; i < responsibleProcesses.size(); ++i) {
            const auto& [path, pid] = responsibleProcesses[i];
            responsible[i] = makeProcessEvent(with, path, pid, connection.timeStarted, processInfo.username);
            if (auto cached = cachedEvent(with, *responsible[i], connection)) return std::move(*cached);
        }
    }

    // The process's own confinement goes first. Once it gives a decision, allowed or denied, the
    // responsible processes are not asked.
    if (auto decision = pinfoldingNetworkDecision(with, record)) {
        const NetworkPinfoldingResult result = judge(with, *decision, connection);
        NewEvent event = newEvent(record, processInfo.processPath, processInfo.processPid,
                                  processInfo.username, std::move(*decision), result, connection);
        // The permit is tied to the connecting file's cache hash, so another file at the same path
        // does not match it.
        event.permitHash = connecting.cacheHash;
        return event;
    }
    bool considered = false;
    if (auto found =
            responsibleProcessDecision(with, connection, responsibleProcesses, responsible, considered)) {
        const NetworkPinfoldingResult result = judge(with, found->policyDecision, connection);
        // Only the decision half of found is moved from below, so this reference into its event
        // half stays usable.
        const QMProcessEvent& decider = found->processEvent;
        NewEvent event = newEvent(record, decider.path(), decider.pid(), decider.username(),
                                  std::move(found->policyDecision), result, connection);
        event.permitHash = connecting.cacheHash;
        return event;
    }
    NewEvent event = newEvent(record, record.path(), record.pid(), record.username(),
                              implicitPermitDecision(), NetworkPinfoldingResult::noPolicy, connection);
    // Nothing confined the connection, but if responsible processes were asked, the answer holds
    // for this parentage only. The same tool under another application may be denied.
    event.isPermitCacheable = !considered;
    event.permitHash = connecting.cacheHash;
    return event;
}

NetworkPinfoldingMonitor::ProcessRecord NetworkPinfoldingMonitor::makeProcessEvent(
    const Collaborators& with, const std::string& processPath, pid_t pid, const std::string& timeStarted,
    const std::string& username) const {
    ProcessRecord record{ProcessInfoUtils::getProcessEvent(processPath, timeStarted, pid, username,
                                                           QMEventActionType::network),
                         {}};
    QMProcessEvent& event = record.event;
    // Without the hash cache only a code hash already in the event can serve as the cache text. If
    // there is none the text stays empty, and the flow is decided anew each time.
    if (!with.certificateAndHashCache) {
        if (const CDHash* cdhash = pinfoldingCodeHash(event.executableHashInfo().cdhash))
            record.cacheHash = std::string(cdhash->container());
        return record;
    }
    // Takes the place of a missing install storage, because the call below needs a reference.
    // Being static, it is built once and shared by all flows.
    static const FileInstallStorage noInstalls;
    record.cacheHash = pinfoldingCompleteFromOneRead(event, *with.certificateAndHashCache,
                                                     with.fileInstalls ? *with.fileInstalls : noInstalls);
    return record;
}

std::optional<NetworkPinfoldingMonitor::Event> NetworkPinfoldingMonitor::cachedEvent(
    const Collaborators& with, const ProcessRecord& record, const Connection& connection) const {
    // An empty hash would name no particular file, so it must not be used as a key.
    if (!with.networkEventsCacheManager || record.cacheHash.empty()) return std::nullopt;
    NetworkEventsCacheManager& caches = *with.networkEventsCacheManager;
    const QMProcessEvent& processEvent = record.event;
    const QMHashBox hash = cacheHashOf(processEvent.executableHashInfo());
    const std::string& path = processEvent.path();
    // Serves both as the key to look for and, on a hit, as the value returned. Permits are tried
    // before denials.
    CachePermitEvent permit = CachePermitEvent::networkPinfolding(
        processEvent.username(), connection.cachePath, path, record.cacheHash, connection.direction);
    if (caches.permittedPinfoldedNetworkEventsCache.contains(path, permit)) return Event(std::move(permit));
    // The lookup value lives on this stack for the probe only: a handle that
    // does not own it spares an allocation.
    CacheNetworkPinfoldedEvent lookup(processEvent.username(), connection.cachePath, path, hash,
                                      connection.direction, clock_->now());
    // The aliasing constructor with an empty owner gives a pointer that counts no references and
    // frees nothing. The probe is valid only while lookup is in scope and must not be stored.
    const SharedCacheValue<CacheNetworkPinfoldedEvent> probe(
        std::shared_ptr<CacheNetworkPinfoldedEvent>(std::shared_ptr<void>(), &lookup));
    // Hands out the cache's own entry, not a copy, so what handleCachedEvent writes to it is seen
    // by the next flow that finds it.
    if (auto found = caches.pinfoldedNetworkCache.getCachedValue(path, probe)) return Event(found->pointer());
    return std::nullopt;
}

std::optional<PolicyDecision> NetworkPinfoldingMonitor::pinfoldingNetworkDecision(
    const Collaborators& with, const QMProcessEvent& processEvent) const {
    if (!with.applicationPolicies) return std::nullopt;
    const ApplicationPolicyInternalStorage& policies = *with.applicationPolicies;
    const PolicyApplicationInfo info = PolicyApplicationInfo::of(processEvent);
    // The question runs on the store's own queue. The lambda may capture by reference because sync
    // returns only after it has run.
    return policies.policiesQueue().sync([&] { return policies.getPinfoldingNetworkDecision(info); });
}

std::optional<NetworkPinfoldingMonitor::ResponsibleDecision>
NetworkPinfoldingMonitor::responsibleProcessDecision(
    const Collaborators& with, const Connection& connection,
    const std::vector<std::pair<std::string, pid_t>>& responsibleProcesses,
    std::vector<std::optional<ProcessRecord>>& responsible, bool& considered) const {
    considered = false;
    if (responsibleProcesses.empty()) return std::nullopt;
    const std::string& processPath = connection.processInfo.processPath;
    const auto& services = browserServicePaths();
    std::size_t count = responsibleProcesses.size();
    // The exact service match comes before the bundle test, so a listed service is not turned away
    // by it. A service asks its first responsible process only, any other bundled program asks
    // none, and a bare executable asks the whole list in order.
    if (std::find(services.begin(), services.end(), processPath) != services.end())
        count = 1;
    else if (QMFileHelper::substringToFirstBundle(processPath))
        return std::nullopt;
    // Set before the questions and left set when none of them gives a decision, which is the case
    // where the caller must not keep a permit.
    considered = true;
    for (std::size_t i = 0; i < count; ++i) {
        if (!responsible[i]) {
            const auto& [path, pid] = responsibleProcesses[i];
            responsible[i] =
                makeProcessEvent(with, path, pid, connection.timeStarted, connection.processInfo.username);
        }
        // The first process with a decision ends the search. Its event is moved out of the list,
        // so that slot must not be read afterwards.
        if (auto decision = pinfoldingNetworkDecision(with, responsible[i]->event))
            return ResponsibleDecision{std::move(*decision), std::move(responsible[i]->event)};
    }
    return std::nullopt;
}

NetworkPinfoldingResult NetworkPinfoldingMonitor::judge(const Collaborators& with,
                                                        const PolicyDecision& decision,
                                                        const Connection& connection) const {
    // A decision can only come from the application policies of the same snapshot, so with the
    // callers here it is the network policies that may be absent.
    if (!with.applicationPolicies || !with.networkPolicies) return NetworkPinfoldingResult::allowed;
    const bool allowed = with.networkPolicies->isPinfoldedConnectionAllowed(
        decision, connection.remoteEndpoint.hostname(), connection.hostname,
        portNumber(connection.remoteEndpoint.port()));
    return allowed ? NetworkPinfoldingResult::allowed : NetworkPinfoldingResult::denied;
}

NetworkPinfoldingMonitor::NewEvent NetworkPinfoldingMonitor::newEvent(
    const QMProcessEvent& record, const std::string& processPath, int32_t pid, const std::string& username,
    PolicyDecision decision, NetworkPinfoldingResult result, const Connection& connection) const {
    // The connecting executable's hashes, whichever process decided.
    QMNetworkConnectionEvent connectionEvent(
        "", decision.policyActionId, QMEventActionType::network, connection.networkPath, username,
        connection.timeStarted, processPath, pid, decision.name, decision.policyId, false,
        connection.hostname, connection.remoteEndpoint.hostname(), connection.remoteEndpoint.port(), "", "",
        record.executableHashInfo());
    // The decision is moved only now, after its name, id and action went into the connection
    // event. The hash is left empty for the caller to fill, and without it no permit is stored.
    return NewEvent{std::move(connectionEvent), std::move(decision), result, true, {}};
}

NetworkPinfoldingResult NetworkPinfoldingMonitor::handleNewEvent(
    const std::shared_ptr<const Collaborators>& with, NewEvent event, const Connection& connection) {
    const NetworkPinfoldingResult result = event.pinfoldingResult;
    // Refers into the by-value event and is read until the last log line, so the connection event
    // must not be moved away before that.
    QMNetworkConnectionEvent& c = event.connectionEvent;
    NetworkEventsCacheManager* const caches = with->networkEventsCacheManager.get();
    const QMExecutableHashInfo& hashInfo = c.executableHashInfo();

    // A verdict on a shortage of its user's lane holds for this flow alone.
    const QMUserWorkLanes::Decision* const ofUser = QMUserWorkLanes::Decision::current();
    // A null pointer means the flow is not being judged under a lane decision, which counts as no
    // shortage.
    const bool onAShortage = ofUser && ofUser->isJudgedOnAShortage();
    if (result != NetworkPinfoldingResult::denied) {
        if (caches && !event.permitHash.empty() && event.isPermitCacheable && !onAShortage)
            caches->permittedPinfoldedNetworkEventsCache.insert(
                c.processPath(),
                CachePermitEvent::networkPinfolding(c.username(), connection.cachePath, c.processPath(),
                                                    event.permitHash, connection.direction));
        return result;
    }

    // A denial needs a SHA-256 to be kept. Without one it is still reported and enforced below,
    // and the next flow is judged again.
    if (caches && !onAShortage && hashInfo.sha256Hash && !hashInfo.sha256Hash->isEmpty()) {
        // Known by the cache path, stored with the event as it was reported.
        QMNetworkConnectionEvent identity = c;
        identity.setPath(connection.cachePath);
        // Keeps the policy's monitoring setting, not what it amounts to now, so a later hit can
        // weigh it against the maintenance mode of that moment.
        auto entry = std::make_shared<CacheNetworkPinfoldedEvent>(
            clock_->now(), std::move(identity), connection.direction, NetworkPinfoldingResult::denied,
            event.policyDecision.monitorOnly, event.policyDecision.reportPolicyAudit);
        entry->setNetworkConnectionEvent(c);
        caches->pinfoldedNetworkCache.insert(c.processPath(),
                                             SharedCacheValue<CacheNetworkPinfoldedEvent>(std::move(entry)));
    }
    const PolicyDatabase* const database = with->policyDatabase.get();
    const bool isMonitorOnly = isNetworkPinfoldingMonitorOnly(event.policyDecision.monitorOnly, database);
    QMNetworkConnectionEvent report = c;
    report.setMaintenanceId(pinfoldingMaintenanceId(database));
    report.setIsEventMonitoredOnly(isMonitorOnly);
    // Captures the snapshot so the collaborators last until the report runs. The delegate is
    // locked only then and held for the length of the call; if it has gone, null is passed.
    reportEventQueue_.add(*this, [with, report = std::move(report), isMonitorOnly,
                                  reportPolicyAudit = event.policyDecision.reportPolicyAudit] {
        deliverPinfoldingReport(report, isMonitorOnly, reportPolicyAudit, with->delegate.lock().get());
    });
    // A watched denial is already stored and queued for reporting at this point; only the answer
    // and the blocking log line differ.
    if (isMonitorOnly) return NetworkPinfoldingResult::allowed;
    Logger::shared()->info("Network Control Manager: Pinfolding blocked process " + c.processPath() +
                           " connecting to " + c.path() + ". Policy name " + c.networkPolicyName());
    return NetworkPinfoldingResult::denied;
}

NetworkPinfoldingResult NetworkPinfoldingMonitor::handleCachedEvent(
    const std::shared_ptr<const Collaborators>& with, const PinfoldedEntry& entry,
    const std::string& timeStarted) {
    std::optional<QMNetworkConnectionEvent> stored = entry->networkConnectionEvent();
    if (!stored) {
        Logger::shared()->error("Pinfolding Execute Handler: Wrong type of cached process");
        return NetworkPinfoldingResult::noPolicy;
    }
    // Worked out again on each hit, so starting or ending a maintenance mode takes effect without
    // clearing the cache.
    const bool isMonitorOnly =
        isNetworkPinfoldingMonitorOnly(entry->policyMonitorOnlyMode(), with->policyDatabase.get());
    const bool changed = stored->isEventMonitoredOnly() != isMonitorOnly;
    stored->setTimeStarted(timeStarted);
    stored->setIsEventMonitoredOnly(isMonitorOnly);
    // Written back before the report is queued, so the next flow compares with this state, and
    // before the event is moved into the lambda below.
    entry->setNetworkConnectionEvent(stored);
    // The lambda shares ownership of the entry, which may leave the cache before the report runs.
    reportEventQueue_.add(*this, [this, with, entry, event = std::move(*stored), isMonitorOnly, changed] {
        reportCachedDeniedConnection(*with, event, isMonitorOnly, *entry, changed);
    });
    return isMonitorOnly ? NetworkPinfoldingResult::allowed : NetworkPinfoldingResult::denied;
}

void NetworkPinfoldingMonitor::reportCachedDeniedConnection(const Collaborators& with,
                                                            const QMNetworkConnectionEvent& connectionEvent,
                                                            bool isMonitorOnly,
                                                            CacheNetworkPinfoldedEvent& cachedEvent,
                                                            bool monitorOnlyChanged) const {
    const auto delegate = with.delegate.lock();
    if (delegate) {
        // Each repeated connection reaches the live audit, and the blocked list too while the
        // denial is enforced, whatever the report date says.
        delegate->addRealtimeAuditEvent(connectionEvent);
        if (!isMonitorOnly) delegate->addBlockedItem(NotificationFileInfo(connectionEvent));
    }
    const auto now = clock_->now();
    // The date moves only once it has passed or the monitoring state changed. An entry dated 0 s
    // and hit at 1 s is moved to 61 s, and a hit at 31 s leaves it there.
    if (!(cachedEvent.eventDate() < now) && !monitorOnlyChanged) return;
    cachedEvent.setEventDate(now + kReportedDenialValidity);
    // A passed date alone sends nothing to the server; it takes a change between monitored and
    // enforced, and a policy that asks for the audit.
    if (monitorOnlyChanged && cachedEvent.reportUnifiedAudit() && delegate)
        delegate->reportEvent(connectionEvent);
}

}  // namespace qm
