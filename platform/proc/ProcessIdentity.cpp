#include "platform/proc/ProcessIdentity.h"

#include "platform/proc/ProcessInfoSource.h"

namespace qm {

bool ProcessIdentity::stillRuns(const ProcessInfoSource& processes) const {
    if (!known()) return false;
    const auto now = processes.identity(pid);
    return now && sameProcess(*now);
}

}  // namespace qm
