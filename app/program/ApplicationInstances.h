#pragma once

#include <sys/types.h>

#include <string>

#include "platform/proc/ProcessInfoSource.h"

namespace qm::app {

// How many processes of this user run the application's executable (the
// caller included): another user's instance in another session is not one
// of this user's.
int countApplicationInstances(const std::string& executablePath, uid_t user,
                              const ProcessInfoSource& processes);

}  // namespace qm::app
