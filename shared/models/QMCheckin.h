#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shared/models/QMApiServer.h"
#include "shared/models/QMExclusion.h"
#include "shared/models/QMMaintenanceMode.h"
#include "shared/models/QMServiceAction.h"

namespace qm {

class QMJSONObject;

// The server's answer to a periodic check-in. Synchronisation compares each
// answer with the last one it accepted, so equality covers every field and a
// none list differs from an empty one.
struct QMCheckin {
    std::optional<std::vector<QMApiServer>> apiServers;
    bool shouldRestart = false;
    std::int64_t policyRefreshIntervalSeconds = 0;
    std::optional<bool> uploadBaseline;
    std::optional<std::vector<QMMaintenanceMode>> maintenanceModes;
    std::optional<std::string> updatePath;
    std::int64_t policyVersion = 0;
    std::int64_t storagePolicyVersion = 0;
    std::int64_t nacPolicyVersion = 0;
    std::string organizationId;
    std::optional<std::vector<std::string>> products;
    std::optional<std::vector<QMExclusion>> exclusions;
    std::optional<std::vector<std::string>> options;
    std::optional<std::vector<QMServiceAction>> serviceActionObjects;

    bool operator==(const QMCheckin&) const = default;

    // Keys read in declaration order; the first failure fails the answer.
    static QMCheckin fromJSON(const QMJSONObject& json);
};

}  // namespace qm
