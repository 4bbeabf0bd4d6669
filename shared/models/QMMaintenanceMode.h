#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "shared/models/QMCodeTraits.h"

namespace qm {

class QMJSONObject;

// The kind of relaxation; the codes are the server's texts.
enum class QMMaintenanceType {
    unknown,
    applicationMonitorOnly,
    installation,
    learning,
    elevation,
    learningHashOnly,
    isolation,
    lockdown,
    networkMonitorOnly,
    storageMonitorOnly
};

// Whom a maintenance mode is for.
enum class QMAppliesToType { unknown, application, automaticComputer, automaticGroup, automaticSystem };

template <>
struct QMCodeTraits<QMMaintenanceType> {
    using E = QMMaintenanceType;
    static constexpr std::string_view typeName = "QMMaintenanceType";
    static constexpr QMCodeEntry<E, std::string_view> entries[] = {
        {E::unknown, "unknown", "unknown"},
        {E::applicationMonitorOnly, "monitoronly", "applicationMonitorOnly"},
        {E::installation, "installation", "installation"},
        {E::learning, "learning", "learning"},
        {E::elevation, "elevation", "elevation"},
        {E::learningHashOnly, "learninghashonly", "learningHashOnly"},
        {E::isolation, "isolate", "isolation"},
        {E::lockdown, "lockdown", "lockdown"},
        {E::networkMonitorOnly, "ncmonitoronly", "networkMonitorOnly"},
        {E::storageMonitorOnly, "storagemonitoronly", "storageMonitorOnly"},
    };
    static constexpr std::optional<E> fallback = E::unknown;
    static constexpr bool encodes = true;
};

template <>
struct QMCodeTraits<QMAppliesToType> {
    using E = QMAppliesToType;
    static constexpr std::string_view typeName = "QMAppliesToType";
    static constexpr QMCodeEntry<E, std::int64_t> entries[] = {
        {E::unknown, -1, "unknown"},
        {E::application, 0, "application"},
        {E::automaticComputer, 1, "automaticComputer"},
        {E::automaticGroup, 2, "automaticGroup"},
        {E::automaticSystem, 3, "automaticSystem"},
    };
    static constexpr std::optional<E> fallback = E::unknown;
    static constexpr bool encodes = true;
};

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
