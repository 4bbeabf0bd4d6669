#include "shared/models/QMApplicationVersion.h"

#include <nlohmann/json.hpp>

#include "shared/models/QMApiApplicationVersion.h"

namespace qm {

QMApplicationVersion::QMApplicationVersion(const QMApiApplicationVersion& version)
    : QMApplicationVersion(version.applicationId(), version.applicationFileId()) {}

QMApplicationVersion QMApplicationVersion::fromJSON(const QMJSONObject& json) {
    auto applicationId = json.required<std::string>("applicationId");
    auto applicationFileId = json.required<std::string>("applicationFileId");
    return QMApplicationVersion(std::move(applicationId), std::move(applicationFileId));
}

nlohmann::ordered_json QMApplicationVersion::toJSON() const {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["applicationId"] = applicationId_;
    object["applicationFileId"] = applicationFileId_;
    return object;
}

}  // namespace qm
