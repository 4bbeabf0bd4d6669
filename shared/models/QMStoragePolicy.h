#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "shared/foundation/QMSearchPath.h"
#include "shared/models/QMPolicyActionId.h"
#include "shared/models/QMStoragePolicyCodes.h"

namespace qm {

struct QMApiStoragePolicy;

// One storage policy with its lists split and its paths made patterns, ready for storage control.
class QMStoragePolicy {
  public:
    using Date = std::chrono::system_clock::time_point;

    // Each path text becomes a pattern as it is, the empty text included.
    QMStoragePolicy(std::string storagePolicyId, std::vector<std::string> users,
                    const std::vector<std::string>& paths, std::vector<std::string> processes,
                    std::vector<std::string> serialNumbers, QMPolicyActionIdStr actionId,
                    std::optional<Date> expirationDate, bool logAction, std::vector<std::string> deviceTypes,
                    QMStoragePolicyType policyType, QMEncryptionStatus encryptionStatus,
                    std::string policyName, bool remotePresence);

    // Splits the wire's line texts (CR LF), expands a leading "~" of each path line to "/Users/*"
    // and reads the expiration as a server time; an unreadable date gives a policy without an end.
    explicit QMStoragePolicy(const QMApiStoragePolicy& policy);

    const std::string& storagePolicyId() const { return storagePolicyId_; }
    const std::vector<std::string>& users() const { return users_; }
    const std::vector<QMSearchPath>& paths() const { return paths_; }
    const std::vector<std::string>& processes() const { return processes_; }
    const std::vector<std::string>& serialNumbers() const { return serialNumbers_; }
    QMPolicyActionIdStr actionId() const { return actionId_; }
    const std::optional<Date>& expirationDate() const { return expirationDate_; }
    bool logAction() const { return logAction_; }
    const std::vector<std::string>& deviceTypes() const { return deviceTypes_; }
    QMStoragePolicyType policyType() const { return policyType_; }
    QMEncryptionStatus encryptionStatus() const { return encryptionStatus_; }
    const std::string& policyName() const { return policyName_; }
    bool remotePresence() const { return remotePresence_; }

  private:
    std::string storagePolicyId_;
    std::vector<std::string> users_;
    std::vector<QMSearchPath> paths_;
    std::vector<std::string> processes_;
    std::vector<std::string> serialNumbers_;
    QMPolicyActionIdStr actionId_;
    std::optional<Date> expirationDate_;
    bool logAction_;
    std::vector<std::string> deviceTypes_;
    QMStoragePolicyType policyType_;
    QMEncryptionStatus encryptionStatus_;
    std::string policyName_;
    bool remotePresence_;
};

}  // namespace qm
