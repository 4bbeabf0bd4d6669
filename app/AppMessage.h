#pragma once

#include <memory>

#include "app/AppMessageDelegate.h"
#include "platform/xpc/XPCConnection.h"
#include "shared/foundation/RWLockValue.h"

namespace qm::app {

// The object the application exports to the agent (AppReverseMessageProtocol)
// on its private listener. Each call reaches the delegate synchronously, on
// the connection's queue, and is then answered, with or without a delegate;
// an audit batch that does not decode is answered too, with its line.
class AppMessage : public XPCExportedObject {
  public:
    void setDelegate(std::weak_ptr<AppMessageDelegate> delegate) { delegate_ = std::move(delegate); }
    void invoke(const XPCMethod& method, const XPCArguments& arguments, XPCReply reply) override;

  private:
    RWLockValue<std::weak_ptr<AppMessageDelegate>> delegate_;
};

}  // namespace qm::app
