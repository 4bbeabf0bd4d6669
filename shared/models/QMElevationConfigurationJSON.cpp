#include "shared/models/QMElevationConfigurationJSON.h"

#include "shared/foundation/QMJSONDecoding.h"

namespace qm {

QMElevationConfigurationJSON QMElevationConfigurationJSON::fromJSON(const QMJSONObject& json) {
    const auto version = json.required<std::int64_t>("ElevationRuleId");
    return {version, json.required<std::string>("JSON")};
}

}  // namespace qm
