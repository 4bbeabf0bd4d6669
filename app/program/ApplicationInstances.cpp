/*
 * Matches the path as exact text and the owner by effective uid.
 */
#include "app/program/ApplicationInstances.h"

#include <vector>

namespace qm::app {

int countApplicationInstances(const std::string& executablePath, uid_t user,
                              const ProcessInfoSource& processes) {
    int count = 0;
    for (const pid_t pid : allPids(processes)) {
        if (pid <= 0) continue;
        const auto path = processes.pidPath(pid);
        // A process that ended after the listing has no path here and is skipped, not treated as
        // an error.
        if (!path || *path != executablePath) continue;
        const auto owner = processes.effectiveUid(pid);
        if (owner && *owner == user) ++count;
    }
    return count;
}

}  // namespace qm::app
