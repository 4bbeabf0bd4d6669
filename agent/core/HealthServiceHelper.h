#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "shared/base/InstalledPaths.h"
#include "shared/base/LogSink.h"
#include "shared/foundation/QMSemaphore.h"

namespace qm {

class AgentCommunication;

// Makes sure the health service runs before the agent starts, and asks it
// whether the agent may start: the service counts the agent's starts and
// refuses one to end a restart loop. The answer travels over the health
// service's link back, which comes up when the service connects to the
// agent's message service. Made with std::make_shared: the handshake task
// holds the helper while it runs.
class HealthServiceHelper : public std::enable_shared_from_this<HealthServiceHelper> {
  public:
    static constexpr int healthServiceResponseWaitTimeout = 10;  // seconds
    static constexpr const char* executablePath = installed::healthService.data();
    static constexpr const char* launchJobName = "Quillmark Health Service";

    // What the helper does to the system, replaceable in tests.
    struct Actions {
        // Installs the health service's launch job file when it is missing.
        std::function<void()> installLaunchJobIfMissing;
        // Unloads and loads the launch job; true when both runs succeeded.
        std::function<bool()> loadLaunchJob;
        // The pids of the health service programs root runs.
        std::function<std::vector<pid_t>()> runningPids;
        std::function<void(pid_t)> kill;
        // The pause between two looks at the link.
        std::function<void(std::chrono::nanoseconds)> sleep;

        static Actions system();
    };

    explicit HealthServiceHelper(std::shared_ptr<AgentCommunication> communication,
                                 Actions actions = Actions::system(), LogSink log = systemLogSink());
    virtual ~HealthServiceHelper() = default;
    HealthServiceHelper(const HealthServiceHelper&) = delete;
    HealthServiceHelper& operator=(const HealthServiceHelper&) = delete;

    bool isAgentAllowedToStart() const { return isAgentAllowedToStart_.load(); }

    // Main queue, once per start: blocks for up to 10 seconds (on the clock
    // in force) waiting for the handshake. False only when the health
    // service refused the start.
    virtual bool startHealthService();
    // Wakes a start that waits and ends the service, whose earlier answers
    // count for no later start.
    virtual void stopHealthService();
    // The health service's link has come up: checks it in a task and asks.
    virtual void startHandshake();

  private:
    bool launchHealthService();

    QMSemaphore qmSemaphore_;
    const std::shared_ptr<AgentCommunication> communication_;
    std::atomic<bool> isAgentAllowedToStart_{true};
    // While a start waits for the handshake: only then does a stop wake it.
    // Kept for the next start, the stop's wake-up was taken for the answer
    // of a service that had not been asked yet.
    bool startWaiting_ = false;
    std::mutex startWaitingMutex_;
    void setStartWaiting(bool waiting);
    void drainUntakenWakeUps();
    Actions actions_;
    LogSink log_;
};

}  // namespace qm
