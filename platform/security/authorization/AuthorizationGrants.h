#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/proc/ProcessIdentity.h"
#include "platform/proc/ProcessInfoSource.h"

namespace qm {

// The grants that "user" rules with a timeout keep: each for the one process
// that earned it, until its time is up or that process ends, whichever comes
// first. Whoever asks later is given the grant only when he is that process,
// pid, start time and user alike; a process that took the pid over is not.
// Not locked: its owner's lock covers it.
class AuthorizationGrants {
  public:
    explicit AuthorizationGrants(std::shared_ptr<const ProcessInfoSource> processes);

    // Keeps the right for the holder until `until` (on the uptime clock, in
    // nanoseconds). A holder not known earns nothing lasting.
    void keep(const std::string& right, const ProcessIdentity& holder, std::uint64_t until);
    // How long the grant of the right kept for the asker still holds at
    // `now`; none when none is kept for that very process.
    std::optional<std::chrono::nanoseconds> remaining(const std::string& right, const ProcessIdentity& asker,
                                                      std::uint64_t now);

  private:
    struct Grant {
        ProcessIdentity holder;
        std::uint64_t until = 0;
    };
    // Forgets every grant whose time is up or whose process has ended.
    void dropEnded(std::uint64_t now);

    const std::shared_ptr<const ProcessInfoSource> processes_;
    // By right and pid: a pid names one running process at a time.
    std::map<std::pair<std::string, pid_t>, Grant> grants_;
};

}  // namespace qm
