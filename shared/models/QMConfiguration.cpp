#include "shared/models/QMConfiguration.h"

#include "shared/foundation/QMJSONDecoding.h"

namespace qm {

QMConfigurationField QMConfigurationField::fromJSON(const QMJSONObject& json) {
    const auto id = json.required<QMConfigurationId>("configurationFieldId");
    return {id, json.optional<std::string>("value")};
}

QMConfigurationSettings QMConfigurationSettings::fromJSON(const QMJSONObject& json) {
    const auto group = json.required<QMConfigurationGroupId>("configurationFieldGroupId");
    return {group, json.optional<std::vector<QMConfigurationField>>("fields")};
}

QMConfiguration QMConfiguration::fromJSON(const QMJSONObject& json) {
    const auto type = json.required<QMConfigurationType>("configurationType");
    return {type, json.optional<std::vector<QMConfigurationSettings>>("configurationSettings")};
}

}  // namespace qm
