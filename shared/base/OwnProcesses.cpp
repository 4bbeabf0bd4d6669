#include "shared/base/OwnProcesses.h"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "platform/proc/ProcessInfoSource.h"

namespace qm {

namespace {

bool runsOwnUsersFile(const ProcessInfoSource& source, pid_t pid, const struct stat& installed) {
    if (source.effectiveUid(pid) != std::optional<uid_t>(::geteuid())) return false;
    struct stat running {};
    // The file the process executes, even once its path is gone or taken by
    // another file.
    return ::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &running) == 0 &&
           running.st_dev == installed.st_dev && running.st_ino == installed.st_ino;
}

// The file at the path itself: a link in its place is nobody's installed program.
bool installedFile(const std::string& executablePath, struct stat& installed) {
    return ::lstat(executablePath.c_str(), &installed) == 0 && S_ISREG(installed.st_mode);
}

}  // namespace

bool isOwnProcessRunning(pid_t pid, const std::string& executablePath) {
    struct stat installed {};
    return installedFile(executablePath, installed) &&
           runsOwnUsersFile(*currentProcessInfoSource(), pid, installed);
}

std::vector<pid_t> ownProcessesRunning(const std::string& executablePath) {
    struct stat installed {};
    if (!installedFile(executablePath, installed)) return {};
    const auto source = currentProcessInfoSource();
    std::vector<pid_t> found;
    for (const pid_t pid : allPids(*source))
        if (runsOwnUsersFile(*source, pid, installed)) found.push_back(pid);
    return found;
}

}  // namespace qm
