#include "shared/models/QMMaintenanceMode.h"

#include <nlohmann/json.hpp>

#include "shared/foundation/QMJSONDecoding.h"
#include "shared/foundation/QMJSONEncoding.h"

namespace qm {

QMMaintenanceMode QMMaintenanceMode::fromJSON(const QMJSONObject& json) {
    QMMaintenanceMode mode;
    mode.maintenanceId = json.required<std::string>("maintenanceId");
    mode.type = json.required<QMMaintenanceType>("type");
    mode.startDate = json.required<std::string>("startDate");
    mode.endDate = json.required<std::string>("endDate");
    mode.users = json.required<std::vector<std::string>>("users");
    mode.computerId = json.required<std::string>("computerId");
    mode.application = json.required<std::string>("application");
    mode.permitEnd = json.required<bool>("permitEnd");
    mode.appliesToType = json.required<QMAppliesToType>("appliesToType");
    mode.maintenanceTypeId = json.required<std::int64_t>("maintenanceTypeId");
    mode.addedBy = json.optional<std::string>("addedBy");
    mode.computerInstallDate = json.required<std::string>("computerInstallDate");
    return mode;
}

nlohmann::ordered_json QMMaintenanceMode::toJSON() const {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["maintenanceId"] = maintenanceId;
    json["type"] = type;
    json["startDate"] = startDate;
    json["endDate"] = endDate;
    json["users"] = users;
    json["computerId"] = computerId;
    json["application"] = application;
    json["permitEnd"] = permitEnd;
    json["appliesToType"] = appliesToType;
    json["maintenanceTypeId"] = maintenanceTypeId;
    putIfPresent(json, "addedBy", addedBy);
    json["computerInstallDate"] = computerInstallDate;
    return json;
}

}  // namespace qm
