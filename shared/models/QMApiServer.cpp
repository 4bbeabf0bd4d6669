/*
 * Reads and writes a server's name and cost through one key table, so both directions use the same
 * spelling.
 */
#include "shared/models/QMApiServer.h"

#include <nlohmann/json.hpp>

#include "shared/foundation/QMJSONDecoding.h"
#include "shared/models/QMRecord.h"

namespace qm {

template <>
struct QMRecordFields<QMApiServer> {
    using S = QMApiServer;
    // The order here is the order of keys in toJSON's output.
    static constexpr auto list = std::tuple{
        field("name", &S::name),
        field("cost", &S::cost),
    };
};

QMApiServer QMApiServer::fromJSON(const QMJSONObject& json) {
    return recordFromJSON(json, QMApiServer());
}

nlohmann::ordered_json QMApiServer::toJSON() const {
    return recordToJSON(*this);
}

}  // namespace qm
