/*
 * Wraps one lstat call and turns its nonzero result into none.
 */
#include "shared/foundation/QMStat.h"

namespace qm {

std::optional<QMStat> QMStat::make(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
    return QMStat(info);
}

}  // namespace qm
