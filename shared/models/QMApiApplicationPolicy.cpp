/*
 * Decodes one application policy from the server's camelCase JSON. A single table ties each wire
 * key to the member it fills, and fromJSON passes that table's record, freshly
 * default-constructed, to the shared record decoder.
 */
#include "shared/models/QMApiApplicationPolicy.h"
#include "shared/models/QMRecord.h"

namespace qm {

template <>
struct QMRecordFields<QMApiApplicationPolicy> {
    using P = QMApiApplicationPolicy;
    // Keys match by exact spelling. "killRunningProcesses" and "pinFold" differ from their
    // members, and since both members are optional, a misspelt key here would leave them none
    // without any error.
    static constexpr auto list = std::tuple{
        field("policyId", &P::policyId),
        field("organizationId", &P::organizationId),
        field("policyName", &P::policyName),
        field("applicationId", &P::applicationId),
        field("applicationName", &P::applicationName),
        field("actionId", &P::actionId),
        field("schedule", &P::schedule),
        field("deviceType", &P::deviceType),
        field("users", &P::users),
        field("deviceSerialNumbers", &P::deviceSerialNumbers),
        field("policyType", &P::policyType),
        field("monitorOnly", &P::monitorOnly),
        field("logAction", &P::logAction),
        field("appVer", &P::appVer),
        field("endDate", &P::endDate),
        field("killRunningProcesses", &P::killRunningProcess),
        field("isEnabled", &P::isEnabled),
        field("pinFold", &P::pinfold),
        field("elevationStatus", &P::elevationStatus),
        field("advPFPolicy", &P::advPFPolicy),
        field("canSelfApprove", &P::canSelfApprove),
    };
};

// The blank policy's defaults do not outlive a successful decode for required members, because a
// missing key throws.
QMApiApplicationPolicy QMApiApplicationPolicy::fromJSON(const QMJSONObject& json) {
    return recordFromJSON(json, QMApiApplicationPolicy());
}

}  // namespace qm
