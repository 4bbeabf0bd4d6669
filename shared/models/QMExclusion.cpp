#include "shared/models/QMExclusion.h"

#include <nlohmann/json.hpp>

#include "shared/foundation/QMJSONDecoding.h"

namespace qm {

QMExclusion QMExclusion::fromJSON(const QMJSONObject& json) {
    auto path = json.required<std::string>("processPath");
    const auto type = json.required<QMExclusionType>("type");
    auto username = json.required<std::string>("username");
    return {std::move(path), type, std::move(username), json.required<std::string>("filePathPattern")};
}

nlohmann::ordered_json QMExclusion::toJSON() const {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["processPath"] = path_;
    json["type"] = type_;
    json["username"] = username_;
    json["filePathPattern"] = filePathPattern_;
    return json;
}

}  // namespace qm
