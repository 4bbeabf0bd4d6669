#pragma once

#include <sys/types.h>

#include <cstdint>

namespace qm {

class ProcessInfoSource;

// A process as the process table showed it: its pid, which the system hands
// to another process once this one ends, with the moment it started and its
// effective user. What a process earned belongs to these three together; a
// pid alone may name somebody else by the time it is looked at again.
struct ProcessIdentity {
    pid_t pid = -1;
    uid_t uid = static_cast<uid_t>(-1);
    // Clock ticks after boot, as the process table counts them; 0 when not
    // known (only the kernel's very first processes start at 0).
    std::uint64_t startTime = 0;

    bool operator==(const ProcessIdentity&) const = default;

    // All three were read.
    bool known() const { return pid > 0 && uid != static_cast<uid_t>(-1) && startTime != 0; }
    // Both name one process: known, and alike in all three. An identity not
    // known is the same as none, not even as another one not known.
    bool sameProcess(const ProcessIdentity& other) const { return known() && *this == other; }
    // The process still runs: its pid names, now, a process of this start
    // time and user.
    bool stillRuns(const ProcessInfoSource& processes) const;
};

}  // namespace qm
