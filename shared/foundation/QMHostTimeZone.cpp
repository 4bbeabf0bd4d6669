#include "shared/foundation/QMHostTimeZone.h"

#include <mutex>

namespace qm {

std::unique_ptr<icu::TimeZone> hostTimeZone() {
    // The detection rereads TZ and the system link into a buffer shared by
    // the whole process.
    static std::mutex detection;
    const std::lock_guard lock(detection);
    return std::unique_ptr<icu::TimeZone>(icu::TimeZone::detectHostTimeZone());
}

}  // namespace qm
