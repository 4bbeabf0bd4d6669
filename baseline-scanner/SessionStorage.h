#pragma once

#include <memory>
#include <string>

#include "shared/base/ComputerRegisterInfo.h"
#include "shared/foundation/RWLockValue.h"

namespace qm::scanner {

// The values of one scanner run that the reporter reads and the link and the
// reporter's failures change; each behind its own lock, so a reader sees an
// old or a new value whole.
class SessionStorage {
  public:
    // The process's one instance, made on first use.
    static std::shared_ptr<SessionStorage> shared();

    // The host name read now; the default API server; no registration.
    SessionStorage();
    SessionStorage(std::string hostname, std::string apiServer);

    const std::string hostname;
    RWLockValue<std::string> apiServer;
    RWLockValue<ComputerRegisterInfo> computerRegisterInfo;
};

}  // namespace qm::scanner
