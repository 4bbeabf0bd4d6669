/*
 * Copies the audit token a filter flow carries into a plain struct, refusing a missing one or one
 * of another size.
 */
#include "agent/network-control/FlowAuditToken.h"

#include <cstring>

namespace qm {

static_assert(sizeof(audit_token_t) == 32);

std::optional<audit_token_t> auditToken(const NEFilterFlow& flow) {
    const auto& bytes = flow.sourceAppAuditToken();
    if (!bytes || bytes->size() != sizeof(audit_token_t)) return std::nullopt;
    audit_token_t token;
    // Copied bytewise, since the buffer promises no alignment for the struct.
    std::memcpy(&token, bytes->data(), sizeof token);
    return token;
}

}  // namespace qm
