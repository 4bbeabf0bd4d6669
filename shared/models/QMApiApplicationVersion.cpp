#include "shared/models/QMApiApplicationVersion.h"

#include <nlohmann/json.hpp>

namespace qm {

QMApiApplicationVersion QMApiApplicationVersion::fromJSON(const QMJSONObject& json) {
    auto applicationId = json.required<std::string>("ApplicationId");
    auto applicationFileId = json.required<std::string>("ApplicationFileId");
    return QMApiApplicationVersion(std::move(applicationId), std::move(applicationFileId));
}

nlohmann::ordered_json QMApiApplicationVersion::toJSON() const {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["ApplicationId"] = applicationId_;
    object["ApplicationFileId"] = applicationFileId_;
    return object;
}

}  // namespace qm
