#include "app/program/ApplicationInstances.h"

#include <vector>

namespace qm::app {

int countApplicationInstances(const std::string& executablePath, uid_t user,
                              const ProcessInfoSource& processes) {
    const int expected = processes.listAllPids(nullptr, 0);
    if (expected <= 0) return 0;
    // Room for processes started between the two calls.
    std::vector<pid_t> pids(static_cast<std::size_t>(expected) + 64);
    const int listed = processes.listAllPids(pids.data(), static_cast<int>(pids.size()));
    int count = 0;
    for (int at = 0; at < listed; ++at) {
        const pid_t pid = pids[static_cast<std::size_t>(at)];
        if (pid <= 0) continue;
        const auto path = processes.pidPath(pid);
        if (!path || *path != executablePath) continue;
        const auto owner = processes.effectiveUid(pid);
        if (owner && *owner == user) ++count;
    }
    return count;
}

}  // namespace qm::app
