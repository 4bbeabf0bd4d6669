#pragma once

#include <cstdint>

namespace qm {

class QMJSONObject;

// One weekly time slot in which an application policy is in force. `day` uses
// the local calendar's weekday numbering (1 is Sunday, 7 is Saturday); the slot
// starts `startMinute` minutes into that day and lasts `duration` minutes.
struct QMApplicationPolicySchedule {
    std::int64_t day = 0;
    std::int64_t startMinute = 0;
    std::int64_t duration = 0;

    bool operator==(const QMApplicationPolicySchedule&) const = default;

    // "day", "startMinute" and "duration", all required integers.
    static QMApplicationPolicySchedule fromJSON(const QMJSONObject& json);
};

}  // namespace qm
