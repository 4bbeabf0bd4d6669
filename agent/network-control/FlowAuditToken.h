#pragma once

#include <optional>

#include "platform/endpoint-security/QMEndpointSecurity.h"
#include "platform/network-extension/NEFilterFlow.h"

namespace qm {

// The audit token of the process that opened the flow; none when the system
// handed no token or one that is not exactly 32 bytes long.
std::optional<audit_token_t> auditToken(const NEFilterFlow& flow);

}  // namespace qm
