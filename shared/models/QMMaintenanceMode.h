#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "shared/models/QMCodes.h"

namespace qm {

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
};

// Every key in declaration order; "addedBy" only when present.
void to_json(nlohmann::ordered_json& json, const QMMaintenanceMode& mode);

}  // namespace qm
