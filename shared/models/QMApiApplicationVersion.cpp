/*
 * Converts a pair of text identifiers to and from JSON through one key table shared by both
 * directions.
 */
#include "shared/models/QMApiApplicationVersion.h"

#include <nlohmann/json.hpp>
#include "shared/models/QMRecord.h"

namespace qm {

template <>
struct QMRecordFields<QMApiApplicationVersion> {
    using V = QMApiApplicationVersion;
    // toJSON emits the keys in this order, so swapping the entries changes the encoded text.
    static constexpr auto list = std::tuple{
        field("ApplicationId", &V::applicationId_),
        field("ApplicationFileId", &V::applicationFileId_),
    };
};

QMApiApplicationVersion QMApiApplicationVersion::fromJSON(const QMJSONObject& json) {
    return recordFromJSON(json, QMApiApplicationVersion());
}

nlohmann::ordered_json QMApiApplicationVersion::toJSON() const {
    return recordToJSON(*this);
}

}  // namespace qm
