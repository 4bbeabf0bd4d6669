/*
 * Owns one Endpoint Security client and turns its raw messages into typed ones for a delegate. The
 * constructor registers the handler, but messages flow only once start() has subscribed; from
 * there handleMessage() splits them into AUTH and NOTIFY, and each path wraps the message and
 * hands it to the owner or the delegate. AUTH messages are wrapped, with the deadline guard,
 * before the delegate is looked up, because they need an answer even when nobody takes them. The
 * running flag, changed under a lock, gates the muting and cache calls but not the handling of
 * messages.
 */
#include "agent/endpoint-security/QMEndpointSecurityClient.h"

#include <utility>

#include "agent/endpoint-security/QMESMessage.h"
#include "agent/endpoint-security/QMESMessageCreator.h"
#include "agent/endpoint-security/QMESMessagePool.h"

namespace qm {
namespace {

const char* textOf(QMESClientError::Case kind) {
    using Case = QMESClientError::Case;
    switch (kind) {
        case Case::initError:
            return "Unknown error occured while initializing Endpoint Security";
        case Case::startError:
            return "Failed to subscribe to Endpoint Security events";
        case Case::invalidArgumentError:
            return "One or more invalid arguments were provided";
        case Case::internalError:
            return "Internal Endpoint Security error";
        case Case::fullDiskAccessError:
            return "Full Disk Access required";
        case Case::notPrivilegedError:
            return "The caller is not running as root";
        case Case::entitlementError:
            return "Application has wrong entitlements";
        case Case::tooManyClientsError:
            return "Internal error. Too many clients";
    }
    // Reached only by a value outside the enumeration. The switch has no default, so a compiler
    // that checks enum switches can point out a case added without a text.
    return "Unknown error occured while initializing Endpoint Security";
}

// Muted-process lists from the facility, released on every way out.
struct MutedProcesses {
    es_muted_processes_t* list = nullptr;
    // The list stays null when the facility's call fails, and then there is nothing to release.
    ~MutedProcesses() {
        if (list) es_release_muted_processes(list);
    }
};

}  // namespace

QMESClientError::QMESClientError(Case kind) : Error(textOf(kind)), kind_(kind) {}

QMESClientError QMESClientError::fromNewClientResult(es_new_client_result_t result) {
    switch (result) {
        case ES_NEW_CLIENT_RESULT_ERR_INVALID_ARGUMENT:
            return QMESClientError(Case::invalidArgumentError);
        case ES_NEW_CLIENT_RESULT_ERR_INTERNAL:
            return QMESClientError(Case::internalError);
        case ES_NEW_CLIENT_RESULT_ERR_NOT_ENTITLED:
            return QMESClientError(Case::entitlementError);
        // Not permitted means the user's privacy consent is missing, which for Endpoint Security
        // is Full Disk Access. It differs from not privileged, which is about running as root.
        case ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED:
            return QMESClientError(Case::fullDiskAccessError);
        case ES_NEW_CLIENT_RESULT_ERR_NOT_PRIVILEGED:
            return QMESClientError(Case::notPrivilegedError);
        case ES_NEW_CLIENT_RESULT_ERR_TOO_MANY_CLIENTS:
            return QMESClientError(Case::tooManyClientsError);
        // Takes results this code has no case for, such as one added by a newer system.
        default:
            return QMESClientError(Case::initError);
    }
}

QMEndpointSecurityClient::QMEndpointSecurityClient(DispatchQueue guardQueue, std::shared_ptr<Clock> clock)
    : deadlineGuard_(QMESDeadlineGuard::create(std::move(clock), std::move(guardQueue))) {
    // The handler refers to this instance; the destructor deletes the
    // facility's client, which waits out any delivery in progress.
    const es_new_client_result_t result = es_new_client(
        &esClient_, [this](es_client_t*, const es_message_t* message) { handleMessage(message); });
    if (result != ES_NEW_CLIENT_RESULT_SUCCESS) {
        // The destructor does not run for an object whose constructor throws, so nothing later
        // tries to delete this client.
        esClient_ = nullptr;
        throw QMESClientError::fromNewClientResult(result);
    }
}

QMEndpointSecurityClient::~QMEndpointSecurityClient() {
    // Unsubscribing comes first, and the client is deleted even if it was never started. Both
    // happen in the body, while the guard and the delegate fields a last delivery may use still
    // exist.
    stop();
    if (esClient_) es_delete_client(esClient_);
    esClient_ = nullptr;
}

// Returns only what setDelegate() stored; an owner set through setOwner() does not show here.
std::weak_ptr<QMEndpointSecurityClientDelegate> QMEndpointSecurityClient::delegate() const {
    return delegate_.load(std::memory_order_acquire);
}

void QMEndpointSecurityClient::setDelegate(std::weak_ptr<QMEndpointSecurityClientDelegate> delegate) {
    delegate_.store(std::move(delegate), std::memory_order_release);
}

void QMEndpointSecurityClient::setOwner(QMEndpointSecurityClientDelegate* owner) {
    // The release pairs with the acquire in loadDelegate(), so the delivery thread sees the owner
    // as it was when it was set. Storing null makes messages go to the weak delegate again.
    owner_.store(owner, std::memory_order_release);
}

// The owner wins over the delegate. A weak delegate is locked into `held`, so it cannot be
// destroyed while it handles the message; if it has expired, the result tests false.
QMEndpointSecurityClient::DelegateInUse QMEndpointSecurityClient::loadDelegate() const {
    if (auto* owner = owner_.load(std::memory_order_acquire)) return {nullptr, owner};
    auto held = delegate_.load(std::memory_order_acquire).lock();
    // Taken before the move below, which leaves `held` empty.
    auto* delegate = held.get();
    return {std::move(held), delegate};
}

void QMEndpointSecurityClient::start(const std::vector<QMESNotifyEventType>& notifyEvents,
                                     const std::vector<QMESAuthEventType>& authEvents) {
    std::lock_guard lock(isRunningLock_);
    // A second start does not change the subscription, even with other events; stop() has to come
    // first.
    if (isRunning_.wrappedValue()) return;
    if (!esClient_) throw QMESClientError(QMESClientError::Case::initError);

    std::vector<es_event_type_t> events;
    // Room for the largest case: three NOTIFY and two AUTH kinds give at most five codes, fewer if
    // esType() has none for some kind.
    events.reserve(notifyEvents.size() + authEvents.size());
    for (auto type : notifyEvents)
        if (auto code = esType(type)) events.push_back(*code);
    for (auto type : authEvents)
        if (auto code = esType(type)) events.push_back(*code);

    if (es_subscribe(esClient_, events.data(), static_cast<uint32_t>(events.size())) != ES_RETURN_SUCCESS)
        throw QMESClientError(QMESClientError::Case::startError);
    // Set only after subscribing worked, so a failed start can be tried again. A message delivered
    // before this line is still handled, since the handlers do not look at the flag.
    isRunning_.setWrappedValue(true);
}

void QMEndpointSecurityClient::stop() {
    std::lock_guard lock(isRunningLock_);
    if (!isRunning_.wrappedValue()) return;
    if (esClient_) {
        // Unsubscribing before clearing keeps new AUTH results from entering the cache behind the
        // clearing. The client itself is kept, so start() can subscribe it again.
        es_unsubscribe_all(esClient_);
        es_clear_cache(esClient_);
        isRunning_.setWrappedValue(false);
    }
}

void QMEndpointSecurityClient::clearCache() {
    if (canCall()) es_clear_cache(esClient_);
}

// Covers muted processes and their muted events. Target paths are left alone;
// resetAllTargetPaths() is for those.
void QMEndpointSecurityClient::resetAll() {
    resetExcludedProcessPaths();
    resetExcludedProcessEvents();
}

// Works on processes, by audit token: a path muted with mute(path, type) stays muted. The list is
// a snapshot owned here, so unmuting while walking it is fine.
void QMEndpointSecurityClient::resetExcludedProcessPaths() {
    if (!canCall()) return;
    MutedProcesses muted;
    if (es_muted_processes_events(esClient_, &muted.list) != ES_RETURN_SUCCESS || !muted.list) return;
    for (size_t i = 0; i < muted.list->count; ++i)
        es_unmute_process(esClient_, &muted.list->processes[i].audit_token);
}

void QMEndpointSecurityClient::resetExcludedProcessEvents() {
    if (!canCall()) return;
    MutedProcesses muted;
    if (es_muted_processes_events(esClient_, &muted.list) != ES_RETURN_SUCCESS || !muted.list) return;
    // Each entry is unmuted for just the events listed with it, where resetExcludedProcessPaths()
    // names the process alone.
    for (size_t i = 0; i < muted.list->count; ++i) {
        const es_muted_process_t& entry = muted.list->processes[i];
        // An entry without an event list has no events to unmute.
        if (!entry.events) continue;
        es_unmute_process_events(esClient_, &entry.audit_token, entry.events, entry.event_count);
    }
}

void QMEndpointSecurityClient::resetAllTargetPaths() {
    if (canCall()) es_unmute_all_target_paths(esClient_);
}

// An audit token stands for one running process, so a later launch of the same executable is not
// muted. A call made before start() is dropped, not kept for later.
void QMEndpointSecurityClient::mute(const QMESProcess& process) {
    if (!canCall()) return;
    const audit_token_t token = process.auditToken();
    es_mute_process(esClient_, &token);
}

void QMEndpointSecurityClient::mute(const QMESProcess& process, const std::vector<QMESEventType>& events) {
    if (!canCall()) return;
    const audit_token_t token = process.auditToken();
    const std::vector<es_event_type_t> codes = esEventTypes(events);
    es_mute_process_events(esClient_, &token, codes.data(), codes.size());
}

// Flips the current state, so a second call with the same type undoes the first. The cast passes
// the number on unchecked: the enum's values must equal the facility's.
void QMEndpointSecurityClient::invertMuting(QMESMutEnversionType type) {
    if (canCall()) es_invert_muting(esClient_, static_cast<es_mute_inversion_type_t>(type));
}

bool QMEndpointSecurityClient::isMutingInverted(QMESMutEnversionType type) {
    if (!canCall()) return false;
    // An error from the facility also gives false, as does a stopped client, so false does not
    // prove that muting is in its normal state.
    return es_muting_inverted(esClient_, static_cast<es_mute_inversion_type_t>(type)) == ES_MUTE_INVERTED;
}

void QMEndpointSecurityClient::mute(const std::string& path, QMESMutePathType type) {
    if (canCall()) es_mute_path(esClient_, path.c_str(), static_cast<es_mute_path_type_t>(type));
}

void QMEndpointSecurityClient::handleMessage(const es_message_t* message) {
    if (message->action_type == ES_ACTION_TYPE_AUTH)
        handleAuthMessage(message);
    else
        handleNotifyMessage(message);
}

void QMEndpointSecurityClient::handleNotifyMessage(const es_message_t* message) {
    // Looked up before any wrapper is made: a NOTIFY message waits for no answer, so without a
    // delegate it can simply be dropped.
    const auto delegate = loadDelegate();
    if (!delegate) return;
    const auto type = notifyEventType(message->event_type);
    if (!type) {
        delegate->handleError("Unsupported message type " + eventTypeName(message->event_type));
        return;
    }
    // allocate_shared puts the wrapper and its reference counts in one block, which the allocator
    // takes from the message pool.
    auto created = QMESMessageCreator::createNotifyMessage(
        std::allocate_shared<QMESMessage>(QMESMessageAllocator<QMESMessage>(), esClient_, message), *type);
    if (created.execute)
        delegate->handleNotifyExecuteMessage(std::move(created.execute));
    else if (created.filesystem)
        delegate->handleNotifyFilesystemMessage(std::move(created.filesystem));
    else
        delegate->handleError("Received unsupported event " + std::string(name(*type)));
}

void QMEndpointSecurityClient::handleAuthMessage(const es_message_t* message) {
    // An exec, which every launch brings, is made straight in its class (the
    // one the kind table gives it): the table's lookups and the pair the
    // general way returns would cost it a tenth of its whole way to a worker.
    if (message->event_type == ES_EVENT_TYPE_AUTH_EXEC) {
        std::shared_ptr<QMESExecuteEventMessage<QMESAuthEventType>> execute =
            QMESAuthMessage::createWith<QMESExecuteProcessEventMessage<QMESAuthEventType>>(
                esClient_, message, deadlineGuard_, QMESAuthEventType::exec);
        // The message already exists here, so it can be answered without a delegate. Allowing
        // without caching means the next such exec is asked about again, when a delegate may be
        // there.
        if (const auto delegate = loadDelegate())
            delegate->handleAuthExecuteMessage(std::move(execute));
        else
            execute->respond(QMESAuthResult::allowNoCaching);
        return;
    }
    const auto type = authEventType(message->event_type);
    if (!type) {
        // The guard is armed before anything else can go wrong or take time.
        QMESAuthMessage::create(esClient_, message, deadlineGuard_)
            ->respondOnce(QMESAuthResult::allowNoCaching);
        // The error is reported after the answer, so a slow delegate cannot hold up the process
        // that waits.
        if (const auto delegate = loadDelegate())
            delegate->handleError("Unsupported message type " + eventTypeName(message->event_type));
        return;
    }
    // Arms the guard first of all. A message no class takes is let go of
    // there, and answers allow without caching on its way out.
    auto created = QMESMessageCreator::createAuthMessage(esClient_, message, deadlineGuard_, *type);
    const auto delegate = loadDelegate();
    if (!delegate) {
        // With neither pointer set there is nothing to answer here: the message was let go of
        // inside the creator and answered there.
        if (created.execute) created.execute->respond(QMESAuthResult::allowNoCaching);
        if (created.filesystem) created.filesystem->respond(QMESAuthResult::allowNoCaching);
        return;
    }
    // Handed over rather than copied: a copy is one more count up and down
    // on the delivery thread for every message.
    if (created.execute) {
        delegate->handleAuthExecuteMessage(std::move(created.execute));
    } else if (created.filesystem) {
        delegate->handleAuthFilesystemMessage(std::move(created.filesystem));
    } else {
        delegate->handleError("Received unsupported event " + std::string(name(*type)));
    }
}

}  // namespace qm
