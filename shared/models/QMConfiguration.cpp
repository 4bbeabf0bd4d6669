/*
 * Decodes a configuration answer through three nested records, each described by a list that pairs
 * a JSON key with a member. Every fromJSON passes a default-constructed record to recordFromJSON,
 * which works from that list. The specialisations must stay above the functions that use them.
 */
#include "shared/models/QMConfiguration.h"

#include "shared/foundation/QMJSONDecoding.h"
#include "shared/models/QMRecord.h"

namespace qm {

template <>
struct QMRecordFields<QMConfigurationField> {
    using F = QMConfigurationField;
    static constexpr auto list = std::tuple{
        field("configurationFieldId", &F::configurationFieldId),
        field("value", &F::value),
    };
};

template <>
struct QMRecordFields<QMConfigurationSettings> {
    using S = QMConfigurationSettings;
    static constexpr auto list = std::tuple{
        field("configurationFieldGroupId", &S::configurationFieldGroupId),
        field("fields", &S::fields),
    };
};

template <>
struct QMRecordFields<QMConfiguration> {
    using C = QMConfiguration;
    static constexpr auto list = std::tuple{
        field("configurationType", &C::configurationType),
        field("configurationSettings", &C::configurationSettings),
    };
};

// The defaults in the empty record do not excuse a missing key: a field without
// "configurationFieldId" fails to decode, while a missing "value" gives none.
QMConfigurationField QMConfigurationField::fromJSON(const QMJSONObject& json) {
    return recordFromJSON(json, QMConfigurationField());
}

QMConfigurationSettings QMConfigurationSettings::fromJSON(const QMJSONObject& json) {
    return recordFromJSON(json, QMConfigurationSettings());
}

QMConfiguration QMConfiguration::fromJSON(const QMJSONObject& json) {
    return recordFromJSON(json, QMConfiguration());
}

}  // namespace qm
