/*
 * Subscribes to sudo runs, or to program starts narrowed down to sudo, and has the elevation
 * decider judge those of standard users. Which of the two is chosen in start from the system's
 * major version. Messages arrive through the notify handler, move to a concurrent queue and end in
 * handleExecuteEvent, which branches on the event type. Since these are notifications, the outcome
 * is a policy call and, for the sudo event, a log line when policy and result differ; nothing is
 * blocked here.
 */
#include "agent/endpoint-security/ElevationEventsClient.h"

#include <array>
#include <exception>
#include <string_view>
#include <utility>

#include "platform/proc/ProcessInfoSource.h"
#include "shared/base/Logger.h"

namespace qm {
namespace {

constexpr std::string_view kSudoPath = "/usr/bin/sudo";
// Used below version 13 only. Programs in "/usr/bin/" are left out of the list because sudo lives
// there and a prefix mute would hide it too.
constexpr std::array<std::string_view, 6> kMutedTargetPrefixes = {
    "/Applications/", "/System/", "/Library/", "/bin/", "/sbin/", "/usr/libexec/"};

}  // namespace

std::shared_ptr<ElevationEventsClient> ElevationEventsClient::create(
    std::shared_ptr<ElevationDecider> elevationControlManager, OSMajorVersion osMajorVersion,
    DispatchQueue guardQueue, std::shared_ptr<Clock> clock, std::shared_ptr<QMUsernameCache> usernames) {
    // The constructor is private, so make_shared cannot reach it. The delegate is set afterwards,
    // because a shared_ptr to the object exists only once construction has finished.
    std::shared_ptr<ElevationEventsClient> client(
        new ElevationEventsClient(std::move(elevationControlManager), std::move(osMajorVersion),
                                  std::move(guardQueue), std::move(clock), std::move(usernames)));
    client->endpointSecurityClient_->setDelegate(client);
    return client;
}

ElevationEventsClient::ElevationEventsClient(std::shared_ptr<ElevationDecider> elevationControlManager,
                                             OSMajorVersion osMajorVersion, DispatchQueue guardQueue,
                                             std::shared_ptr<Clock> clock,
                                             std::shared_ptr<QMUsernameCache> usernames)
    : notifyEventQueue_("com.quillmark.agent.endpoint-security.elevation.notify-events-queue",
                        DispatchQueue::Kind::concurrent, QualityOfService::unspecified),
      endpointSecurityClient_(
          std::make_unique<QMEndpointSecurityClient>(std::move(guardQueue), std::move(clock))),
      elevationControlManager_(std::move(elevationControlManager)),
      osMajorVersion_(std::move(osMajorVersion)),
      usernames_(std::move(usernames)) {}

ElevationEventsClient::~ElevationEventsClient() = default;

// The lock is held to the end, so a concurrent stop sees either nothing started or everything set
// up. The version is asked again at each call, so it can differ between two starts.
void ElevationEventsClient::start() {
    std::lock_guard lock(isRunningLock_);
    if (isRunning_.load()) return;
    const int version = osMajorVersion_();
    const std::vector<QMESNotifyEventType> events = {version >= 14 ? QMESNotifyEventType::sudo
                                                                   : QMESNotifyEventType::exec};
    // No authorization events are requested, hence the empty list. If this throws, isRunning_ is
    // still false and a later start is not turned away.
    endpointSecurityClient_->start(events, {});
    Logger::shared()->info("Elevation Events Client: Events monitoring started.");
    if (version == 13) {
        // The facility's call toggles, and the inversion outlives a stop:
        // inverting again on a restart would undo it and stop watching sudo.
        if (!endpointSecurityClient_->isMutingInverted(QMESMutEnversionType::targetPath))
            endpointSecurityClient_->invertMuting(QMESMutEnversionType::targetPath);
        // Under inverted muting the listed paths are the ones delivered, so muting sudo here is
        // what selects it.
        endpointSecurityClient_->mute(std::string(kSudoPath), QMESMutePathType::targetLiteral);
    } else if (version < 13) {
        for (const auto prefix : kMutedTargetPrefixes)
            endpointSecurityClient_->mute(std::string(prefix), QMESMutePathType::targetPrefix);
    }
    isRunning_.store(true);
}

void ElevationEventsClient::stop() {
    std::lock_guard lock(isRunningLock_);
    if (!isRunning_.load()) return;
    endpointSecurityClient_->stop();
    Logger::shared()->info("Elevation Events Client: Events monitoring stopped.");
    isRunning_.store(false);
}

// A failed lookup counts as "not an administrator", so an error leads to the policy being asked
// and not to the run being skipped.
bool ElevationEventsClient::isAdminUser(const std::string& username) const {
    try {
        return elevationControlManager_->isAdmin(username);
    } catch (const std::exception& error) {
        Logger::shared()->error("Elevation Events Client: Cannot check if " + username + " is admin. " +
                                error.what());
        return false;
    }
}

// Runs on the notify queue, possibly for several messages at once, and relies on atomics and on
// the objects it calls, without taking isRunningLock_. Other event types than sudo and exec are
// dropped.
void ElevationEventsClient::handleExecuteEvent(const QMESExecuteEventMessage<QMESNotifyEventType>& message) {
    if (message.eventType() == QMESNotifyEventType::sudo) {
        const auto* sudo = dynamic_cast<const QMESExecuteSudoEventMessage<QMESNotifyEventType>*>(&message);
        if (!sudo || isElevationModeEnabled_.load()) return;
        const std::string& user = sudo->fromUsername();
        if (user == "root" || isAdminUser(user)) return;
        const bool allowed = elevationControlManager_->checkModulePolicy(user, true);
        // Logging is for disagreement only: a run that failed and that the policy also refuses
        // returns here, as does one that succeeded and is permitted.
        if (allowed == sudo->success()) return;
        const auto& launching = *message.launchingProcess();
        const pid_t pid = audit_token_to_pid(launching.responsibleAuditToken());
        // The responsible process may have ended by now; its path is then left blank in the log
        // line while its pid is still written.
        const std::string responsiblePath = currentProcessInfoSource()->pidPath(pid).value_or("");
        Logger::shared()->error(std::string("Elevation Events Client: Action should be ") +
                                (sudo->success() ? "allowed" : "denied") + ", but " +
                                (allowed ? "allowed" : "denied") + ". Process " +
                                launching.executable()->path() + " executed by " + std::to_string(pid) + " " +
                                responsiblePath + ". Username " + user + ".");
        return;
    }
    if (message.eventType() != QMESNotifyEventType::exec) return;
    const auto* exec = dynamic_cast<const QMESExecuteProcessEventMessage<QMESNotifyEventType>*>(&message);
    if (!exec || !exec->process()) return;
    const auto& program = *exec->process();
    const std::string& path = program.executable()->path();
    if (path != kSudoPath) {
        // Below version 13 the folder mutes let programs from elsewhere through, such as
        // "/usr/local/bin/tool". Its first run lands here and mutes that exact path, so later runs
        // are not delivered.
        endpointSecurityClient_->mute(path, QMESMutePathType::targetLiteral);
        return;
    }
    // The real user id is taken because sudo runs with root's effective id; the real one still
    // names the user who called it.
    const std::string user = usernames_->getUsername(audit_token_to_ruid(program.auditToken())).value_or("");
    if (isElevationModeEnabled_.load() || user == "root" || isAdminUser(user)) return;
    // The returned verdict is not needed: a notification waits for no answer, and this branch has
    // no sudo result to compare it with.
    elevationControlManager_->checkModulePolicy(user, true);
}

void ElevationEventsClient::handleNotifyExecuteMessage(
    std::shared_ptr<QMESExecuteEventMessage<QMESNotifyEventType>> message) {
    // The captured reference keeps the client alive until the work has run, and moving the message
    // in keeps it valid after this handler returns.
    notifyEventQueue_.async(
        [self = shared_from_this(), message = std::move(message)] { self->handleExecuteEvent(*message); });
}

void ElevationEventsClient::handleNotifyFilesystemMessage(
    std::shared_ptr<QMESFilesystemEventMessage<QMESNotifyEventType>> message) {
    // start requests only sudo or exec, neither of which is a filesystem event, so arriving here
    // means the subscription and the delivery disagree.
    Logger::shared()->error(
        "Elevation Events Client: Filesystem notify event received which is not expected. " +
        std::string(name(message->eventType())));
}

void ElevationEventsClient::handleAuthExecuteMessage(
    std::shared_ptr<QMESExecuteEventMessage<QMESAuthEventType>> message) {
    Logger::shared()->error("Elevation Events Client: Execute auth event received which is not expected. " +
                            std::string(name(message->eventType())));
}

void ElevationEventsClient::handleAuthFilesystemMessage(
    std::shared_ptr<QMESFilesystemEventMessage<QMESAuthEventType>> message) {
    Logger::shared()->error(
        "Elevation Events Client: Filesystem auth event received which is not expected. " +
        std::string(name(message->eventType())));
}

void ElevationEventsClient::handleError(const std::string& text) {
    Logger::shared()->error("Elevation Events Client: Quillmark Endpoint Security internal error. " + text);
}

}  // namespace qm
