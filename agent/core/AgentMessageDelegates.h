#pragma once

#include "platform/xpc/XPCPeer.h"
#include "platform/xpc/XPCValue.h"

namespace qm {

// What the message objects hand to the message service: the endpoints of the
// peers' private listeners, and the main application's request-access window.

class AppMessageDelegate {
  public:
    virtual ~AppMessageDelegate() = default;
    // The peer as the kernel recorded the process that sent the endpoint.
    virtual void connectApp(XPCListenerEndpoint endpoint, const XPCPeerCredentials& peer) = 0;
    virtual void forwardRequestAccessWindow(XPCData blockedData) = 0;
};

class UIAgentMessageDelegate {
  public:
    virtual ~UIAgentMessageDelegate() = default;
    // The peer as the kernel recorded the process that sent the endpoint.
    virtual void connectUIAgent(XPCListenerEndpoint endpoint, const XPCPeerCredentials& peer) = 0;
};

class BaselineScannerMessageDelegate {
  public:
    virtual ~BaselineScannerMessageDelegate() = default;
    virtual void connectBaselineScanner(XPCListenerEndpoint endpoint) = 0;
};

class HealthServiceMessageDelegate {
  public:
    virtual ~HealthServiceMessageDelegate() = default;
    virtual void connectHealthService(XPCListenerEndpoint endpoint) = 0;
};

}  // namespace qm
