/*
 * Ties each JSON key to its member in one field list, which the shared record helpers use for both
 * reading and writing.
 */
#include "shared/models/ApplicationSettings.h"

#include <nlohmann/json.hpp>

#include "shared/models/QMRecord.h"

namespace qm {

template <>
struct QMRecordFields<ApplicationSettings> {
    // The order here is the order of the keys in the ordered output.
    static constexpr auto list = std::tuple{
        field("lastKnownUIAgentVersion", &ApplicationSettings::lastKnownUIAgentVersion),
        field("lastKnownUIAgentBuild", &ApplicationSettings::lastKnownUIAgentBuild),
    };
};

ApplicationSettings ApplicationSettings::fromJSON(const QMJSONObject& json) {
    return recordFromJSON(json, ApplicationSettings());
}

nlohmann::ordered_json ApplicationSettings::toJSON() const {
    return recordToJSON(*this);
}

}  // namespace qm
