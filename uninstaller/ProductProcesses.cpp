#include "uninstaller/ProductProcesses.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <string_view>

#include "platform/proc/ProcessInfoSource.h"
#include "platform/root/SystemPath.h"
#include "shared/base/InstalledPaths.h"
#include "shared/base/LibProc.h"
#include "shared/base/OwnProcesses.h"

namespace qm::uninstaller {

namespace {

bool sendThrough(int process, int signalNumber) {
    return ::syscall(SYS_pidfd_send_signal, process, signalNumber, nullptr, 0) == 0;
}

// The executable file the process runs, even once its path is gone.
bool executableOf(pid_t pid, struct stat& status) {
    return ::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &status) == 0;
}

}  // namespace

ProductProcesses ProductProcesses::matching(
    const std::function<bool(const std::string& path)>& runs,
    const std::function<bool(pid_t, const std::string& path)>& accept) {
    const auto source = currentProcessInfoSource();
    ProductProcesses found;
    for (const pid_t pid : LibProc::getAllPids()) {
        if (pid == ::getpid()) continue;
        const auto path = source->pidPath(pid);
        if (!path || !runs(*path) || (accept && !accept(pid, *path))) continue;
        UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        if (!process) continue;
        // The number may have passed to another process before the
        // descriptor was taken: look again now that it is held, and keep it
        // only while the process it names still lives, so that the number
        // cannot have moved on since the second look.
        const auto again = source->pidPath(pid);
        struct stat executable {};
        if (!again || !runs(*again) || !executableOf(pid, executable) || !sendThrough(process.get(), 0))
            continue;
        found.processes_.push_back({std::move(process), pid, executable.st_dev, executable.st_ino});
    }
    return found;
}

ProductProcesses ProductProcesses::runningExecutable(const std::string& executablePath) {
    const std::string wanted = systemPath(executablePath);
    return matching([&](const std::string& path) { return path == wanted; });
}

ProductProcesses ProductProcesses::agent() {
    // The system may put the extension's bundle in a folder of its own below
    // the system extensions folder; the part from the bundle on begins with
    // "/", so what the path holds between is whole folders.
    const std::string folder = systemPath(installed::systemExtensionsFolder);
    const std::string_view inBundle =
        installed::agentExecutable.substr(installed::systemExtensionsFolder.size());
    // Root's (this program's user's) process of the file installed there
    // alone: the executable is there for every user to run, and a user's
    // process of it would hold the uninstall for as long as it lives.
    return matching(
        [&](const std::string& path) {
            return path.size() >= folder.size() + inBundle.size() && path.starts_with(folder) &&
                   path[folder.size()] == '/' && path.ends_with(inBundle);
        },
        [](pid_t pid, const std::string& path) { return isOwnProcessRunning(pid, path); });
}

void ProductProcesses::signal(int signalNumber) const {
    // A process may have run another program since it was found: it is
    // then somebody else's, whatever it ran before. Looked at before the
    // signal, through the number that the descriptor keeps from passing on
    // while the process lives.
    for (const auto& held : processes_) {
        struct stat executable {};
        if (!executableOf(held.pid, executable) || executable.st_dev != held.device ||
            executable.st_ino != held.inode)
            continue;
        sendThrough(held.process.get(), signalNumber);
    }
}

}  // namespace qm::uninstaller
