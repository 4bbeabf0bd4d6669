#pragma once

#include "platform/xpc/XPCInterface.h"

namespace qm {

// The wire contract of every program with messages: the protocols the agent
// exports, and the reverse protocols the peers export to the agent's links
// back. Selectors, argument types and reply shapes are fixed here once.
struct AgentMessageProtocols {
    // Exported by the agent.
    static const XPCInterface& appV2();            // ESAppMessageProtocolV2
    static const XPCInterface& uiAgentV2();        // ESUIAgentMessageProtocolV2
    static const XPCInterface& authPlugin();       // ESAuthPluginMessageProtocol
    static const XPCInterface& authModule();       // ESAuthModuleMessageProtocol
    static const XPCInterface& healthService();    // ESHealthServiceMessageProtocol
    static const XPCInterface& baselineScanner();  // ESBaselineScannerMessageProtocol

    // Exported by the peers.
    static const XPCInterface& appReverse();              // AppReverseMessageProtocol
    static const XPCInterface& uiAgentReverse();          // UIAgentReverseMessageProtocol
    static const XPCInterface& baselineScannerReverse();  // BaselineScannerReverseMessageProtocol
    static const XPCInterface& healthServiceReverse();    // HealthServiceReverseMessageProtocol
};

}  // namespace qm
