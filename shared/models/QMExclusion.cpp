/*
 * Ties the members of an exclusion to their JSON keys in one table, which serves both reading and
 * writing.
 */
#include "shared/models/QMExclusion.h"

#include <nlohmann/json.hpp>

#include "shared/foundation/QMJSONDecoding.h"
#include "shared/models/QMRecord.h"

namespace qm {

// Has to stand before the two functions below, whose record calls use this specialization.
template <>
struct QMRecordFields<QMExclusion> {
    using X = QMExclusion;
    static constexpr auto list = std::tuple{
        field("processPath", &X::path_),
        field("type", &X::type_),
        field("username", &X::username_),
        field("filePathPattern", &X::filePathPattern_),
    };
};

QMExclusion QMExclusion::fromJSON(const QMJSONObject& json) {
    return recordFromJSON(json, QMExclusion());
}

nlohmann::ordered_json QMExclusion::toJSON() const {
    return recordToJSON(*this);
}

}  // namespace qm
