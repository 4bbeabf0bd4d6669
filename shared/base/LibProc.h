#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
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

    // The most processes one walk evaluates.
    static constexpr int maxResponsibleProcessEvaluations = 16;

    // Walks up from `pid` through its responsible processes, nearest first,
    // and gives the first answer `evaluate(path, pid)` has (an optional);
    // `pid` itself is never evaluated. The walk gives nothing at a process
    // responsible for itself, at pid 1 or -1, at a process whose path does
    // not fit the platform's path buffer (one that has exited among them),
    // at a process it has passed already, and after
    // maxResponsibleProcessEvaluations evaluations: a responsibility cycle
    // must not keep an authorization thread.
    template <class Evaluate>
    static std::invoke_result_t<Evaluate&, const std::string&, pid_t> firstResponsibleProcessResult(
        pid_t pid, Evaluate&& evaluate) {
        std::invoke_result_t<Evaluate&, const std::string&, pid_t> result;
        walkResponsibleProcesses(pid, [&](const std::string& path, pid_t responsible) {
            result = evaluate(path, responsible);
            return result.has_value();
        });
        return result;
    }

  private:
    // Calls `visit` for each process of the walk until it answers true.
    static void walkResponsibleProcesses(pid_t pid,
                                         const std::function<bool(const std::string&, pid_t)>& visit);
};

}  // namespace qm
