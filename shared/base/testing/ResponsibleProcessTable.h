#pragma once

// A process table a test writes: for each pid its responsible process and its
// executable path. Installed as both the process-information source and the
// responsibility provider; a pid without an entry is responsible for itself
// and has no path, as a process that has exited.

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/proc/ProcessInfoSource.h"
#include "platform/proc/ResponsibleProcessProvider.h"

namespace qm::test {

class ResponsibleProcessTable final : public ProcessInfoSource, public ResponsibleProcessProvider {
  public:
    struct Process {
        pid_t responsible;
        std::optional<std::string> path;
    };

    explicit ResponsibleProcessTable(std::map<pid_t, Process> processes = {})
        : processes_(std::move(processes)) {}

    pid_t responsiblePid(pid_t pid) const override {
        const auto found = processes_.find(pid);
        return found == processes_.end() ? pid : found->second.responsible;
    }
    // The path as the table holds it, however long: the caller bounds it.
    std::optional<std::string> pidPath(pid_t pid) const override {
        const auto found = processes_.find(pid);
        return found == processes_.end() ? std::nullopt : found->second.path;
    }
    int listAllPids(pid_t* buffer, int capacity) const override {
        int filled = 0;
        for (const auto& entry : processes_) {
            if (buffer && filled >= capacity) break;
            if (buffer) buffer[filled] = entry.first;
            ++filled;
        }
        return filled;
    }
    std::optional<std::string> name(pid_t) const override { return std::nullopt; }
    std::optional<uid_t> effectiveUid(pid_t) const override { return std::nullopt; }
    std::optional<ExecutableRegion> executableRegion(pid_t) const override { return std::nullopt; }

  private:
    const std::map<pid_t, Process> processes_;
};

// Installs the table as both process-wide services for its lifetime.
struct ScopedResponsibleProcessTable {
    explicit ScopedResponsibleProcessTable(std::map<pid_t, ResponsibleProcessTable::Process> processes)
        : table(std::make_shared<ResponsibleProcessTable>(std::move(processes))) {}

    std::shared_ptr<ResponsibleProcessTable> table;
    ScopedProcessInfoSource source{table};
    ScopedResponsibleProcessProvider provider{table};
};

}  // namespace qm::test
