#pragma once

#include <cstdint>
#include <string>

namespace qm {

class QMJSONObject;

// The elevation rules as the server sends them: a version and the rules
// document itself as JSON text. Holders compare versions themselves.
struct QMElevationConfigurationJSON {
    std::int64_t version = 0;
    std::string json;

    // "ElevationRuleId" and "JSON", both required and spelled exactly so.
    static QMElevationConfigurationJSON fromJSON(const QMJSONObject& json);
};

}  // namespace qm
