#include "shared/models/QMApiStoragePolicy.h"

namespace qm {

QMApiStoragePolicy QMApiStoragePolicy::fromJSON(const QMJSONObject& json) {
    QMApiStoragePolicy policy;
    policy.storagePolicyId = json.required<std::string>("StoragePolicyId");
    policy.users = json.required<std::string>("Users");
    policy.paths = json.required<std::string>("Paths");
    policy.processes = json.required<std::string>("Processes");
    policy.serialNumber = json.required<std::string>("SerialNumber");
    policy.actionId = json.required<QMPolicyActionIdStr>("ActionId");
    policy.expirationDate = json.optional<std::string>("ExpirationDate");
    policy.logAction = json.required<bool>("LogAction");
    policy.deviceType = json.required<std::string>("DeviceType");
    policy.policyType = json.required<QMStoragePolicyType>("PolicyType");
    policy.encryptionStatus = json.required<QMEncryptionStatus>("EncryptionOption");
    policy.policyName = json.required<std::string>("PolicyName");
    policy.remotePresence = json.required<bool>("RemotePresence");
    return policy;
}

}  // namespace qm
