#include "shared/models/QMServerDate.h"

#include "shared/foundation/QMTimeFormatter.h"

namespace qm {

std::optional<std::chrono::system_clock::time_point> serverDate(const std::optional<std::string>& text) {
    // Never destroyed, so conversions running while the process exits still find it.
    static const QMTimeFormatter* const formatter = new QMTimeFormatter();
    return formatter->strToDate(text);
}

}  // namespace qm
