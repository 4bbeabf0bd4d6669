#include "agent/maintenance/BaselineScan.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <exception>

#include <nlohmann/json.hpp>

#include "agent/core/SessionStorage.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/root/SystemPath.h"
#include "platform/root/UniqueFd.h"
#include "shared/base/AgentGlobalSettings.h"
#include "shared/base/ExecUtils.h"
#include "shared/base/OwnProcesses.h"
#include "shared/server/QMServerFinder.h"

namespace qm {

namespace {

constexpr const char* kLogPrefix = "Baseline Scan: ";

const char* caseName(BaselineStatus status) {
    switch (status) {
        case BaselineStatus::stopped:
            return "stopped";
        case BaselineStatus::completed:
            return "completed";
        case BaselineStatus::running:
            return "running";
        case BaselineStatus::waitingForPolicies:
            return "waitingForPolicies";
    }
    return "unknown";
}

// The platform's default description of a date: UTC, with its offset.
std::string dateDescription(std::chrono::system_clock::time_point date) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(date);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[64];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &utc);
    return std::string(text, length);
}

// A handle on one process that a later reuse of its pid cannot redirect.
UniqueFd openProcess(pid_t pid) {
    return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

// The pid was read from a listing, so it may have been reused since: once
// the handle is open, the pid still naming the scanner proves the handle is
// the scanner's. The agent's own process of the installed file alone is
// its scanner: any user may run that file, and his process would hold the
// scan back for as long as it lives.
bool isScanner(pid_t pid, const std::string& scanner) {
    return isOwnProcessRunning(pid, scanner);
}

bool hasExited(int processDescriptor) {
    pollfd entry{processDescriptor, POLLIN, 0};
    return ::poll(&entry, 1, 0) != 0;
}

}  // namespace

std::shared_ptr<BaselineScan> BaselineScan::create(Collaborators collaborators) {
    return std::shared_ptr<BaselineScan>(new BaselineScan(std::move(collaborators)));
}

BaselineScan::BaselineScan(Collaborators collaborators) : collaborators_(std::move(collaborators)) {}

std::string BaselineScan::scannerPath() {
    return systemPath(kScannerExecutable);
}

void BaselineScan::start() {
    start(std::nullopt);
}

void BaselineScan::start(std::optional<uint64_t> stopsWhenAsked) {
    const auto& log = collaborators_.log;
    log(OSLogType::info, std::string(kLogPrefix) + "Starting Baseline Scan...");
    // Put off before a stop, it belonged to the scan that stop ended.
    if (stopsWhenAsked && *stopsWhenAsked != stops_) return;
    if (scanStatus_ == BaselineStatus::running) {
        log(OSLogType::debug, std::string(kLogPrefix) + "Baseline already started.");
        return;
    }
    if (const int64_t wait = secondsBeforeRestart(); wait > 0) {
        startAfter(std::chrono::seconds(wait), stopsWhenAsked.value_or(stops_));
        return;
    }
    if (!collaborators_.hasPolicies()) {
        // Read before the line: a reader of the line who moves the clock on does not put the check off.
        const DispatchTime nextCheck = DispatchTime::now(*collaborators_.clock) + kRestartDelay;
        log(OSLogType::info, std::string(kLogPrefix) +
                                 "Waiting for policies to be downloaded before starting baseline scan...");
        scanStatus_ = BaselineStatus::waitingForPolicies;
        // Counted after the status is stored: a stop that stored its own
        // before this one was overridden by this start, not ending it.
        const uint64_t stops = stopsWhenAsked.value_or(stops_);
        DispatchQueue::global().async(
            [self = shared_from_this(), nextCheck, stops] { self->waitForPolicies(nextCheck, stops); });
        return;
    }
    collaborators_.waitUntilPoliciesSaved();

    const auto& session = *collaborators_.session;
    try {
        std::vector<QMApiServer> servers;
        if (const auto custom = session.customApiServer()) {
            servers.emplace_back(*custom, 0);
        } else {
            servers = session.serverFinder()->getAllApiServers();
        }
        auto encoded = nlohmann::ordered_json::array();
        for (const auto& server : servers) encoded.push_back(server.toJSON());
        const std::string apiServers = encoded.dump();
        const auto registration = session.computerRegisterInfo();
        // The key travels on the scanner's standard input: a command line is
        // readable by every local user.
        const std::vector<std::string> arguments = {"-computerId", registration.computerId, "-authKey",
                                                    "-",           "-apiServers",           apiServers};

        // Counted before the switch to running: a stop counted after it may
        // have looked for the scanner before there was one to kill.
        const uint64_t stopsAtLaunch = stops_;
        // A stop may have come while the policies were being saved.
        if (stopsWhenAsked && *stopsWhenAsked != stopsAtLaunch) return;
        // Two starts racing past the check above must not launch two scanners.
        BaselineStatus previous = BaselineStatus::stopped;
        scanStatus_.modify([&](BaselineStatus& status) {
            previous = status;
            status = BaselineStatus::running;
        });
        if (previous == BaselineStatus::running) {
            log(OSLogType::debug, std::string(kLogPrefix) + "Baseline already started.");
            return;
        }
        try {
            launchScanner(arguments, registration.authKey + "\n", stopsAtLaunch);
        } catch (...) {
            // Nothing would ever restart a scan left running without a scanner.
            scanStatus_ = BaselineStatus::stopped;
            throw;
        }
    } catch (const std::exception& error) {
        log(OSLogType::error, std::string(kLogPrefix) + "Cannot start Baseline Scan. " + error.what());
    }
}

void BaselineScan::startAfter(std::chrono::seconds delay, uint64_t stopsWhenAsked) {
    DispatchQueue::global().asyncAfter(DispatchTime::now(*collaborators_.clock) + delay,
                                       [weakSelf = weak_from_this(), stopsWhenAsked] {
                                           if (const auto self = weakSelf.lock()) self->start(stopsWhenAsked);
                                       });
}

void BaselineScan::waitForPolicies(DispatchTime nextCheck, uint64_t stopsWhenAsked) {
    if (scanStatus_ != BaselineStatus::waitingForPolicies) return;
    if (collaborators_.hasPolicies()) {
        collaborators_.waitUntilPoliciesSaved();
        start(stopsWhenAsked);
        return;
    }
    // Checks keep their pace from the first one, however long each takes.
    DispatchQueue::global().asyncAfter(nextCheck, [weakSelf = weak_from_this(), nextCheck, stopsWhenAsked] {
        const auto self = weakSelf.lock();
        if (!self) return;
        self->collaborators_.log(OSLogType::info, std::string(kLogPrefix) + "Still waiting for policies...");
        self->waitForPolicies(nextCheck + kRestartDelay, stopsWhenAsked);
    });
}

int64_t BaselineScan::secondsBeforeRestart() {
    if (scanStatus_ != BaselineStatus::completed) return 0;
    const auto completed = completeDate_.wrappedValue();
    if (!completed) return 0;
    const int64_t seconds =
        std::chrono::duration_cast<std::chrono::seconds>(collaborators_.clock->now() - *completed).count();
    if (seconds < kRerunGuard.count()) {
        collaborators_.log(OSLogType::info, std::string(kLogPrefix) +
                                                "Baseline scan is not started. Five or less minutes passed "
                                                "after its been previously completed at date: " +
                                                dateDescription(*completed));
        return kRerunGuard.count() - seconds;
    }
    collaborators_.log(OSLogType::debug, std::string(kLogPrefix) + "Baseline completed at: " +
                                             dateDescription(*completed) + ". Restarting...");
    completeDate_ = std::nullopt;
    return 0;
}

void BaselineScan::launchScanner(const std::vector<std::string>& arguments, const std::string& standardInput,
                                 uint64_t stopsAtLaunch) {
    // The same resolved path is launched and looked for.
    const std::string scanner = scannerPath();
    if (const auto pids = ownProcessesRunning(scanner); !pids.empty()) {
        DispatchQueue::global().async(
            [self = shared_from_this(), pid = pids.front(),
             nextPoll = DispatchTime::now(*collaborators_.clock) + kRunningScannerPollInterval] {
                self->waitForRunningScanner(pid, nextPoll);
            });
        return;
    }
    auto task = std::make_shared<Subprocess>(ExecUtils::launch(scanner, arguments, standardInput));
    // Not yet waited for, so the pid is still the child's.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(task->pid()), kScannerNiceValue);
    if (stops_ != stopsAtLaunch) {
        // A stop came during the launch and may have looked for scanners
        // before this one was there. Still this process's unwaited child,
        // so its pid cannot name another process yet.
        ::kill(task->pid(), SIGKILL);
        scanStatus_.modify([](BaselineStatus& status) {
            if (status == BaselineStatus::running) status = BaselineStatus::stopped;
        });
    }
    DispatchQueue::global().async(
        [self = shared_from_this(), task, stopsAtLaunch] { self->superviseScanner(*task, stopsAtLaunch); });
}

void BaselineScan::waitForRunningScanner(pid_t pid, DispatchTime nextPoll) {
    collaborators_.log(OSLogType::info, std::string(kLogPrefix) +
                                            "Baseline Scan process is running with pid " +
                                            std::to_string(pid) + ". Waiting for the process to complete.");
    UniqueFd process = openProcess(pid);
    if (!process || !isScanner(pid, scannerPath())) {
        runningScannerEnded();
        return;
    }
    pollRunningScanner(pid, std::make_shared<const UniqueFd>(std::move(process)), nextPoll);
}

void BaselineScan::pollRunningScanner(pid_t pid, std::shared_ptr<const UniqueFd> process,
                                      DispatchTime nextPoll) {
    // The path is read before the handle is asked, so a path read from a
    // reused pid is never taken for the scanner's.
    const bool scanner = isScanner(pid, scannerPath());
    if (!scanner || hasExited(process->get()) || scanStatus_ == BaselineStatus::stopped) {
        runningScannerEnded();
        return;
    }
    DispatchQueue::global().asyncAfter(
        nextPoll, [weakSelf = weak_from_this(), pid, process = std::move(process), nextPoll] {
            if (const auto self = weakSelf.lock())
                self->pollRunningScanner(pid, process, nextPoll + kRunningScannerPollInterval);
        });
}

void BaselineScan::runningScannerEnded() {
    scanStatus_.modify([](BaselineStatus& status) {
        if (status != BaselineStatus::completed) status = BaselineStatus::stopped;
    });
    collaborators_.log(OSLogType::debug, std::string(kLogPrefix) + "Baseline Scan process exited.");
}

bool BaselineScan::waitForExit(Subprocess& task, uint64_t stopsAtLaunch) {
    const int exitStatus = task.waitUntilExit();
    const BaselineStatus status = scanStatus_;
    collaborators_.log(OSLogType::debug, std::string(kLogPrefix) + "Process terminated with status " +
                                             std::to_string(exitStatus) + ". Scan status " +
                                             caseName(status));
    // A stop since the launch killed it, even when a start has come since.
    return status == BaselineStatus::stopped || status == BaselineStatus::completed || exitStatus == 0 ||
           stops_ != stopsAtLaunch;
}

void BaselineScan::superviseScanner(Subprocess& task, uint64_t stopsAtLaunch) {
    if (!waitForExit(task, stopsAtLaunch)) {
        scanStatus_ = BaselineStatus::stopped;
        startAfter(kRestartDelay, stopsAtLaunch);
        // Said once the restart is on the clock, so that whoever reads it may move the clock on.
        collaborators_.log(OSLogType::error, std::string(kLogPrefix) +
                                                 "Baseline Scan process unexpectedly quit with status " +
                                                 std::to_string(task.waitUntilExit()) + ". Restarting in " +
                                                 std::to_string(kRestartDelay.count()) + ".0 seconds...");
    } else if (stops_ == stopsAtLaunch) {
        // A scanner that ended well without reporting completion leaves no
        // scan running: the next start launches again. After a stop, a
        // running status is a later start's.
        scanStatus_.modify([](BaselineStatus& status) {
            if (status == BaselineStatus::running) status = BaselineStatus::stopped;
        });
    }
    collaborators_.log(OSLogType::debug, std::string(kLogPrefix) + "Baseline Scan process exited.");
}

void BaselineScan::stop() {
    if (const BaselineStatus status = scanStatus_;
        status == BaselineStatus::running || status == BaselineStatus::waitingForPolicies) {
        collaborators_.log(OSLogType::info, std::string(kLogPrefix) + "Stopping Baseline Scan...");
        scanStatus_ = BaselineStatus::stopped;
    }
    // After the status, before the kills: a launch that reads the count
    // before this either is killed below or sees the count move and kills
    // its scanner itself; starts put off before now are cancelled.
    ++stops_;
    // The agent's own processes of the installed file, not a name: a name is
    // the program's own choice, and any user's process may take the scanner's.
    const std::string scanner = scannerPath();
    for (const pid_t pid : ownProcessesRunning(scanner)) {
        const UniqueFd process = openProcess(pid);
        if (process && isScanner(pid, scanner))
            ::syscall(SYS_pidfd_send_signal, process.get(), SIGKILL, nullptr, 0);
    }
}

void BaselineScan::scanCompleted() {
    collaborators_.log(OSLogType::info, std::string(kLogPrefix) + "Baseline Scan completed");
    completeDate_ = collaborators_.clock->now();
    scanStatus_ = BaselineStatus::completed;
    collaborators_.settings->setBaselineComplete(true);
}

}  // namespace qm
