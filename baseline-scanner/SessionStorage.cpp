/*
 * Sets the starting values of a scanner run, either read from the system or given by the caller.
 */
#include "baseline-scanner/SessionStorage.h"

#include "shared/foundation/OSHelper.h"
#include "shared/server/QMNetworkConfig.h"

namespace qm::scanner {

std::shared_ptr<SessionStorage> SessionStorage::shared() {
    // A function-local static is initialised once, even when several threads make the first call
    // together.
    static const auto instance = std::make_shared<SessionStorage>();
    return instance;
}

SessionStorage::SessionStorage()
    : SessionStorage(OSHelper::getComputerHostname(), QMNetworkConfig::Urls::DefaultApiHostname()) {}

SessionStorage::SessionStorage(std::string hostname, std::string apiServer)
    : hostname(std::move(hostname)),
      apiServer(std::move(apiServer)),
      computerRegisterInfo(ComputerRegisterInfo{}) {}

}  // namespace qm::scanner
