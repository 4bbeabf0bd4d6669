/*
 * Reads a weekly time slot from JSON through a table that ties each key to its member.
 */
#include "shared/models/QMApplicationPolicySchedule.h"

#include "shared/foundation/QMJSONDecoding.h"
#include "shared/models/QMRecord.h"

namespace qm {

template <>
struct QMRecordFields<QMApplicationPolicySchedule> {
    using S = QMApplicationPolicySchedule;
    static constexpr auto list = std::tuple{
        field("day", &S::day),
        field("startMinute", &S::startMinute),
        field("duration", &S::duration),
    };
};

// The zeroed slot is just the starting record: a missing, null or fractional duration fails the
// decoding instead of leaving 0.
QMApplicationPolicySchedule QMApplicationPolicySchedule::fromJSON(const QMJSONObject& json) {
    return recordFromJSON(json, QMApplicationPolicySchedule());
}

}  // namespace qm
