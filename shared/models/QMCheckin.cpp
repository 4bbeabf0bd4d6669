#include "shared/models/QMCheckin.h"

#include "shared/foundation/QMJSONDecoding.h"

namespace qm {

QMCheckin QMCheckin::fromJSON(const QMJSONObject& json) {
    QMCheckin checkin;
    checkin.apiServers = json.optional<std::vector<QMApiServer>>("apiServers");
    checkin.shouldRestart = json.required<bool>("shouldRestart");
    checkin.policyRefreshIntervalSeconds = json.required<std::int64_t>("policyRefreshIntervalSeconds");
    checkin.uploadBaseline = json.optional<bool>("uploadBaseline");
    checkin.maintenanceModes = json.optional<std::vector<QMMaintenanceMode>>("maintenanceModes");
    checkin.updatePath = json.optional<std::string>("updatePath");
    checkin.policyVersion = json.required<std::int64_t>("policyVersion");
    checkin.storagePolicyVersion = json.required<std::int64_t>("storagePolicyVersion");
    checkin.nacPolicyVersion = json.required<std::int64_t>("nacPolicyVersion");
    checkin.organizationId = json.required<std::string>("organizationId");
    checkin.products = json.optional<std::vector<std::string>>("products");
    checkin.exclusions = json.optional<std::vector<QMExclusion>>("exclusions");
    checkin.options = json.optional<std::vector<std::string>>("options");
    checkin.serviceActionObjects = json.optional<std::vector<QMServiceAction>>("serviceActionObjects");
    return checkin;
}

}  // namespace qm
