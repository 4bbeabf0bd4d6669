#pragma once

#include <memory>
#include <string>

#include "platform/xpc/XPCConnection.h"
#include "shared/foundation/RWLockValue.h"

namespace qm::scanner {

class BaselineReverseMessageDelegate {
  public:
    virtual ~BaselineReverseMessageDelegate() = default;
    virtual void applicationPolicyUpdated() = 0;
    virtual void maintenanceModeUpdated() = 0;
    virtual void apiServersUpdated(const std::string& apiServersJson) = 0;
};

// The object the scanner exports to the agent on its anonymous listener
// (BaselineScannerReverseMessageProtocol). Each message is handled before
// its reply goes back, and replied to also without a delegate.
class BaselineReverseMessage : public XPCExportedObject {
  public:
    void invoke(const XPCMethod& method, const XPCArguments& arguments, XPCReply reply) override;

    void setDelegate(std::weak_ptr<BaselineReverseMessageDelegate> delegate) {
        delegate_ = std::move(delegate);
    }

  private:
    RWLockValue<std::weak_ptr<BaselineReverseMessageDelegate>> delegate_;
};

}  // namespace qm::scanner
