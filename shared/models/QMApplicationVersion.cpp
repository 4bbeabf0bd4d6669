/*
 * Converts an application version from its wire form and moves it to and from JSON, with one field
 * table serving both directions.
 */
#include "shared/models/QMApplicationVersion.h"

#include <nlohmann/json.hpp>

#include "shared/models/QMApiApplicationVersion.h"
#include "shared/models/QMRecord.h"

namespace qm {

QMApplicationVersion::QMApplicationVersion(const QMApiApplicationVersion& version)
    : QMApplicationVersion(version.applicationId(), version.applicationFileId()) {}

// The header makes this specialization a friend, which lets it name the private members. The order
// of the entries is the order of the written keys.
template <>
struct QMRecordFields<QMApplicationVersion> {
    using V = QMApplicationVersion;
    static constexpr auto list = std::tuple{
        field("applicationId", &V::applicationId_),
        field("applicationFileId", &V::applicationFileId_),
    };
};

QMApplicationVersion QMApplicationVersion::fromJSON(const QMJSONObject& json) {
    return recordFromJSON(json, QMApplicationVersion());
}

nlohmann::ordered_json QMApplicationVersion::toJSON() const {
    return recordToJSON(*this);
}

}  // namespace qm
