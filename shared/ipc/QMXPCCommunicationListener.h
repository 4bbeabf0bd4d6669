#pragma once

#include <memory>
#include <mutex>

#include "platform/xpc/XPCListener.h"

namespace qm {

// The delegate of one listener: the listener's question becomes one hook,
// which refuses in this base, so a listener served by the bare base class
// lets nobody in. A subclass that accepts configures and activates the new
// connection itself before answering true.
class QMXPCCommunicationListener : public XPCListenerDelegate {
  public:
    bool listenerShouldAcceptNewConnection(const std::shared_ptr<XPCConnection>& newConnection) final {
        return shouldAccept(newConnection);
    }
    virtual bool shouldAccept(const std::shared_ptr<XPCConnection>&) { return false; }

    std::shared_ptr<XPCListener> xpcListener() const {
        std::lock_guard lock(mutex_);
        return xpcListener_;
    }
    void setXpcListener(std::shared_ptr<XPCListener> listener) {
        std::lock_guard lock(mutex_);
        xpcListener_ = std::move(listener);
    }

  private:
    mutable std::mutex mutex_;
    std::shared_ptr<XPCListener> xpcListener_;
};

}  // namespace qm
