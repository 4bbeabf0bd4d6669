#include "ui-agent/MainApplicationControl.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/proc/ProcessInfoSource.h"
#include "platform/proc/Subprocess.h"
#include "platform/root/SystemPath.h"
#include "platform/root/UniqueFd.h"
#include "shared/base/BundleHelper.h"
#include "shared/base/InstalledPaths.h"

namespace qm::uiagent {
namespace {

std::string installedExecutable() {
    return systemPath(installed::applicationExecutable);
}

}  // namespace

ProcessMainApplicationControl::ProcessMainApplicationControl(std::shared_ptr<ProcessInfoSource> source)
    : source_(source ? std::move(source) : currentProcessInfoSource()) {}

std::vector<pid_t> ProcessMainApplicationControl::runningInstances() const {
    std::vector<pid_t> instances;
    const std::string executable = installedExecutable();
    const uid_t user = ::geteuid();
    for (const pid_t pid : allPids(*source_)) {
        if (pid <= 0 || source_->effectiveUid(pid) != user) continue;
        if (source_->pidPath(pid) == executable) instances.push_back(pid);
    }
    return instances;
}

void ProcessMainApplicationControl::forceTerminate(pid_t pid) const {
    const UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!process) return;
    // The descriptor holds this very process from here on: the id may have
    // been reused since the listing, so it is judged again before the signal.
    if (source_->effectiveUid(pid) != ::geteuid() || source_->pidPath(pid) != installedExecutable()) return;
    ::syscall(SYS_pidfd_send_signal, process.get(), SIGKILL, nullptr, 0);
}

bool ProcessMainApplicationControl::launch() const {
    const auto info = BundleHelper::getInfoPlist(systemPath(installed::applicationBundle));
    if (!info) return false;
    try {
        // Nobody waits for it: the object reaps it in the background when it ends.
        Subprocess::spawn(info->executablePath, {});
        return true;
    } catch (const SubprocessError&) {
        return false;
    }
}

}  // namespace qm::uiagent
