/*
 * Sends SIGKILL to running processes whose policy decision is a denial that also asks for running
 * copies to be killed. A request only queues a pass on a serial queue; the pass lists the pids and
 * judges them one by one. Judging pins the process with a pidfd, reads its path, effective uid and
 * user name, builds an execute event with hashes and installers, and asks the policy store for a
 * decision. A process that has ended, or whose path or user cannot be read, is skipped without a
 * signal.
 */
#include "agent/application-control/RunningProcessesKiller.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <vector>

#include "agent/endpoint-security/ProcessInfoUtils.h"
#include "shared/base/Logger.h"

namespace qm {

namespace {

// A handle on one process that stays with it: a pid the system hands to a
// new process after this one ended is never signalled through it.
class ProcessHandle {
  public:
    // The system call returns -1 when the pid no longer exists, and isOpen then reports false.
    explicit ProcessHandle(pid_t pid) : fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
    ~ProcessHandle() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor a second time, perhaps after the number had been
    // given to something else.
    ProcessHandle(const ProcessHandle&) = delete;
    ProcessHandle& operator=(const ProcessHandle&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    void kill() const { ::syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0); }

  private:
    int fd_;
};

}  // namespace

RunningProcessesKiller::RunningProcessesKiller(
    std::shared_ptr<CertificateAndHashCache> certificateAndHashCache,
    std::shared_ptr<ApplicationPolicyInternalStorage> policyStorage,
    std::shared_ptr<ProcessInfoSource> processes, std::shared_ptr<QMUsernameCache> usernames,
    std::shared_ptr<FileInstallStorage> fileInstalls)
    : killerQueue_(queueLabel, DispatchQueue::Kind::serial, QualityOfService::unspecified),
      certificateAndHashCache_(std::move(certificateAndHashCache)),
      policyStorage_(std::move(policyStorage)),
      processes_(std::move(processes)),
      usernames_(std::move(usernames)),
      fileInstalls_(std::move(fileInstalls)) {}

RunningProcessesKiller::~RunningProcessesKiller() {
    // The queue is serial, so this empty block runs, and sync returns, only after the passes
    // queued before it have ended.
    killerQueue_.sync([] {});
}

void RunningProcessesKiller::killRunningProcesses() {
    killerQueue_.async([this] { pass(); });
}

void RunningProcessesKiller::pass() {
    Logger::shared()->debug("Running Processes Killer: Start running processes kill");
    for (pid_t pid : allPids(*processes_)) judge(pid);
    Logger::shared()->debug("Running Processes Killer: End running processes kill");
}

void RunningProcessesKiller::judge(pid_t pid) {
    // Opened before anything is read, so what is read and what is signalled
    // are the same process or the signal goes nowhere.
    const ProcessHandle handle(pid);
    if (!handle.isOpen()) return;
    const auto path = processes_->pidPath(pid);
    if (!path || path->empty()) return;
    const auto uid = processes_->effectiveUid(pid);
    if (!uid) return;
    const auto username = usernames_->getUsername(*uid);
    if (!username) return;

    const QMProcessEvent event = makeProcessEvent(*path, pid, timeFormatter_.getUTCNowTime(), *username);
    PolicyApplicationInfo info = PolicyApplicationInfo::of(event);

    // The lookup runs on the store's own queue while this pass waits, which is why info can be
    // captured by reference.
    const PolicyDecision decision =
        policyStorage_->policiesQueue().sync([&] { return policyStorage_->getPolicyDecision(info, false); });
    // Monitor-only policies kill too: the flag asks for it explicitly.
    if (!decision.killRunningProcess || !isDenied(decision.policyActionId)) return;
    Logger::shared()->info("Running Processes Killer: Matched policy " + decision.name +
                           ", killing process " + *path);
    handle.kill();
}

QMProcessEvent RunningProcessesKiller::makeProcessEvent(const std::string& filePath, pid_t pid,
                                                        std::string timeStarted,
                                                        const std::string& username) {
    QMProcessEvent event = ProcessInfoUtils::getProcessEvent(filePath, std::move(timeStarted), pid, username,
                                                             QMEventActionType::execute);
    QMExecutableHashInfo hashInfo = certificateAndHashCache_->getExecutableHashInfo(
        event.path(), event.fileSize(), std::nullopt, std::nullopt);
    // Has to come before hashInfo is moved into the event below. When no SHA-256 is known, the
    // lookup gets a default-constructed hash.
    std::vector<std::string> installedBy =
        fileInstalls_->getInstalledBy(event.path(), hashInfo.sha256Hash.value_or(SHA256Hash()));
    event.setExecutableHashInfo(std::move(hashInfo));
    event.setInstalledBy(std::move(installedBy));
    return event;
}

}  // namespace qm
