#pragma once

#include <cstdint>
#include <string>

#include "shared/models/QMPermissionRequest.h"

namespace qm {
class NotificationFileInfo;
}  // namespace qm

namespace qm::uiagent {

// The approval request the server receives for a blocked item, from the
// request-access window and from self-approval alike. The item's policy
// name, product hash and its three flags stay behind; the hash sent is
// always the item's MD5 hash.
QMPermissionRequest toPermissionRequest(const NotificationFileInfo& fileInfo, bool sendNotification,
                                        std::string requestorReason, std::string requestorEmailAddress,
                                        bool isSelfApproval, int64_t osType);

}  // namespace qm::uiagent
