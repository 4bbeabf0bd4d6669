#include "shared/models/QMApiServer.h"

#include <nlohmann/json.hpp>

#include "shared/foundation/QMJSONDecoding.h"

namespace qm {

QMApiServer QMApiServer::fromJSON(const QMJSONObject& json) {
    auto name = json.required<std::string>("name");
    return {std::move(name), json.required<std::int64_t>("cost")};
}

nlohmann::ordered_json QMApiServer::toJSON() const {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["name"] = name;
    json["cost"] = cost;
    return json;
}

}  // namespace qm
