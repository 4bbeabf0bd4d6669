/*
 * Answers file-system messages from endpoint security with the pinfolding decider's verdicts. The
 * delegate methods move each file message to one of two concurrent queues, where
 * handleFilesystemMessage either allows and mutes the whole process or asks decide. An empty
 * result from decide means nobody decided: the access is then allowed and only its kind is muted
 * for that process. Messages run in parallel and share the decider, the exclusions and the
 * username cache; start and stop change the running flag under one lock.
 */
#include "agent/endpoint-security/PinfoldingStorageEventsClient.h"

#include <algorithm>
#include <utility>

#include "agent/endpoint-security/ESUtils.h"
#include "agent/endpoint-security/ProcessInfoUtils.h"
#include "shared/base/Logger.h"
#include "shared/foundation/QMFileSystemHelpers.h"

namespace qm {
namespace {

// The open flag of a write access (the kernel's FWRITE).
constexpr int32_t kFWrite = 2;

template <class EventType>
std::string kindName(const QMESFilesystemEventMessage<EventType>& message) {
    return std::string(name(message.eventType()));
}

// A false from respond means the deadline had passed, so the verdict in `result` was not the one
// that counted; the log line records that.
template <class EventType>
void respondLogging(QMESFilesystemEventMessage<EventType>& message, const QMESAuthResult& result) {
    if (!message.respond(result))
        Logger::shared()->warning("Storage Pinfolding Events Client: Event " + kindName(message) +
                                  " wasn't responded before deadline. Default response was Allow.");
}

}  // namespace

const std::vector<QMESAuthEventType>& PinfoldingStorageEventsClient::subscribedAuthEvents() {
    using A = QMESAuthEventType;
    // Built once. The order is the order of subscription, and decideAccess also uses the list as
    // its filter: a kind added here without a case in that switch would be judged as a read.
    static const std::vector<QMESAuthEventType> events = {
        A::open,    A::rename,   A::unlink, A::truncate, A::create,  A::clone, A::copyfile,
        A::readdir, A::readlink, A::link,   A::chdir,    A::setMode, A::mmap,  A::exchangedata};
    return events;
}

const std::vector<QMESNotifyEventType>& PinfoldingStorageEventsClient::subscribedNotifyEvents() {
    static const std::vector<QMESNotifyEventType> events = {QMESNotifyEventType::fcntl};
    return events;
}

std::shared_ptr<PinfoldingStorageEventsClient> PinfoldingStorageEventsClient::create(
    std::shared_ptr<PinfoldingStorageDecider> monitor, std::shared_ptr<ESExclusionRules> exclusions,
    DispatchQueue guardQueue, std::shared_ptr<Clock> clock, std::shared_ptr<QMUsernameCache> usernames,
    std::shared_ptr<QMUserWorkLanes> workLanes) {
    // The constructor is private, so std::make_shared cannot reach it. The delegate is set only
    // afterwards because the shared pointer to hand over does not exist while the constructor
    // runs.
    std::shared_ptr<PinfoldingStorageEventsClient> client(
        new PinfoldingStorageEventsClient(std::move(monitor), std::move(exclusions), std::move(guardQueue),
                                          std::move(clock), std::move(usernames), std::move(workLanes)));
    client->endpointSecurityClient_->setDelegate(client);
    return client;
}

// Members are initialized in the order of their declaration in the class. workLanes_ comes after
// endpointSecurityClient_ and timeFormatter_, which are given copies of `clock`, so only the last
// user may move from it.
PinfoldingStorageEventsClient::PinfoldingStorageEventsClient(
    std::shared_ptr<PinfoldingStorageDecider> monitor, std::shared_ptr<ESExclusionRules> exclusions,
    DispatchQueue guardQueue, std::shared_ptr<Clock> clock, std::shared_ptr<QMUsernameCache> usernames,
    std::shared_ptr<QMUserWorkLanes> workLanes)
    : authEventQueue_("com.quillmark.agent.endpoint-security.pinfolding-storage.auth-events-queue",
                      DispatchQueue::Kind::concurrent, QualityOfService::userInitiated),
      notifyEventQueue_("com.quillmark.agent.endpoint-security.pinfolding-storage.notify-events-queue",
                        DispatchQueue::Kind::concurrent, QualityOfService::unspecified),
      endpointSecurityClient_(std::make_unique<QMEndpointSecurityClient>(std::move(guardQueue), clock)),
      monitor_(std::move(monitor)),
      exclusions_(std::move(exclusions)),
      usernames_(std::move(usernames)),
      timeFormatter_(clock),
      workLanes_(workLanes ? std::move(workLanes) : QMUserWorkLanes::create(std::move(clock))) {}

// Queued work holds a reference to the client, so this can run on a queue thread. For a client
// that is not running, stop does nothing.
PinfoldingStorageEventsClient::~PinfoldingStorageEventsClient() {
    stop();
}

void PinfoldingStorageEventsClient::start() {
    std::lock_guard lock(isRunningFlagLock_);
    if (isRunningFlag_.load()) return;
    // The flag is set only once this returns: if subscribing throws, the client still counts as
    // stopped and start can be called again.
    endpointSecurityClient_->start(subscribedNotifyEvents(), subscribedAuthEvents());
    Logger::shared()->info("Storage Pinfolding Events Client: Events monitoring started.");
    isRunningFlag_.store(true);
}

void PinfoldingStorageEventsClient::stop() {
    std::lock_guard lock(isRunningFlagLock_);
    if (!isRunningFlag_.load()) return;
    endpointSecurityClient_->stop();
    Logger::shared()->info("Storage Pinfolding Events Client: Events monitoring stopped.");
    isRunningFlag_.store(false);
}

void PinfoldingStorageEventsClient::setEnabled(bool enabled) {
    // Only the decider's switch changes; the subscription stays. While it is off, messages still
    // arrive, decide returns nothing and they get the default answer.
    monitor_->setRunning(enabled);
    Logger::shared()->info(enabled ? "Pinfolding Storage Event Monitor: Enabled."
                                   : "Pinfolding Storage Event Monitor: Disabled.");
}

template <class EventType>
void PinfoldingStorageEventsClient::handleFilesystemMessage(QMESFilesystemEventMessage<EventType>& message) {
    const auto& launching = message.launchingProcess();
    const std::string username =
        usernames_->getUsername(audit_token_to_ruid(launching->auditToken())).value_or("");
    // The checks stop at the first match. Only an exclusion of the storage type counts here; one
    // for executions leaves the process's file accesses to the decider.
    const bool trusted = exclusions_->isAlwaysExcluded(*launching) ||
                         exclusions_->isExcluded(*launching, username, QMExclusionType::storage) ||
                         ESUtils::isInProductBundle(launching->executable()->path());
    if (!trusted) {
        if (const auto result = decide(message)) {
            respondLogging(message, *result);
            return;
        }
        // The answer goes out before the mute because only the answer has a deadline.
        respondLogging(message, defaultAuthResult);
        endpointSecurityClient_->mute(*launching, {QMESEventType{message.eventType()}});
        return;
    }
    respondLogging(message, QMESAuthResult::allowWithCaching);
    endpointSecurityClient_->mute(*launching);
}

template <class EventType>
std::optional<QMESAuthResult> PinfoldingStorageEventsClient::decide(
    QMESFilesystemEventMessage<EventType>& message) {
    if (!monitor_->isRunning()) return std::nullopt;
    // The branch is chosen at compile time: decideAccess accepts only authorization messages and
    // recordFcntlEvent only notifications, so a plain if would not compile.
    if constexpr (std::is_same_v<EventType, QMESNotifyEventType>) {
        if (message.eventType() != QMESNotifyEventType::fcntl) return std::nullopt;
        recordFcntlEvent(message);
        // A result is returned although nothing was judged: an empty one would make the caller
        // mute fcntl for this process, and its later events would not reach the store.
        return QMESAuthResult::allowNoCaching;
    } else {
        return decideAccess(message);
    }
}

std::optional<QMESAuthResult> PinfoldingStorageEventsClient::decideAccess(
    QMESFilesystemEventMessage<QMESAuthEventType>& message) {
    using A = QMESAuthEventType;
    const A kind = message.eventType();
    const auto& subscribed = subscribedAuthEvents();
    if (std::find(subscribed.begin(), subscribed.end(), kind) == subscribed.end()) return std::nullopt;

    const auto& source = message.sourceFile();
    const auto& destination = message.destinationFile();
    QMEventActionType action = QMEventActionType::read;
    switch (kind) {
        case A::open: {
            const auto* open = dynamic_cast<const QMESFilesystemOpenEventMessage<A>*>(&message);
            // Flags 3 (read and write) & 2 gives 2, a write; flags 1 & 2 gives 0, a read. A
            // message of another class also counts as a read.
            action = open && (open->flags() & kFWrite) ? QMEventActionType::write : QMEventActionType::read;
            break;
        }
        case A::mmap:
            action = message.filesystemAccessType() == QMESFilesystemAccessType::read
                         ? QMEventActionType::read
                         : QMEventActionType::write;
            break;
        case A::rename:
            // Moving /Users/a/doc to /Users/a/.Trash/doc is judged as a delete of the source; a
            // rename without a destination is a move.
            action = destination && isFileInTrash(destination->path()) ? QMEventActionType::delete_
                                                                       : QMEventActionType::move;
            break;
        case A::unlink:
            action = QMEventActionType::delete_;
            break;
        case A::readlink:
        case A::readdir:
            // This returns before the decider is asked, so the caller allows the access and mutes
            // this kind for the process.
            if (source && ESExclusionRules::hasPamPathPrefix(source->path())) return std::nullopt;
            action = QMEventActionType::read;
            break;
        case A::truncate:
        case A::link:
        case A::create:
        case A::setMode:
        case A::exchangedata:
            action = QMEventActionType::write;
            break;
        default:  // chdir, clone, copyfile: the source is read
            action = QMEventActionType::read;
            break;
    }

    const auto& launching = *message.launchingProcess();
    // Whose decision this is and when the guard would answer for it.
    const QMUserWorkLanes::Decision decision(
        *workLanes_, audit_token_to_ruid(launching.auditToken()),
        QMESAuthMessage::guardTime(message.esMessage().esMessage()->deadline));
    const std::string timeStarted = ESUtils::utcTimeString(timeFormatter_, message.timeStarted());
    const QMProcessEvent processEvent = ProcessInfoUtils::getProcessEvent(launching, timeStarted);
    if (!source) return std::nullopt;
    const auto first = monitor_->handleFileAccessEvent(kind, processEvent, launching, *source, action);
    // A blocked or read-only source is final: the destination is not asked, so its verdict cannot
    // loosen this one.
    if (first && first->isBlockedOrReadonlyResult()) return first;
    if (destination) {
        // The destination's verdict replaces the source's, caching flag included. With an uncached
        // allow for the source and a cached block for the destination, the cached block is the
        // answer.
        if (auto second = monitor_->handleFileAccessEvent(kind, processEvent, launching, *destination,
                                                          QMEventActionType::write))
            return second;
    }
    if (!first) return std::nullopt;
    // The source's verdict is not a block here and the destination gave none, so the access is
    // allowed with the source's own caching flag; an uncached allow stays uncached.
    return QMESAuthResult{first->cache, QMESAccessType::allow};
}

void PinfoldingStorageEventsClient::recordFcntlEvent(
    QMESFilesystemEventMessage<QMESNotifyEventType>& message) {
    const auto* fcntl = dynamic_cast<const QMESFcntlEventMessage<QMESNotifyEventType>*>(&message);
    if (!fcntl) return;
    const std::string timeStarted = ESUtils::utcTimeString(timeFormatter_, message.timeStarted());
    monitor_->addFcntlEvent(*fcntl,
                            ProcessInfoUtils::getProcessEvent(*message.launchingProcess(), timeStarted));
}

void PinfoldingStorageEventsClient::handleNotifyFilesystemMessage(
    std::shared_ptr<QMESFilesystemEventMessage<QMESNotifyEventType>> message) {
    // The captured pointers keep client and message alive until the work has run, even when the
    // owner lets go of the client meanwhile.
    notifyEventQueue_.async([self = shared_from_this(), message = std::move(message)] {
        self->handleFilesystemMessage(*message);
    });
}

void PinfoldingStorageEventsClient::handleAuthFilesystemMessage(
    std::shared_ptr<QMESFilesystemEventMessage<QMESAuthEventType>> message) {
    authEventQueue_.async([self = shared_from_this(), message = std::move(message)] {
        self->handleFilesystemMessage(*message);
    });
}

void PinfoldingStorageEventsClient::handleAuthExecuteMessage(
    std::shared_ptr<QMESExecuteEventMessage<QMESAuthEventType>> message) {
    // Answered on the calling thread, without a queue or the decider; an executable mapping
    // arrives here rather than as a file access.
    if (!message->respond(defaultAuthResult))
        Logger::shared()->warning("Storage Pinfolding Events Client: Event " +
                                  std::string(name(message->eventType())) +
                                  " wasn't responded before deadline. Default response was Allow.");
}

void PinfoldingStorageEventsClient::handleNotifyExecuteMessage(
    std::shared_ptr<QMESExecuteEventMessage<QMESNotifyEventType>> message) {
    Logger::shared()->error(
        "Storage Pinfolding Events Client: Execute notify event received which is not expected. " +
        std::string(name(message->eventType())));
}

void PinfoldingStorageEventsClient::handleError(const std::string& text) {
    Logger::shared()->error("Storage Pinfolding Events Client: Quillmark Endpoint Security internal error. " +
                            text);
}

// The template bodies are in this source file, so both event types are instantiated here for
// callers elsewhere to link against.
template void PinfoldingStorageEventsClient::handleFilesystemMessage(
    QMESFilesystemEventMessage<QMESNotifyEventType>&);
template void PinfoldingStorageEventsClient::handleFilesystemMessage(
    QMESFilesystemEventMessage<QMESAuthEventType>&);
template std::optional<QMESAuthResult> PinfoldingStorageEventsClient::decide(
    QMESFilesystemEventMessage<QMESNotifyEventType>&);
template std::optional<QMESAuthResult> PinfoldingStorageEventsClient::decide(
    QMESFilesystemEventMessage<QMESAuthEventType>&);

}  // namespace qm
