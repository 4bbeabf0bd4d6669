/*
 * Turns permission requests and the actions they describe into JSON and back. One field list per
 * type pairs keys with members and serves both directions: toJSON writes the fields in list order,
 * and fromJSON fills a blank object from the same list. A request carries its action as a nested
 * object.
 */
#include "shared/models/QMPermissionRequest.h"

#include <nlohmann/json.hpp>

#include "shared/models/QMRecord.h"

namespace qm {

// The parameters bear the names of the fields. In an initialiser the name outside the brackets is
// the field and the one inside is the parameter, so the moves empty the arguments.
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

template <>
struct QMRecordFields<QMPermissionAction> {
    using A = QMPermissionAction;
    // Used for encoding only, to write the digest as its text. The lambda returns a copy, so the
    // result does not refer back to the hash.
    static constexpr auto asText = [](const SHA256Hash& hash) { return hash.container(); };
    static constexpr auto list = std::tuple{
        field("fullpath", &A::fullPath),
        field("policyid", &A::policyId),
        field("username", &A::username),
        field("actionid", &A::actionId),
        field("hash", &A::hash),
        field("processName", &A::processName),
        field("certs", &A::certs),
        field("applicationId", &A::applicationId),
        field("datetime", &A::dateTime),
        field("logAction", &A::logAction),
        field("serialNumber", &A::serialNumber),
        field("deviceType", &A::deviceType),
        field("actionType", &A::actionType),
        field("applicationName", &A::applicationName),
        field("sha256", &A::sha256).encodedBy(asText),
        field("osType", &A::osType),
    };
};

template <>
struct QMRecordFields<QMPermissionRequest> {
    using R = QMPermissionRequest;
    // The order here is the order of the keys in the output, so moving or renaming an entry
    // changes the JSON that other code reads.
    static constexpr auto list = std::tuple{
        field("sendNotification", &R::sendNotification),
        field("requestorReason", &R::requestorReason),
        field("requestorEmailAddress", &R::requestorEmailAddress),
        field("isSelfApproval", &R::isSelfApproval),
        field("action", &R::action),
    };
};

nlohmann::ordered_json QMPermissionAction::toJSON() const {
    return recordToJSON(*this);
}

QMPermissionAction QMPermissionAction::fromJSON(const QMJSONObject& json) {
    // The blank's values, such as an osType of 2, are placeholders to be overwritten. They do not
    // stand in for a missing key.
    return recordFromJSON(json, QMPermissionAction());
}

nlohmann::ordered_json QMPermissionRequest::toJSON() const {
    return recordToJSON(*this);
}

QMPermissionRequest QMPermissionRequest::fromJSON(const QMJSONObject& json) {
    // Building the blank request also default-constructs its action. That constructor is private
    // and is reachable because QMPermissionAction names this type a friend.
    return recordFromJSON(json, QMPermissionRequest());
}

}  // namespace qm
