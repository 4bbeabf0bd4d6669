#pragma once

// A process table a test writes: each pid's identity now. A pid without an
// entry names no process; every other question is answered with nothing.

#include <sys/types.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/proc/ProcessInfoSource.h"

namespace qm::test {

class ProcessIdentityTable final : public ProcessInfoSource {
  public:
    // Runs the process, in place of whatever had its pid.
    void run(const ProcessIdentity& process) {
        std::lock_guard lock(mutex_);
        running_[process.pid] = process;
    }
    void end(pid_t pid) {
        std::lock_guard lock(mutex_);
        running_.erase(pid);
    }

    std::optional<ProcessIdentity> identity(pid_t pid) const override {
        std::lock_guard lock(mutex_);
        const auto found = running_.find(pid);
        if (found == running_.end()) return std::nullopt;
        return found->second;
    }
    int listAllPids(pid_t*, int) const override { return -1; }
    std::optional<std::string> pidPath(pid_t) const override { return std::nullopt; }
    std::optional<std::string> name(pid_t) const override { return std::nullopt; }
    std::optional<uid_t> effectiveUid(pid_t) const override { return std::nullopt; }
    std::optional<ExecutableRegion> executableRegion(pid_t) const override { return std::nullopt; }

  private:
    mutable std::mutex mutex_;
    std::map<pid_t, ProcessIdentity> running_;
};

}  // namespace qm::test
