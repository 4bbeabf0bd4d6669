/*
 * Decodes the elevation rules by pairing "ElevationRuleId" with the version and "JSON" with the
 * rules text; fromJSON passes that list's record, default-constructed, to recordFromJSON.
 */
#include "shared/models/QMElevationConfigurationJSON.h"

#include "shared/foundation/QMJSONDecoding.h"
#include "shared/models/QMRecord.h"

namespace qm {

template <>
struct QMRecordFields<QMElevationConfigurationJSON> {
    using E = QMElevationConfigurationJSON;
    static constexpr auto list = std::tuple{
        field("ElevationRuleId", &E::version),
        field("JSON", &E::json),
    };
};

QMElevationConfigurationJSON QMElevationConfigurationJSON::fromJSON(const QMJSONObject& json) {
    return recordFromJSON(json, QMElevationConfigurationJSON());
}

}  // namespace qm
