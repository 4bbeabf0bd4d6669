#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "shared/models/QMMaintenanceMode.h"

namespace qm {

class QMJSONObject;

// A maintenance mode as the store keeps it: any text may be missing.
struct MaintenanceModeItem {
    std::optional<std::string> maintenanceId;
    std::optional<std::string> type;
    std::optional<std::string> startDate;
    std::optional<std::string> endDate;
    std::optional<std::string> computerId;
    std::optional<std::string> application;
    std::optional<std::string> addedBy;
    std::optional<std::string> computerInstallDate;
    bool permitEnd = false;
    std::int64_t appliesToType = 0;
    std::int64_t maintenanceTypeId = 0;
    // The user of each of the mode's user records, in the order they were read.
    std::vector<std::optional<std::string>> users;
};

// One window in which the server relaxes enforcement for this computer, as the agent, the baseline
// scanner and the UI agent all hold it. The server's date texts are kept beside their parsed
// dates; a text that does not parse leaves its date absent, and a window without both dates counts
// as open at every moment.
struct MaintenanceMode {
    using Date = std::chrono::system_clock::time_point;

    std::string maintenanceId;
    std::string computerId;
    std::string application;
    std::string addedBy;
    std::string startDateString;
    std::string endDateString;
    std::string computerInstallDate;
    std::vector<std::string> users;
    std::int64_t maintenanceTypeId = 0;
    std::optional<Date> startDate;
    std::optional<Date> endDate;
    bool permitEnd = false;
    QMAppliesToType appliesToType = QMAppliesToType::unknown;
    QMMaintenanceType type = QMMaintenanceType::unknown;

    MaintenanceMode() = default;
    // From a check-in answer; an absent "addedBy" becomes the empty text.
    explicit MaintenanceMode(const QMMaintenanceMode& maintenanceMode);
    // None when a text is missing, the type text is not a known code or appliesToType is outside
    // -1 to 3.
    static std::optional<MaintenanceMode> fromItem(const MaintenanceModeItem& item);

    // Both ends of the window are inside it.
    bool isActive(Date at) const;
    bool isNotExpired(Date at) const;

    // Over everything but the parsed dates; users compare in order.
    bool operator==(const MaintenanceMode& other) const;

    // "Maintenance Mode: ID <id>, type <case name>, end date <end text>, users ["a", "b"]"
    std::string description() const;

    // The form the UI agent reads: every field under its own name, the dates as seconds since
    // 2001-01-01 00:00:00 UTC and left out when absent.
    static MaintenanceMode fromJSON(const QMJSONObject& json);
    nlohmann::ordered_json toJSON() const;
};

}  // namespace qm
