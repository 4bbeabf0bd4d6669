#pragma once

#include <optional>
#include <string>
#include <vector>

#include "shared/models/QMCodes.h"

namespace qm {

class QMJSONObject;

// One setting of a configuration group.
struct QMConfigurationField {
    QMConfigurationId configurationFieldId = QMConfigurationId::unknown;
    std::optional<std::string> value;

    bool operator==(const QMConfigurationField&) const = default;

    static QMConfigurationField fromJSON(const QMJSONObject& json);
};

// One group of settings; fields compare in order.
struct QMConfigurationSettings {
    QMConfigurationGroupId configurationFieldGroupId = QMConfigurationGroupId::unknown;
    std::optional<std::vector<QMConfigurationField>> fields;

    bool operator==(const QMConfigurationSettings&) const = default;

    static QMConfigurationSettings fromJSON(const QMJSONObject& json);
};

// One server configuration of a kind, with its groups of settings.
struct QMConfiguration {
    QMConfigurationType configurationType = QMConfigurationType::unknown;
    std::optional<std::vector<QMConfigurationSettings>> configurationSettings;

    bool operator==(const QMConfiguration&) const = default;

    static QMConfiguration fromJSON(const QMJSONObject& json);
};

}  // namespace qm
