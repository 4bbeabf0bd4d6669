#pragma once

#include <memory>

#include "platform/root/ProcessWide.h"
#include "platform/system-extensions/OSSystemExtensionRequest.h"

namespace qm {

namespace sysext {

// Where submitted requests go: the driver in tests, the record of the active
// extensions in the programs.
class Backend {
  public:
    virtual ~Backend() = default;
    virtual void submit(std::shared_ptr<OSSystemExtensionRequest> request) = 0;
};

}  // namespace sysext

class OSSystemExtensionManager {
  public:
    explicit OSSystemExtensionManager(std::shared_ptr<sysext::Backend> backend);

    // The process-wide manager: over the record backend of the main bundle
    // unless a test installed another.
    static std::shared_ptr<OSSystemExtensionManager> sharedManager();

    void submitRequest(std::shared_ptr<OSSystemExtensionRequest> request);

  private:
    const std::shared_ptr<sysext::Backend> backend_;
};

class ScopedSystemExtensionManager : public ProcessWide<OSSystemExtensionManager>::Scoped {
  public:
    explicit ScopedSystemExtensionManager(std::shared_ptr<OSSystemExtensionManager> manager);
};

}  // namespace qm
