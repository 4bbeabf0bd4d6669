#include "agent/core/HealthServiceHelper.h"

#include <signal.h>
#include <unistd.h>

#include <thread>

#include "agent/core/AgentCommunication.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/proc/ProcessInfoSource.h"
#include "platform/root/SystemPath.h"
#include "shared/base/GlobalConfig.h"
#include "shared/base/LibProc.h"
#include "shared/base/PlistAgentInstaller.h"

namespace qm {

HealthServiceHelper::Actions HealthServiceHelper::Actions::system() {
    Actions actions;
    actions.installLaunchJobIfMissing = [] { installHealthServicePlistIfMissing(); };
    actions.loadLaunchJob = [] {
        return PlistLaunchctlLoader::load(GlobalConfig::healthServicePlistPath(), launchJobName);
    };
    // The program on disk, so that under another system root only that
    // root's health service is ever looked at or killed; and root's process
    // alone: a user may run the file, and his process is not the service.
    actions.runningPids = [] {
        const auto processes = currentProcessInfoSource();
        std::vector<pid_t> pids;
        for (const pid_t pid : LibProc::getPidsByExecutablePath(systemPath(executablePath)))
            if (processes->effectiveUid(pid) == std::optional<uid_t>(0)) pids.push_back(pid);
        return pids;
    };
    actions.kill = [](pid_t pid) { ::kill(pid, SIGKILL); };
    actions.sleep = [](std::chrono::nanoseconds duration) { std::this_thread::sleep_for(duration); };
    return actions;
}

HealthServiceHelper::HealthServiceHelper(std::shared_ptr<AgentCommunication> communication, Actions actions,
                                         LogSink log)
    : communication_(std::move(communication)), actions_(std::move(actions)), log_(std::move(log)) {}

bool HealthServiceHelper::startHealthService() {
    actions_.installLaunchJobIfMissing();
    // Read before the launch's line: whoever sees it and moves the clock on
    // past the wait is never early.
    const auto deadline = DispatchTime::now() + std::chrono::seconds(healthServiceResponseWaitTimeout);
    setStartWaiting(true);
    if (!launchHealthService()) {
        setStartWaiting(false);
        log_(OSLogType::error, "Health Service Helper: Failed to start Health Service");
        return true;
    }
    if (qmSemaphore_.waitMessageForCompletion(deadline) == DispatchTimeoutResult::timedOut)
        log_(OSLogType::error, "Health Service Helper: Health Service failed to connect in reasonable time");
    setStartWaiting(false);
    const bool allowed = isAgentAllowedToStart_.load();
    isAgentAllowedToStart_.store(true);
    return allowed;
}

bool HealthServiceHelper::launchHealthService() {
    if (!actions_.runningPids().empty()) {
        log_(OSLogType::error, "Health Service Helper: Health Service is already running");
        return true;
    }
    log_(OSLogType::info, "Health Service Helper: Starting Health Service...");
    return actions_.loadLaunchJob();
}

void HealthServiceHelper::startHandshake() {
    DispatchQueue::global(QualityOfService::background).async([self = shared_from_this()] {
        const auto& link = self->communication_->healthServiceCommunication;
        // Twelve looks about a second apart: the link may come up a little
        // after the event that announced it.
        for (int attempt = 0;; ++attempt) {
            if (link->isRunning()) {
                self->isAgentAllowedToStart_.store(link->handshake(getpid()));
                self->qmSemaphore_.signalMessageReceived();
                return;
            }
            if (attempt == 11) return;
            self->actions_.sleep(std::chrono::seconds(1));
        }
    });
}

void HealthServiceHelper::setStartWaiting(bool waiting) {
    const std::lock_guard lock(startWaitingMutex_);
    startWaiting_ = waiting;
    // A stop's wake-up that came as the wait ran out found the start still
    // waiting: it is this start's, not the next one's.
    if (!waiting) drainUntakenWakeUps();
}

void HealthServiceHelper::drainUntakenWakeUps() {
    while (qmSemaphore_.waitMessageForCompletion(DispatchTime::now()) == DispatchTimeoutResult::success) {
    }
}

void HealthServiceHelper::stopHealthService() {
    log_(OSLogType::info, "Health Service Helper: Stopping Health Service...");
    {
        const std::lock_guard lock(startWaitingMutex_);
        if (startWaiting_) {
            qmSemaphore_.signalMessageReceived();
        } else {
            // An answer nobody took (one that came after its start gave up)
            // is the service's word on the run that ends here: the next
            // start waits for the handshake of its own.
            drainUntakenWakeUps();
            isAgentAllowedToStart_.store(true);
        }
    }
    for (const pid_t pid : actions_.runningPids()) actions_.kill(pid);
}

}  // namespace qm
