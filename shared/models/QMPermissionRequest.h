#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "shared/foundation/QMJSONDecoding.h"
#include "shared/models/QMCertificateData.h"
#include "shared/models/QMHash.h"
#include "shared/models/QMHashBox.h"

namespace qm {

template <class Record>
struct QMRecordFields;

// The blocked action an approval request describes. Four keys are all lower case where the field
// is not: "fullpath", "policyid", "actionid", "datetime".
struct QMPermissionAction {
    std::string fullPath;
    std::string policyId;
    std::string username;
    int64_t actionId = 0;
    QMHashBox hash;
    std::string processName;
    std::vector<QMCertificateData> certs;
    std::string applicationId;
    std::string dateTime;
    bool logAction = false;
    std::string serialNumber;
    std::string deviceType;
    std::string actionType;
    std::string applicationName;
    SHA256Hash sha256;
    int64_t osType = 2;

    QMPermissionAction(std::string fullPath, std::string policyId, std::string username, int64_t actionId,
                       QMHashBox hash, std::string processName, std::vector<QMCertificateData> certs,
                       std::string applicationId, std::string dateTime, bool logAction,
                       std::string serialNumber, std::string deviceType, std::string actionType,
                       std::string applicationName, SHA256Hash sha256, int64_t osType = 2);

    // Every key, in field order, also when empty.
    nlohmann::ordered_json toJSON() const;
    // Every key is required; "osType" has no default here.
    static QMPermissionAction fromJSON(const QMJSONObject& json);

  private:
    friend struct QMRecordFields<QMPermissionAction>;
    friend struct QMPermissionRequest;
    // The blank that decoding fills in; a hash box always holds a hash of some kind.
    QMPermissionAction() : hash(SHA256Hash()) {}
};

// An approval request: a request for access, or a self-approval.
struct QMPermissionRequest {
    bool sendNotification = false;
    std::string requestorReason;
    std::string requestorEmailAddress;
    bool isSelfApproval = false;
    QMPermissionAction action;

    QMPermissionRequest(bool sendNotification, std::string requestorReason, std::string requestorEmailAddress,
                        bool isSelfApproval, QMPermissionAction action)
        : sendNotification(sendNotification),
          requestorReason(std::move(requestorReason)),
          requestorEmailAddress(std::move(requestorEmailAddress)),
          isSelfApproval(isSelfApproval),
          action(std::move(action)) {}

    nlohmann::ordered_json toJSON() const;
    static QMPermissionRequest fromJSON(const QMJSONObject& json);

  private:
    friend struct QMRecordFields<QMPermissionRequest>;
    QMPermissionRequest() = default;
};

}  // namespace qm
