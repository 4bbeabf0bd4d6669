/*
 * Converts a maintenance mode to and from JSON through one table that pairs each key with its
 * member. A field added to the struct takes part in neither direction until it is listed in that
 * table.
 */
#include "shared/models/QMMaintenanceMode.h"

#include <nlohmann/json.hpp>

#include "shared/foundation/QMJSONDecoding.h"
#include "shared/foundation/QMJSONEncoding.h"
#include "shared/models/QMRecord.h"

namespace qm {

template <>
struct QMRecordFields<QMMaintenanceMode> {
    using M = QMMaintenanceMode;
    // Keep this in the struct's declaration order: the ordered JSON output preserves insertion
    // order, and toJSON promises that order.
    static constexpr auto list = std::tuple{
        field("maintenanceId", &M::maintenanceId),
        field("type", &M::type),
        field("startDate", &M::startDate),
        field("endDate", &M::endDate),
        field("users", &M::users),
        field("computerId", &M::computerId),
        field("application", &M::application),
        field("permitEnd", &M::permitEnd),
        field("appliesToType", &M::appliesToType),
        field("maintenanceTypeId", &M::maintenanceTypeId),
        field("addedBy", &M::addedBy),
        field("computerInstallDate", &M::computerInstallDate),
    };
};

QMMaintenanceMode QMMaintenanceMode::fromJSON(const QMJSONObject& json) {
    return recordFromJSON(json, QMMaintenanceMode());
}

nlohmann::ordered_json QMMaintenanceMode::toJSON() const {
    return recordToJSON(*this);
}

}  // namespace qm
