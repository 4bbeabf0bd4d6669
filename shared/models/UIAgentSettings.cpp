/*
 * Binds the two settings to their JSON keys in one field list, which reading and writing share, so
 * a key is renamed for both in one place.
 */
#include "shared/models/UIAgentSettings.h"

#include <nlohmann/json.hpp>

#include "shared/models/QMRecord.h"

namespace qm {

template <>
struct QMRecordFields<UIAgentSettings> {
    static constexpr auto list = std::tuple{
        field("requestEmail", &UIAgentSettings::requestEmail),
        field("updateHash", &UIAgentSettings::updateHash),
    };
};

UIAgentSettings UIAgentSettings::fromJSON(const QMJSONObject& json) {
    return recordFromJSON(json, UIAgentSettings());
}

nlohmann::ordered_json UIAgentSettings::toJSON() const {
    return recordToJSON(*this);
}

}  // namespace qm
