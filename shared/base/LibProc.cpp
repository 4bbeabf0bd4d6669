/*
 * Answers questions about running processes from the process-wide source of pids, paths and names
 * and the provider of responsible pids. The listing queries share one filter that asks about one
 * pid at a time, so a process that exits in between drops out of the result. The two walks climb
 * from a pid through its responsible processes: one collects the whole chain, the other hands each
 * process to a visitor and has a fixed limit. Results are not kept between calls.
 */
#include "shared/base/LibProc.h"

#include <algorithm>
#include <array>
#include <functional>
#include <unordered_set>

#include "platform/proc/ProcessInfoSource.h"
#include "platform/proc/ResponsibleProcessProvider.h"

namespace qm {

namespace {

std::vector<pid_t> pidsWhere(
    const std::function<std::optional<std::string>(const ProcessInfoSource&, pid_t)>& query,
    const std::function<bool(const std::string&)>& matches) {
    // One source serves the whole pass, so the listing and the queries on its pids cannot come
    // from different sources if another is installed meanwhile.
    const auto source = currentProcessInfoSource();
    std::vector<pid_t> result;
    for (pid_t pid : allPids(*source)) {
        const auto value = query(*source, pid);
        if (value && matches(*value)) result.push_back(pid);
    }
    return result;
}

std::optional<std::string> pathOf(const ProcessInfoSource& source, pid_t pid) {
    return source.pidPath(pid);
}

}  // namespace

std::vector<pid_t> LibProc::getPidsByExecutablePath(const std::string& executablePath) {
    return pidsWhere(pathOf, [&](const std::string& path) { return path == executablePath; });
}

std::vector<pid_t> LibProc::getPidsByProcessName(const std::string& processName) {
    return pidsWhere([](const ProcessInfoSource& source, pid_t pid) { return source.name(pid); },
                     [&](const std::string& name) { return name == processName; });
}

std::vector<pid_t> LibProc::getPids(const std::string& pathPrefix, const std::string& pathSuffix) {
    // An empty text is a prefix and a suffix of any path, so without this line two empty texts
    // would match every process that has a path.
    if (pathPrefix.empty() && pathSuffix.empty()) return {};
    return pidsWhere(pathOf, [&](const std::string& path) {
        // The two parts may overlap: "/a/b" matches the prefix "/a/b" together with the suffix
        // "/b".
        return path.starts_with(pathPrefix) && path.ends_with(pathSuffix);
    });
}

std::vector<pid_t> LibProc::getAllPids() {
    return allPids(*currentProcessInfoSource());
}

std::vector<std::pair<std::string, pid_t>> LibProc::getResponsibleProcesses(pid_t pid) {
    const auto source = currentProcessInfoSource();
    const auto provider = currentResponsibleProcessProvider();
    std::vector<std::pair<std::string, pid_t>> chain;
    pid_t responsible = provider->responsiblePid(pid);
    if (responsible == pid || responsible == -1 || responsible == 1) return chain;
    // Starting with pid itself in the set ends a cycle such as 10, 20, 10 after 20.
    std::unordered_set<pid_t> visited{pid};
    for (;;) {
        if (!visited.insert(responsible).second) return chain;
        auto path = source->pidPath(responsible);
        // A missing path ends the chain instead of leaving a gap; what was collected so far is
        // still returned.
        if (!path) return chain;
        chain.emplace_back(std::move(*path), responsible);
        const pid_t next = provider->responsiblePid(responsible);
        if (next == responsible || next == 1 || next == -1) return chain;
        responsible = next;
    }
}

void LibProc::walkResponsibleProcesses(pid_t pid,
                                       const std::function<bool(const std::string&, pid_t)>& visit) {
    const auto source = currentProcessInfoSource();
    const auto provider = currentResponsibleProcessProvider();
    // The walk is short: a plain array keeps it off the heap.
    std::array<pid_t, maxResponsibleProcessEvaluations + 1> visited{pid};
    std::size_t visitedCount = 1;
    for (pid_t current = pid;;) {
        const pid_t responsible = provider->responsiblePid(current);
        if (responsible == current || responsible == 1 || responsible == -1) return;
        // Only the filled part is searched, since the unused slots hold 0 and would pass for a
        // visited pid 0.
        if (std::find(visited.begin(), visited.begin() + visitedCount, responsible) !=
            visited.begin() + visitedCount)
            return;
        const auto path = source->pidPath(responsible);
        // The platform reads the path into a buffer of bufferSize bytes, its
        // terminator included; whatever does not fit is no path.
        if (!path || path->size() >= ProcessInfoSource::bufferSize) return;
        if (visit(*path, responsible)) return;
        visited[visitedCount++] = responsible;
        // The count starts at 1 for pid itself, so it reaches 17 after the sixteenth visit.
        if (visitedCount == visited.size()) return;  // the last evaluation allowed
        current = responsible;
    }
}

std::optional<int64_t> LibProc::getExecutableSize(pid_t pid) {
    const auto source = currentProcessInfoSource();
    const auto path = source->pidPath(pid);
    if (!path) return std::nullopt;
    const auto region = source->executableRegion(pid);
    // Path and region come from separate calls; a size is given only when both name the same file.
    if (!region || region->path != *path) return std::nullopt;
    return region->size;
}

}  // namespace qm
