/*
 * Hands submitted requests to a backend and keeps the process-wide manager in one slot, which
 * sharedManager reads and the scoped class overrides.
 */
#include "platform/system-extensions/OSSystemExtensionManager.h"

#include <utility>

#include "platform/system-extensions/SystemExtensionRecordBackend.h"

namespace qm {

namespace {

std::shared_ptr<OSSystemExtensionManager> makeSharedManager() {
    return std::make_shared<OSSystemExtensionManager>(std::make_shared<sysext::RecordBackend>());
}

// constinit rules out dynamic initialisation, so static initialisers in other files can use the
// slot whatever their order.
constinit ProcessWide<OSSystemExtensionManager> sharedManagerSlot(makeSharedManager);

}  // namespace

OSSystemExtensionManager::OSSystemExtensionManager(std::shared_ptr<sysext::Backend> backend)
    : backend_(std::move(backend)) {}

std::shared_ptr<OSSystemExtensionManager> OSSystemExtensionManager::sharedManager() {
    return sharedManagerSlot.get();
}

void OSSystemExtensionManager::submitRequest(std::shared_ptr<OSSystemExtensionRequest> request) {
    // The manager keeps no reference; the request's lifetime is up to the backend and the caller.
    backend_->submit(std::move(request));
}

ScopedSystemExtensionManager::ScopedSystemExtensionManager(std::shared_ptr<OSSystemExtensionManager> manager)
    : ProcessWide<OSSystemExtensionManager>::Scoped(sharedManagerSlot, std::move(manager)) {}

}  // namespace qm
