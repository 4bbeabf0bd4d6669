/*
 * Receives the agent's main stream of file and program events, decides the authorization ones and
 * passes allowed file events on to the install monitor. The delivery handlers only queue: root's
 * decisions on their own threads, those of the login window through a priority lane, the rest on a
 * shared concurrent queue. routeMessage then runs exclusions first and the deciders after them,
 * and gives the answer. Two further clients, for pinfolding storage and for elevation, are owned
 * here and started and stopped along with the main one. Work items hold a reference to this
 * object, taken from self_.
 */
#include "agent/endpoint-security/EndpointSecurityEventsClient.h"

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <type_traits>
#include <utility>

#include "agent/endpoint-security/ESUtils.h"
#include "agent/endpoint-security/ProcessInfoUtils.h"
#include "agent/endpoint-security/QMESMessage.h"
#include "agent/endpoint-security/QMRootDecisionThreads.h"
#include "shared/base/Logger.h"
#include "shared/foundation/QMFileSystemHelpers.h"

namespace qm {
namespace {

using A = QMESAuthEventType;

bool isOneOf(A kind, std::initializer_list<A> kinds) {
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// The deciders' own event sets, consulted before they are called.
bool isApplicationControlKind(A kind) {
    return isOneOf(kind, {A::open, A::mmap, A::exec});
}
bool isPinfoldingExecuteKind(A kind) {
    return isOneOf(kind, {A::mmap, A::exec, A::open});
}
// Subscribed kinds outside this set, such as setOwner or setExtAttr, get no storage verdict.
// routeMessage then allows them and still offers them to the install monitor.
bool isStorageControlKind(A kind) {
    return isOneOf(kind, {A::open, A::rename, A::unlink, A::create, A::clone, A::truncate, A::copyfile,
                          A::readdir, A::readlink, A::link, A::chdir, A::setMode, A::mmap, A::exchangedata});
}

// Turns an event into the action that the storage policy is asked about for the source file. No
// value means that the policy is not asked at all, and storageControlResult then returns no
// verdict.
std::optional<QMEventActionType> storageAction(const QMESFilesystemEventMessage<QMESAuthEventType>& message) {
    switch (message.eventType()) {
        case A::open:
        case A::chdir:
        case A::clone:
        case A::copyfile:
            return QMEventActionType::read;
        case A::truncate:
        case A::link:
        case A::create:
        case A::setMode:
        case A::exchangedata:
            return QMEventActionType::write;
        case A::readlink:
        case A::readdir: {
            const auto& source = message.sourceFile();
            // Listing or resolving links under these paths is left unjudged; opening the same file
            // still counts as a read and is judged.
            if (source && ESExclusionRules::hasPamPathPrefix(source->path())) return std::nullopt;
            return QMEventActionType::read;
        }
        case A::mmap:
            // Any access type other than plain read counts as a write, so a mapping that may
            // change the file faces the stricter question.
            return message.filesystemAccessType() == QMESFilesystemAccessType::read
                       ? QMEventActionType::read
                       : QMEventActionType::write;
        case A::rename: {
            const auto& destination = message.destinationFile();
            // Moving a file to the trash is a deletion to the policy although the system reports a
            // rename. Without a destination the event counts as a move.
            return destination && isFileInTrash(destination->path()) ? QMEventActionType::delete_
                                                                     : QMEventActionType::move;
        }
        case A::unlink:
            return QMEventActionType::delete_;
        default:
            return std::nullopt;
    }
}

}  // namespace

std::string_view name(EventsMonitorProduct product) {
    switch (product) {
        case EventsMonitorProduct::applicationControl:
            return "applicationControl";
        case EventsMonitorProduct::storageControl:
            return "storageControl";
        case EventsMonitorProduct::pinfolding:
            return "pinfolding";
        case EventsMonitorProduct::elevation:
            return "elevation";
    }
    // Reached only by a value outside the enumeration, since each enumerator returns above.
    return "unknown";
}

// Built once, at the first call, and shared from then on; initialisation of a local static is
// thread-safe. Each kind listed here makes the system wait for an answer, so routeMessage must
// answer on every path.
const std::vector<QMESAuthEventType>& EndpointSecurityEventsClient::subscribedAuthEvents() {
    static const std::vector<QMESAuthEventType> events = {
        A::open,    A::rename,   A::truncate, A::setAttrList,  A::setExtAttr, A::deleteExtAttr, A::setFlags,
        A::setMode, A::setOwner, A::signal,   A::setAcl,       A::clone,      A::copyfile,      A::create,
        A::link,    A::mmap,     A::readlink, A::exchangedata, A::exec};
    return events;
}

// Of these, close is also handed to storage control; both kinds go on to the install monitor
// unless an exclusion stops them.
const std::vector<QMESNotifyEventType>& EndpointSecurityEventsClient::subscribedNotifyEvents() {
    static const std::vector<QMESNotifyEventType> events = {QMESNotifyEventType::close,
                                                            QMESNotifyEventType::fcntl};
    return events;
}

std::shared_ptr<EndpointSecurityEventsClient> EndpointSecurityEventsClient::create(
    ESEventDeciders deciders, ElevationEventsClient::OSMajorVersion osMajorVersion, DispatchQueue guardQueue,
    std::shared_ptr<Clock> clock, std::shared_ptr<QMUsernameCache> usernames,
    std::shared_ptr<QMUserWorkLanes> workLanes) {
    std::shared_ptr<EndpointSecurityEventsClient> client(new EndpointSecurityEventsClient(
        std::move(deciders), std::move(osMajorVersion), std::move(guardQueue), std::move(clock),
        std::move(usernames), std::move(workLanes)));
    // self_ has to be set before the delegate, because a handler that cannot lock it drops its
    // message.
    client->self_ = client;
    client->endpointSecurityClient_->setDelegate(client);
    // A plain pointer next to the delegate: the main client may call this object without a
    // reference, which is why the destructor ends that client first.
    client->endpointSecurityClient_->setOwner(client.get());
    return client;
}

EndpointSecurityEventsClient::EndpointSecurityEventsClient(
    ESEventDeciders deciders, ElevationEventsClient::OSMajorVersion osMajorVersion, DispatchQueue guardQueue,
    std::shared_ptr<Clock> clock, std::shared_ptr<QMUsernameCache> usernames,
    std::shared_ptr<QMUserWorkLanes> workLanes)
    : deciders_(std::move(deciders)),
      authEventQueue_("com.quillmark.agent.endpoint-security.auth-events-queue",
                      DispatchQueue::Kind::concurrent, QualityOfService::userInitiated),
      notifyEventQueue_("com.quillmark.agent.endpoint-security.notify-events-queue",
                        DispatchQueue::Kind::concurrent, QualityOfService::unspecified),
      installEventQueue_("com.quillmark.agent.endpoint-security.install-events-queue",
                         DispatchQueue::Kind::concurrent, QualityOfService::unspecified),
      usernames_(std::move(usernames)),
      timeFormatter_(clock),
      workLanes_(workLanes ? std::move(workLanes) : QMUserWorkLanes::create(clock)) {
    // Guard queue and clock are copied and not moved, because the two clients below take them as
    // well; osMajorVersion goes to one client only and can be moved.
    endpointSecurityClient_ = std::make_unique<QMEndpointSecurityClient>(guardQueue, clock);
    // Receives the same lanes and user names as this client, so one user's heavy work from both
    // clients is scheduled together and not on two separate sets of lanes.
    pinfoldingStorageEventsClient_ = PinfoldingStorageEventsClient::create(
        deciders_.pinfoldingStorage, deciders_.exclusions, guardQueue, clock, usernames_, workLanes_);
    elevationEventsClient_ = ElevationEventsClient::create(deciders_.elevation, std::move(osMajorVersion),
                                                           guardQueue, clock, usernames_);
}

EndpointSecurityEventsClient::~EndpointSecurityEventsClient() {
    // The main client calls this one without holding a reference: it ends
    // first, waiting out a delivery in progress, while every member that
    // delivery may touch is still here.
    endpointSecurityClient_.reset();
}

// The flag is set last, so until all three clients have started clearCache and clearAllCache
// return without doing anything. The lock makes a concurrent stop wait for a complete start.
void EndpointSecurityEventsClient::start() {
    std::lock_guard lock(startStopLock_);
    if (isRunning_.load()) return;
    endpointSecurityClient_->start(subscribedNotifyEvents(), subscribedAuthEvents());
    elevationEventsClient_->start();
    pinfoldingStorageEventsClient_->start();
    Logger::shared()->info("Endpoint Security Events Client: Events monitoring started.");
    isRunning_.store(true);
}

// The flag falls only after all three clients have stopped. A second call finds it false and
// returns, so the clients are not stopped twice and the message is logged once.
void EndpointSecurityEventsClient::stop() {
    std::lock_guard lock(startStopLock_);
    if (!isRunning_.load()) return;
    endpointSecurityClient_->stop();
    elevationEventsClient_->stop();
    pinfoldingStorageEventsClient_->stop();
    isRunning_.store(false);
    Logger::shared()->info("Endpoint Security Events Client: Events monitoring stopped.");
}

// Apart from elevation, switching a product changes no subscription of the main client: the
// deciders' running flags are read for each message, and a product that is off simply gives no
// verdict. Elevation has no decider flag here, so its whole client is started or stopped.
void EndpointSecurityEventsClient::setProduct(EventsMonitorProduct product, bool enabled) {
    const auto log = [](const char* text) { Logger::shared()->info(text); };
    switch (product) {
        case EventsMonitorProduct::applicationControl:
            deciders_.applicationControl->setRunning(enabled);
            log(enabled ? "Application Control: Enabled." : "Application Control: Disabled.");
            return;
        case EventsMonitorProduct::storageControl:
            deciders_.storageControl->setRunning(enabled);
            log(enabled ? "Storage Control: Enabled." : "Storage Control: Disabled.");
            // The install monitor has no switch of its own and follows storage control.
            deciders_.install->setRunning(enabled);
            log(enabled ? "Install Monitor: Enabled." : "Install Monitor: Disabled.");
            return;
        case EventsMonitorProduct::pinfolding:
            // Pinfolding has two halves: file events go through its own client, program events
            // through a decider that this client asks, so both have to be switched.
            pinfoldingStorageEventsClient_->setEnabled(enabled);
            deciders_.pinfoldingExecute->setRunning(enabled);
            log(enabled ? "Pinfolding Execute Event Monitor: Enabled."
                        : "Pinfolding Execute Event Monitor: Disabled.");
            return;
        case EventsMonitorProduct::elevation:
            if (enabled)
                elevationEventsClient_->start();
            else
                elevationEventsClient_->stop();
            return;
    }
}

// Audit only mode reaches two of the four products. For the others the call changes nothing and
// leaves an error in the log.
void EndpointSecurityEventsClient::setAuditOnlyMode(bool enabled, EventsMonitorProduct product) {
    switch (product) {
        case EventsMonitorProduct::applicationControl:
            deciders_.applicationControl->setAuditOnlyMode(enabled);
            return;
        case EventsMonitorProduct::storageControl:
            deciders_.storageControl->setAuditOnlyMode(enabled);
            return;
        default:
            Logger::shared()->error(
                "Endpoint Security Events Client: Audit Only mode is not supported for product " +
                std::string(name(product)));
            return;
    }
}

void EndpointSecurityEventsClient::clearCache(const std::vector<EventsMonitorProduct>& products) {
    // Nothing is cleared while stopped, neither the deciders' caches nor those of the clients.
    if (!isRunning_.load()) return;
    for (const auto product : products) {
        switch (product) {
            case EventsMonitorProduct::applicationControl:
                deciders_.eventsCaches->clearApplicationControlCaches();
                break;
            case EventsMonitorProduct::storageControl:
                deciders_.eventsCaches->clearStorageControlCaches();
                break;
            case EventsMonitorProduct::pinfolding:
                deciders_.eventsCaches->clearPinfoldingCaches();
                // Pinfolding's file verdicts are given by a client of its own, which the
                // clearCache call after the loop does not reach.
                if (pinfoldingStorageEventsClient_->isRunningFlag())
                    pinfoldingStorageEventsClient_->endpointSecurityClient().resetAll();
                break;
            case EventsMonitorProduct::elevation:
                // Elevation keeps no entry in the events caches, so only the common step after the
                // loop applies to it.
                break;
        }
    }
    // Runs once per call, whichever products were named and even for an empty list.
    endpointSecurityClient_->clearCache();
    Logger::shared()->info("Endpoint Security Events Client: Clearing cache.");
}

void EndpointSecurityEventsClient::clearAllCache(bool keepEventsCache) {
    if (!isRunning_.load()) return;
    endpointSecurityClient_->clearCache();
    // With keepEventsCache set, only the main client's cache is dropped, and the deciders go on
    // using what they have stored.
    if (!keepEventsCache) deciders_.eventsCaches->clearAll();
    Logger::shared()->info("Endpoint Security Events Client: Clearing all cache.");
}

// ---- Delivery: the facility's thread only hands on -------------------------

void EndpointSecurityEventsClient::handleNotifyExecuteMessage(
    std::shared_ptr<QMESExecuteEventMessage<QMESNotifyEventType>> message) {
    // subscribedNotifyEvents asks for close and fcntl only, and both arrive through the filesystem
    // handler, so this one has nothing to route.
    Logger::shared()->error(
        "Endpoint Security Events Client: Execute notify event received which is not expected. " +
        std::string(name(message->eventType())));
}

// Each work item keeps this client for as long as it runs. A message that
// comes while the last reference is being dropped elsewhere finds none to
// take: it is let go of, and an AUTH message is answered allow without
// caching on its way out, as it would be with no delegate at all.

void EndpointSecurityEventsClient::handleNotifyFilesystemMessage(
    std::shared_ptr<QMESFilesystemEventMessage<QMESNotifyEventType>> message) {
    auto self = self_.lock();
    if (!self) return;
    notifyEventQueue_.async(
        [self = std::move(self), message = std::move(message)] { self->routeMessage(message); });
}

void EndpointSecurityEventsClient::handleAuthExecuteMessage(
    std::shared_ptr<QMESExecuteEventMessage<QMESAuthEventType>> message) {
    auto self = self_.lock();
    if (!self) return;
    // Has to be worked out before the lambda below, which moves the message away.
    const bool ofRoot = isRootsDecision(*message);
    auto work = [self = std::move(self), message = std::move(message)] {
        // A worker first empties the priority lane and then turns to its own message, so login
        // window events do not wait for a free thread. The relaxed read is a hint: if it misses a
        // new entry, the work item queued for that entry still handles it.
        if (self->priorityPending_.load(std::memory_order_relaxed) != 0) self->runPriorityWork();
        self->routeMessage(message);
    };
    if (ofRoot)
        QMRootDecisionThreads::shared().async(std::move(work));
    else
        authEventQueue_.async(std::move(work));
}

void EndpointSecurityEventsClient::handleAuthFilesystemMessage(
    std::shared_ptr<QMESFilesystemEventMessage<QMESAuthEventType>> message) {
    auto self = self_.lock();
    if (!self) return;
    if (message->launchingProcess()->executable()->path() == loginWindowPath) {
        {
            // The count changes under the same lock as the queue, so the two agree whenever the
            // lock is free. Workers read the count alone and take the lock only when something
            // seems to be waiting.
            std::lock_guard lock(priorityLock_);
            priorityMessages_.push_back(std::move(message));
            priorityPending_.fetch_add(1);
        }
        // One item is queued per message, which guarantees that it is handled even if no other
        // worker passes by; if one did, this item finds the lane empty and returns.
        authEventQueue_.async([self = std::move(self)] { self->runPriorityWork(); });
        return;
    }
    const bool ofRoot = isRootsDecision(*message);
    auto work = [self = std::move(self), message = std::move(message)] {
        // Same arrangement as for execute events, so both kinds of worker help to empty the lane.
        if (self->priorityPending_.load(std::memory_order_relaxed) != 0) self->runPriorityWork();
        self->routeMessage(message);
    };
    if (ofRoot)
        QMRootDecisionThreads::shared().async(std::move(work));
    else
        authEventQueue_.async(std::move(work));
}

// Root's decisions go on threads of their own: the system's work never waits
// behind a user's, whose heavy decisions may fill the shared pool.
bool EndpointSecurityEventsClient::isRootsDecision(const QMESEventMessageCore& message) {
    // The real user id counts, so a program that a user started with root's effective id is still
    // that user's decision and stays on the shared queue.
    return audit_token_to_ruid(message.launchingProcess()->auditToken()) == 0;
}

void EndpointSecurityEventsClient::runPriorityWork() {
    // One priority work item is queued per waiting message, so whoever finds
    // the lane empty knows another took it first.
    for (;;) {
        AuthFilesystemMessage message;
        {
            // Held only while a message is taken out. Deciding happens outside it, so several
            // workers can empty the lane side by side and the handlers can add to it meanwhile.
            std::lock_guard lock(priorityLock_);
            if (priorityMessages_.empty()) return;
            message = std::move(priorityMessages_.front());
            priorityMessages_.pop_front();
            priorityPending_.fetch_sub(1);
        }
        routeMessage(message);
    }
}

void EndpointSecurityEventsClient::handleError(const std::string& text) {
    Logger::shared()->error("Endpoint Security Events Client: Quillmark Endpoint Security internal error. " +
                            text);
}

// ---- Routing ---------------------------------------------------------------

// Asked for every message: the name this thread was last given for the id,
// while the cache holds it, costs neither a lock nor a lookup.
std::string EndpointSecurityEventsClient::username(const QMESProcess& process) const {
    return usernames_->usernameOnThisThread(audit_token_to_ruid(process.auditToken()));
}

// For verdicts reached here without a decider having answered. Both instantiations of the
// filesystem routeMessage come through it, so it is called for notifications too.
void EndpointSecurityEventsClient::answer(QMESEventMessageCore& message, const QMESAuthResult& result,
                                          std::string_view kind) {
    ESDecisionAnswer(message, kind).give(result);
}

// Deals with processes that are excluded from everything, before any user name is looked up. A
// return of true means that the message has been answered, and the caller must leave without
// answering again.
bool EndpointSecurityEventsClient::answerTrusted(QMESEventMessageCore& message, const QMESProcess* newImage,
                                                 std::string_view kind) {
    const auto& launching = *message.launchingProcess();
    if (!deciders_.exclusions->isAlwaysExcluded(launching) &&
        !(newImage && deciders_.exclusions->isAlwaysExcluded(*newImage)))
        return false;
    // The answer goes out before the mute, so the waiting process is not held up by it.
    answer(message, QMESAuthResult::allowWithCaching, kind);
    endpointSecurityClient_->mute(launching);
    return true;
}

// Earlier tests win: permanent exclusions, the product's own programs, the execute exclusions for
// this user, a pinfolding block, and last application control. Each early return has answered by
// itself; the rest meet at the final line.
void EndpointSecurityEventsClient::routeMessage(
    const std::shared_ptr<QMESExecuteEventMessage<QMESAuthEventType>>& message) {
    const std::string_view kind = name(message->eventType());
    const auto* processMessage = message->asProcessMessage();
    const QMESProcess* newImage = nullptr;
    // Only an exec brings a new program whose exclusion may count; for mmap and open the launching
    // process alone is tested.
    if (message->eventType() == A::exec && processMessage) newImage = processMessage->process().get();
    if (answerTrusted(*message, newImage, kind)) return;

    const auto& launching = *message->launchingProcess();
    const std::string& launchingPath = launching.executable()->path();
    // Tested on the path before the user name and the work lane are needed, so the product's own
    // processes pass without either and do not wait on the deciders behind them.
    if (ESUtils::isInProductBundle(launchingPath)) {
        answer(*message, QMESAuthResult::allowWithCaching, kind);
        return;
    }
    if (processMessage && processMessage->process() &&
        (deciders_.exclusions->isProductExecutable(processMessage->process()->executable()->path()) ||
         deciders_.exclusions->isProductExecutable(launchingPath))) {
        answer(*message, QMESAuthResult::allowWithCaching, kind);
        return;
    }
    // Whose decision this is and when the guard would answer for it: the
    // heavy work inside it goes on that user's lane.
    const QMUserWorkLanes::Decision decision(
        *workLanes_, audit_token_to_ruid(launching.auditToken()),
        QMESAuthMessage::guardTime(message->esMessage().esMessage()->deadline));
    // Stands when no decider has a verdict, for example with both products off. It is not cached,
    // so the next execution is asked about again and a product switched on in the meantime gets
    // its say.
    QMESAuthResult result = QMESAuthResult::allowNoCaching;
    // Pinfolding's block and application control's verdict are the answer
    // whenever they are given, so each decider may give its own: then it
    // knows whether the verdict took effect before it records it.
    ESDecisionAnswer decided(*message, kind);
    // The order matters: a pinfolding result counts only if it blocks or restricts to reading. If
    // pinfolding allows, the chain moves on, so application control can still refuse the same
    // program.
    if (deciders_.exclusions->isExcluded(launching, username(launching), QMExclusionType::execute)) {
        result = QMESAuthResult::allowWithCaching;
    } else if (const auto pinfolded = pinfoldingExecuteResult(*message, &decided);
               pinfolded && pinfolded->isBlockedOrReadonlyResult()) {
        result = *pinfolded;
    } else if (const auto controlled = applicationControlResult(*message, processMessage, &decided)) {
        result = *controlled;
    }
    // A decider that was handed decided may already have answered through it; answering again
    // would be a second reply to one message.
    if (!decided.given()) answer(*message, result, kind);
}

// Serves authorization and notification messages alike. For a notification the result has no one
// waiting for it, but it still controls whether the install monitor is told.
template <class EventType>
void EndpointSecurityEventsClient::routeMessage(
    const std::shared_ptr<QMESFilesystemEventMessage<EventType>>& message) {
    const std::string_view kind = name(message->eventType());
    if (answerTrusted(*message, nullptr, kind)) return;
    const auto& launching = *message->launchingProcess();
    const std::string user = username(launching);
    // Unlike for executions, the default may be cached: a file event with no storage verdict is
    // allowed, and the system need not ask again until the cache is cleared.
    QMESAuthResult result = QMESAuthResult::allowWithCaching;
    if (!deciders_.exclusions->isExcluded(launching, user, QMExclusionType::storage)) {
        // Storage control's lookups read files too: on its user's lane, and
        // a verdict that rests on a shortage is this request's alone.
        std::optional<QMUserWorkLanes::Decision> decision;
        // Only an authorization message carries a deadline to plan for; for a notification the
        // branch is not compiled and decision stays empty.
        if constexpr (std::is_same_v<EventType, QMESAuthEventType>)
            decision.emplace(*workLanes_, audit_token_to_ruid(launching.auditToken()),
                             QMESAuthMessage::guardTime(message->esMessage().esMessage()->deadline));
        result = storageControlResult(*message).value_or(QMESAuthResult::allowWithCaching);
        // A verdict reached while resources were short says nothing about the next request, so it
        // is given but not kept.
        if (decision && decision->isJudgedOnAShortage()) result.cache = false;
    }
    answer(*message, result, kind);
    // Comes after the answer, so the install monitor cannot delay the waiting process, and refused
    // operations are not reported to it because they did not happen.
    if (result.isAllowedResult()) forwardToInstallMonitor(message, user);
}

std::optional<QMESAuthResult> EndpointSecurityEventsClient::pinfoldingExecuteResult(
    const QMESExecuteEventMessage<QMESAuthEventType>& message) {
    // Without an answer object the decider can only return its verdict, and giving it is left to
    // the caller.
    return pinfoldingExecuteResult(message, nullptr);
}

std::optional<QMESAuthResult> EndpointSecurityEventsClient::pinfoldingExecuteResult(
    const QMESExecuteEventMessage<QMESAuthEventType>& message, ESDecisionAnswer* answer) {
    const auto& monitor = *deciders_.pinfoldingExecute;
    const A kind = message.eventType();
    // Checked first, so that a product that is off costs neither the time text nor the process
    // description built below.
    if (!monitor.isRunning() || !isPinfoldingExecuteKind(kind)) return std::nullopt;
    const std::string timeStarted = ESUtils::utcTimeString(timeFormatter_, message.timeStarted());
    const QMProcessEvent launching =
        ProcessInfoUtils::getProcessEvent(*message.launchingProcess(), timeStarted);
    // An open has a message type of its own, while mmap and exec share the process message. If the
    // type does not match the kind, there is no verdict.
    if (kind == A::open) {
        const auto* open = dynamic_cast<const QMESExecuteOpenEventMessage<A>*>(&message);
        return open ? deciders_.pinfoldingExecute->handleExecuteOpenEvent(*open, launching, timeStarted,
                                                                          answer)
                    : std::nullopt;
    }
    const auto* process = message.asProcessMessage();
    if (!process) return std::nullopt;
    return kind == A::mmap
               ? deciders_.pinfoldingExecute->handleMmapEvent(*process, launching, timeStarted, answer)
               : deciders_.pinfoldingExecute->handleExecuteEvent(*process, launching, timeStarted, answer);
}

std::optional<QMESAuthResult> EndpointSecurityEventsClient::applicationControlResult(
    const QMESExecuteEventMessage<QMESAuthEventType>& message) {
    // Looks up the process message itself; routeMessage calls the longer form directly, since it
    // already has that pointer.
    return applicationControlResult(message, message.asProcessMessage(), nullptr);
}

std::optional<QMESAuthResult> EndpointSecurityEventsClient::applicationControlResult(
    const QMESExecuteEventMessage<QMESAuthEventType>& message,
    const QMESExecuteProcessEventMessage<QMESAuthEventType>* process, ESDecisionAnswer* answer) {
    auto& monitor = *deciders_.applicationControl;
    const A kind = message.eventType();
    // The running flag is read for each message, so setProduct takes effect with the next one,
    // without a new subscription.
    if (!monitor.isRunning() || !isApplicationControlKind(kind)) return std::nullopt;
    if (kind == A::open) {
        const auto* open = dynamic_cast<const QMESExecuteOpenEventMessage<A>*>(&message);
        return open ? monitor.handleExecuteOpenEvent(*open, answer) : std::nullopt;
    }
    // An exec or mmap without its process message gives no verdict, and routeMessage then falls
    // back on allowing without caching.
    if (!process) return std::nullopt;
    if (kind == A::mmap) return monitor.handleMmapEvent(*process, answer);
    // Lent to the decider without a copy: most executions are repeats, which
    // never read it. This thread's text of the second is kept for this call
    // alone, which a decision never reaches again.
    thread_local ESUtils::LastSecond lastSecond;
    return monitor.handleExecuteMessage(
        *process, ESUtils::utcTimeText(timeFormatter_, message.timeStarted(), lastSecond), answer);
}

// Asks storage control about the source and then the destination. No value means that the policy
// had nothing to say, which the caller treats as allowed.
template <class EventType>
std::optional<QMESAuthResult> EndpointSecurityEventsClient::storageControlResult(
    const QMESFilesystemEventMessage<EventType>& message) {
    auto& monitor = *deciders_.storageControl;
    if (!monitor.isRunning()) return std::nullopt;
    // A closed file is only reported to the monitor. The event has already happened, so there is
    // never a verdict, and the message goes on to the install monitor as allowed.
    if constexpr (std::is_same_v<EventType, QMESNotifyEventType>) {
        if (message.eventType() == QMESNotifyEventType::close)
            if (const auto* close = dynamic_cast<const QMESFilesystemCloseEventMessage<EventType>*>(&message))
                monitor.handleCloseEvent(*close);
        return std::nullopt;
    } else {
        if (!isStorageControlKind(message.eventType())) return std::nullopt;
        const auto action = storageAction(message);
        const auto& source = message.sourceFile();
        // Without a source file there is nothing to judge, even if the event names a destination.
        if (!action || !source) return std::nullopt;
        const auto first = monitor.handleAuthEvent(message, *source, *action);
        // A source that is refused, or allowed only in part, settles the matter; the destination
        // is not asked about.
        if (first && *first != QMESAccessType::allow) return QMESAuthResult{true, *first};
        // The destination is judged as a write whatever the source's action was. Cloning a
        // readable file into a protected folder passes the first question as a read and is refused
        // by this one.
        if (const auto& destination = message.destinationFile()) {
            if (const auto second = monitor.handleAuthEvent(message, *destination, QMEventActionType::write))
                return QMESAuthResult{true, *second};
        }
        // The source was allowed and the destination, if there is one, drew no verdict of its own.
        if (first) return QMESAuthResult::allowWithCaching;
        return std::nullopt;
    }
}

template <class EventType>
void EndpointSecurityEventsClient::forwardToInstallMonitor(
    const std::shared_ptr<QMESFilesystemEventMessage<EventType>>& message, const std::string& username) {
    // A separate exclusion type: a process excluded from storage control still reaches the install
    // monitor unless it is excluded here as well.
    if (deciders_.exclusions->isExcluded(*message->launchingProcess(), username, QMExclusionType::install))
        return;
    // The work item that is routing the message holds the client, so the lock finds it. The new
    // reference keeps the client and its deciders alive until the install monitor has finished,
    // which may be after that item has ended.
    installEventQueue_.async(
        [self = self_.lock(), message] { self->deciders_.install->handleEvent(message); });
}

// The template's body is visible in this source file only, so the two forms are instantiated here
// for callers in other translation units to link against.
template void EndpointSecurityEventsClient::routeMessage(
    const std::shared_ptr<QMESFilesystemEventMessage<QMESAuthEventType>>&);
template void EndpointSecurityEventsClient::routeMessage(
    const std::shared_ptr<QMESFilesystemEventMessage<QMESNotifyEventType>>&);

}  // namespace qm
