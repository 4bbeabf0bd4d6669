/*
 * Models a server's configuration answer as three nested records: a configuration holds groups,
 * and a group holds fields. Each level is tagged with an enumeration whose QMCodeTraits table maps
 * wire numbers to cases. Unlisted numbers become unknown, so an answer with newer codes still
 * decodes.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "shared/models/QMCodeTraits.h"

namespace qm {

// A declaration is enough, since the header only takes references to it.
class QMJSONObject;

// A case's position is not its code: unknown stands first but has code -1. Convert through the
// table, never with a cast.
enum class QMConfigurationType { unknown, tandrelResponseSettings, localAdminSettings };
enum class QMConfigurationGroupId { unknown, contacts, instructions, exclusions };
// `instcutions` is spelled as the server spells it.
enum class QMConfigurationId { unknown, name, phoneNumber, instcutions, username };

template <>
struct QMCodeTraits<QMConfigurationType> {
    using E = QMConfigurationType;
    static constexpr std::string_view typeName = "QMConfigurationType";
    // 0 is not listed, so a decoded 0 becomes unknown just as -1 does.
    static constexpr QMCodeEntry<E, std::int64_t> entries[] = {
        {E::unknown, -1, "unknown"},
        {E::tandrelResponseSettings, 1, "tandrelResponseSettings"},
        {E::localAdminSettings, 2, "localAdminSettings"},
    };
    // Used when decoding; the strict fromRawValue still answers none.
    static constexpr std::optional<E> fallback = E::unknown;
    // Keeps the type from converting to JSON.
    static constexpr bool encodes = false;
};

template <>
struct QMCodeTraits<QMConfigurationGroupId> {
    using E = QMConfigurationGroupId;
    static constexpr std::string_view typeName = "QMConfigurationGroupId";
    static constexpr QMCodeEntry<E, std::int64_t> entries[] = {
        {E::unknown, -1, "unknown"},
        {E::contacts, 1, "contacts"},
        {E::instructions, 2, "instructions"},
        {E::exclusions, 3, "exclusions"},
    };
    static constexpr std::optional<E> fallback = E::unknown;
    static constexpr bool encodes = false;
};

template <>
struct QMCodeTraits<QMConfigurationId> {
    using E = QMConfigurationId;
    static constexpr std::string_view typeName = "QMConfigurationId";
    static constexpr QMCodeEntry<E, std::int64_t> entries[] = {
        {E::unknown, -1, "unknown"},        {E::name, 1, "name"},         {E::phoneNumber, 2, "phoneNumber"},
        {E::instcutions, 3, "instcutions"}, {E::username, 4, "username"},
    };
    static constexpr std::optional<E> fallback = E::unknown;
    static constexpr bool encodes = false;
};

// One setting of a configuration group.
struct QMConfigurationField {
    QMConfigurationId configurationFieldId = QMConfigurationId::unknown;
    // None for both a missing key and a null, and not equal to an empty text.
    std::optional<std::string> value;

    bool operator==(const QMConfigurationField&) const = default;

    static QMConfigurationField fromJSON(const QMJSONObject& json);
};

// One group of settings; fields compare in order.
struct QMConfigurationSettings {
    QMConfigurationGroupId configurationFieldGroupId = QMConfigurationGroupId::unknown;
    // None and an empty list compare as different.
    std::optional<std::vector<QMConfigurationField>> fields;

    bool operator==(const QMConfigurationSettings&) const = default;

    static QMConfigurationSettings fromJSON(const QMJSONObject& json);
};

// One server configuration of a kind, with its groups of settings.
struct QMConfiguration {
    QMConfigurationType configurationType = QMConfigurationType::unknown;
    // None when the key is missing or null; an empty array gives an empty list.
    std::optional<std::vector<QMConfigurationSettings>> configurationSettings;

    bool operator==(const QMConfiguration&) const = default;

    static QMConfiguration fromJSON(const QMJSONObject& json);
};

}  // namespace qm
