#include "shared/models/QMApplicationPolicySchedule.h"

#include "shared/foundation/QMJSONDecoding.h"

namespace qm {

QMApplicationPolicySchedule QMApplicationPolicySchedule::fromJSON(const QMJSONObject& json) {
    return {json.required<std::int64_t>("day"), json.required<std::int64_t>("startMinute"),
            json.required<std::int64_t>("duration")};
}

}  // namespace qm
