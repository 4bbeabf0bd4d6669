#include "shared/models/QMPermissionRequest.h"

#include "shared/foundation/QMJSONEncoding.h"

namespace qm {

QMPermissionAction::QMPermissionAction(std::string fullPath, std::string policyId, std::string username,
                                       int64_t actionId, QMHashBox hash, std::string processName,
                                       std::vector<QMCertificateData> certs, std::string applicationId,
                                       std::string dateTime, bool logAction, std::string serialNumber,
                                       std::string deviceType, std::string actionType,
                                       std::string applicationName, SHA256Hash sha256, int64_t osType)
    : fullPath(std::move(fullPath)),
      policyId(std::move(policyId)),
      username(std::move(username)),
      actionId(actionId),
      hash(std::move(hash)),
      processName(std::move(processName)),
      certs(std::move(certs)),
      applicationId(std::move(applicationId)),
      dateTime(std::move(dateTime)),
      logAction(logAction),
      serialNumber(std::move(serialNumber)),
      deviceType(std::move(deviceType)),
      actionType(std::move(actionType)),
      applicationName(std::move(applicationName)),
      sha256(std::move(sha256)),
      osType(osType) {}

nlohmann::ordered_json QMPermissionAction::toJSON() const {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["fullpath"] = fullPath;
    object["policyid"] = policyId;
    object["username"] = username;
    object["actionid"] = actionId;
    object["hash"] = hash.container();
    object["processName"] = processName;
    object["certs"] = encodeJSON<nlohmann::ordered_json>(certs);
    object["applicationId"] = applicationId;
    object["datetime"] = dateTime;
    object["logAction"] = logAction;
    object["serialNumber"] = serialNumber;
    object["deviceType"] = deviceType;
    object["actionType"] = actionType;
    object["applicationName"] = applicationName;
    object["sha256"] = sha256.container();
    object["osType"] = osType;
    return object;
}

QMPermissionAction QMPermissionAction::fromJSON(const QMJSONObject& json) {
    auto fullPath = json.required<std::string>("fullpath");
    auto policyId = json.required<std::string>("policyid");
    auto username = json.required<std::string>("username");
    const auto actionId = json.required<int64_t>("actionid");
    auto hash = json.required<QMHashBox>("hash");
    auto processName = json.required<std::string>("processName");
    auto certs = json.required<std::vector<QMCertificateData>>("certs");
    auto applicationId = json.required<std::string>("applicationId");
    auto dateTime = json.required<std::string>("datetime");
    const auto logAction = json.required<bool>("logAction");
    auto serialNumber = json.required<std::string>("serialNumber");
    auto deviceType = json.required<std::string>("deviceType");
    auto actionType = json.required<std::string>("actionType");
    auto applicationName = json.required<std::string>("applicationName");
    auto sha256 = json.required<SHA256Hash>("sha256");
    const auto osType = json.required<int64_t>("osType");
    return QMPermissionAction(std::move(fullPath), std::move(policyId), std::move(username), actionId,
                              std::move(hash), std::move(processName), std::move(certs),
                              std::move(applicationId), std::move(dateTime), logAction,
                              std::move(serialNumber), std::move(deviceType), std::move(actionType),
                              std::move(applicationName), std::move(sha256), osType);
}

nlohmann::ordered_json QMPermissionRequest::toJSON() const {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["sendNotification"] = sendNotification;
    object["requestorReason"] = requestorReason;
    object["requestorEmailAddress"] = requestorEmailAddress;
    object["isSelfApproval"] = isSelfApproval;
    object["action"] = action.toJSON();
    return object;
}

QMPermissionRequest QMPermissionRequest::fromJSON(const QMJSONObject& json) {
    const auto sendNotification = json.required<bool>("sendNotification");
    auto requestorReason = json.required<std::string>("requestorReason");
    auto requestorEmailAddress = json.required<std::string>("requestorEmailAddress");
    const auto isSelfApproval = json.required<bool>("isSelfApproval");
    auto action = json.required<QMPermissionAction>("action");
    return QMPermissionRequest(sendNotification, std::move(requestorReason), std::move(requestorEmailAddress),
                               isSelfApproval, std::move(action));
}

}  // namespace qm
