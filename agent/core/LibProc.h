#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qm {

// Process listings and queries over the process-wide ProcessInfoSource and
// ResponsibleProcessProvider. Pids keep the system's order; a process whose
// answer does not come is skipped.
class LibProc {
  public:
    LibProc() = delete;

    static std::vector<pid_t> getPidsByExecutablePath(const std::string& executablePath);
    static std::vector<pid_t> getPidsByProcessName(const std::string& processName);
    // With both texts empty nothing matches; an empty one is not checked.
    static std::vector<pid_t> getPids(const std::string& pathPrefix, const std::string& pathSuffix);
    // Empty when the system refuses to list processes.
    static std::vector<pid_t> getAllPids();
    // (executable path, pid), nearest responsible process first; neither the
    // process itself nor pid 1 is included, and the walk ends at a process
    // it has already passed.
    static std::vector<std::pair<std::string, pid_t>> getResponsibleProcesses(pid_t pid);
    static std::optional<int64_t> getExecutableSize(pid_t pid);
};

}  // namespace qm
