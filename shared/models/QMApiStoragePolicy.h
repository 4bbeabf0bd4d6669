#pragma once

#include <optional>
#include <string>

#include "shared/foundation/QMJSONDecoding.h"
#include "shared/models/QMPolicyActionId.h"
#include "shared/models/QMStoragePolicyCodes.h"

namespace qm {

// One storage policy exactly as the server sends it (PascalCase keys). The list fields are single
// texts with one entry per line; the conversion into QMStoragePolicy splits them.
struct QMApiStoragePolicy {
    std::string storagePolicyId;
    std::string users;
    std::string paths;
    std::string processes;
    std::string serialNumber;
    QMPolicyActionIdStr actionId = QMPolicyActionIdStr::none;
    std::optional<std::string> expirationDate;
    bool logAction = false;
    std::string deviceType;
    QMStoragePolicyType policyType = QMStoragePolicyType::unknown;
    QMEncryptionStatus encryptionStatus = QMEncryptionStatus::unknown;  // key "EncryptionOption"
    std::string policyName;
    bool remotePresence = false;

    static QMApiStoragePolicy fromJSON(const QMJSONObject& json);
};

}  // namespace qm
