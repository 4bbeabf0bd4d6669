#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "shared/models/QMCodes.h"

namespace qm {

class QMJSONObject;

// A window in which the server relaxes enforcement. Times are kept as the
// server's texts; the agent reads them where it applies the mode.
struct QMMaintenanceMode {
    std::string maintenanceId;
    QMMaintenanceType type = QMMaintenanceType::unknown;
    std::string startDate;
    std::string endDate;
    std::vector<std::string> users;
    std::string computerId;
    std::string application;
    bool permitEnd = false;
    QMAppliesToType appliesToType = QMAppliesToType::unknown;
    std::int64_t maintenanceTypeId = 0;
    std::optional<std::string> addedBy;
    std::string computerInstallDate;

    bool operator==(const QMMaintenanceMode&) const = default;

    // Every key required but "addedBy"; the key of each field is its name.
    static QMMaintenanceMode fromJSON(const QMJSONObject& json);
    // Every key in declaration order; "addedBy" only when present.
    nlohmann::ordered_json toJSON() const;
};

}  // namespace qm
