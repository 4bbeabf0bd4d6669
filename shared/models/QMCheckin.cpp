/*
 * Decodes a check-in answer by filling a default QMCheckin through a table that pairs each JSON
 * key with its member.
 */
#include "shared/models/QMCheckin.h"

#include "shared/foundation/QMJSONDecoding.h"
#include "shared/models/QMRecord.h"

namespace qm {

template <>
struct QMRecordFields<QMCheckin> {
    using C = QMCheckin;
    // Entries are read in this order, which decides the failure reported when several keys are
    // wrong. A new member needs an entry here too, or it keeps its default whatever the server
    // sends.
    static constexpr auto list = std::tuple{
        field("apiServers", &C::apiServers),
        field("shouldRestart", &C::shouldRestart),
        field("policyRefreshIntervalSeconds", &C::policyRefreshIntervalSeconds),
        field("uploadBaseline", &C::uploadBaseline),
        field("maintenanceModes", &C::maintenanceModes),
        field("updatePath", &C::updatePath),
        field("policyVersion", &C::policyVersion),
        field("storagePolicyVersion", &C::storagePolicyVersion),
        field("nacPolicyVersion", &C::nacPolicyVersion),
        field("organizationId", &C::organizationId),
        field("products", &C::products),
        field("exclusions", &C::exclusions),
        field("options", &C::options),
        field("serviceActionObjects", &C::serviceActionObjects),
    };
};

QMCheckin QMCheckin::fromJSON(const QMJSONObject& json) {
    return recordFromJSON(json, QMCheckin());
}

}  // namespace qm
