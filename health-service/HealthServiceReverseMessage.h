#pragma once

#include <cstdint>
#include <memory>

#include "platform/xpc/XPCConnection.h"
#include "shared/foundation/RWLockValue.h"

namespace qm::healthservice {

class HealthServiceReverseMessageDelegate {
  public:
    virtual ~HealthServiceReverseMessageDelegate() = default;
    // Whether the agent process `agentPid` may start.
    virtual bool handshake(std::int32_t agentPid) = 0;
};

// The object the health service exports to the agent on its anonymous
// listener (HealthServiceReverseMessageProtocol).
class HealthServiceReverseMessage : public XPCExportedObject {
  public:
    // Answers every handshake exactly once, before it returns: with the
    // delegate's verdict, or true when the delegate is gone, so the agent is
    // never held back by a guard that no longer exists.
    void invoke(const XPCMethod& method, const XPCArguments& arguments, XPCReply reply) override;

    void setDelegate(std::weak_ptr<HealthServiceReverseMessageDelegate> delegate) {
        delegate_ = std::move(delegate);
    }

  private:
    RWLockValue<std::weak_ptr<HealthServiceReverseMessageDelegate>> delegate_;
};

}  // namespace qm::healthservice
