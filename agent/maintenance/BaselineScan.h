#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchTime.h"
#include "platform/root/UniqueFd.h"
#include "shared/base/InstalledPaths.h"
#include "shared/base/LogSink.h"
#include "shared/foundation/ManagedAtomicValue.h"
#include "shared/foundation/RWLockValue.h"

namespace qm {

class AgentGlobalSettings;
class SessionStorage;
class Subprocess;

enum class BaselineStatus { stopped = 0, completed = 1, running = 2, waitingForPolicies = 3 };

// Decides when the baseline scanner program may run, starts it with the
// computer's registration and API servers, waits for it, restarts it after a
// crash and records when a scan completed. Every delay runs on the clock's
// dispatch timers; waits run on global-queue workers, never on the caller.
class BaselineScan : public std::enable_shared_from_this<BaselineScan> {
  public:
    struct Collaborators {
        // Whether application policies are held; read where the policy
        // store lets readers in.
        std::function<bool()> hasPolicies;
        // Blocks until the policy store's pending writes are done: the
        // scanner reads that store.
        std::function<void()> waitUntilPoliciesSaved;
        std::shared_ptr<SessionStorage> session;
        std::shared_ptr<AgentGlobalSettings> settings;
        std::shared_ptr<Clock> clock = currentClock();
        LogSink log = systemLogSink();
    };

    static constexpr const char* kScannerExecutable = installed::baselineScannerExecutable.data();
    static constexpr std::chrono::seconds kRerunGuard{300};
    static constexpr std::chrono::seconds kRestartDelay{20};
    static constexpr std::chrono::seconds kRunningScannerPollInterval{10};
    // The "utility" quality of service of the scanner, as a scheduling priority.
    static constexpr int kScannerNiceValue = 10;

    static std::shared_ptr<BaselineScan> create(Collaborators collaborators);
    virtual ~BaselineScan() = default;
    BaselineScan(const BaselineScan&) = delete;
    BaselineScan& operator=(const BaselineScan&) = delete;

    BaselineStatus status() const { return scanStatus_; }
    std::optional<std::chrono::system_clock::time_point> completeDate() const { return completeDate_; }

    // Asks for a scan and returns at once.
    virtual void start();
    // Stops any scan and kills the scanner's processes.
    virtual void stop();
    // Records a completed scan.
    virtual void scanCompleted();

    // The scanner's path as launched and as looked for among the processes.
    static std::string scannerPath();

  protected:
    explicit BaselineScan(Collaborators collaborators);

  private:
    // A start put off for later carries the stop count it was asked under,
    // and a stop since then cancels it; a start asked now carries none.
    void start(std::optional<uint64_t> stopsWhenAsked);
    // Throws when the program cannot be launched. A stop counted after
    // `stopsAtLaunch` ends the scanner launched here.
    void launchScanner(const std::vector<std::string>& arguments, const std::string& standardInput,
                       uint64_t stopsAtLaunch);
    void superviseScanner(Subprocess& task, uint64_t stopsAtLaunch);
    // True when the exit counts as expected.
    bool waitForExit(Subprocess& task, uint64_t stopsAtLaunch);
    // Polls are made on a fixed pace from the first deadline, fixed when
    // the wait is decided, so a manual clock meets each of them.
    void waitForRunningScanner(pid_t pid, DispatchTime nextPoll);
    void pollRunningScanner(pid_t pid, std::shared_ptr<const UniqueFd> process, DispatchTime nextPoll);
    void runningScannerEnded();
    void waitForPolicies(DispatchTime nextCheck, uint64_t stopsWhenAsked);
    // The whole seconds still to wait before a new scan may start; 0 for none.
    int64_t secondsBeforeRestart();
    void startAfter(std::chrono::seconds delay, uint64_t stopsWhenAsked);

    const Collaborators collaborators_;
    RWLockValue<std::optional<std::chrono::system_clock::time_point>> completeDate_;
    ManagedAtomicValue<BaselineStatus> scanStatus_{BaselineStatus::stopped};
    // Counted after each stop has stored its status and before it kills.
    std::atomic<uint64_t> stops_{0};
};

}  // namespace qm
