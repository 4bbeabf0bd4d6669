#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include <nlohmann/json_fwd.hpp>

#include "shared/foundation/QMJSONDecoding.h"

// The closed code sets shared with the management server. A value is held as
// its case; the code exists only at the boundaries (JSON, stores, messages).
//
// Each enumeration has a QMCodeTraits specialisation listing its cases in
// declaration order with their codes and names, and saying how JSON treats it:
// `fallback` is the case an unlisted code decodes to (none: the code is strict
// and an unlisted one fails the record, whose `typeName` the failure names);
// `encodes` says whether it is written.

namespace qm {

template <class E>
struct QMCodeTraits;

template <class E, class Code>
struct QMCodeEntry {
    E value;
    Code code;
    std::string_view name;
};

template <class E>
concept QMCode = std::is_enum_v<E> && requires {
    QMCodeTraits<E>::entries;
    QMCodeTraits<E>::fallback;
    QMCodeTraits<E>::encodes;
};

template <QMCode E>
using QMCodeType = std::remove_cvref_t<decltype(QMCodeTraits<E>::entries[0].code)>;

template <class E>
concept QMIntegerCode = QMCode<E> && std::same_as<QMCodeType<E>, std::int64_t>;

namespace codes {
// Whether the cases are declared in table order, so that a case's underlying
// value is its row.
template <QMCode E>
constexpr bool declaredInTableOrder() {
    std::size_t row = 0;
    for (const auto& entry : QMCodeTraits<E>::entries) {
        if (static_cast<std::size_t>(entry.value) != row++) return false;
    }
    return true;
}

template <QMCode E>
constexpr const auto& entryOf(E value) noexcept {
    static_assert(declaredInTableOrder<E>(), "cases must be declared in the order of their table");
    return QMCodeTraits<E>::entries[static_cast<std::size_t>(value)];
}
}  // namespace codes

// The code of a case.
template <QMCode E>
constexpr QMCodeType<E> rawValue(E value) noexcept {
    return codes::entryOf(value).code;
}

// The case name exactly as declared (the text form used in logs).
template <QMCode E>
constexpr std::string_view caseName(E value) noexcept {
    return codes::entryOf(value).name;
}

// The case with exactly this code, or none; never a fallback case. Text codes
// match exactly, case included.
template <QMCode E>
constexpr std::optional<E> fromRawValue(QMCodeType<E> code) noexcept {
    for (const auto& entry : QMCodeTraits<E>::entries) {
        if (entry.code == code) return entry.value;
    }
    return std::nullopt;
}

// What a decoded code becomes: its case, else the fallback case; none only for
// a strict enumeration, where the caller fails the record.
template <QMCode E>
constexpr std::optional<E> decodedFromRawValue(QMCodeType<E> code) noexcept {
    if (auto value = fromRawValue<E>(code)) return value;
    return QMCodeTraits<E>::fallback;
}

// ---------------------------------------------------------------------------

enum class QMPolicyActionId { none, permit, deny, denyWithRequest, installMode, missingCoreFiles, pinFolded };
enum class QMPolicyActionIdStr {
    none,
    permit,
    deny,
    denyWithRequest,
    installMode,
    missingCoreFiles,
    pinFolded
};

constexpr bool isDenied(QMPolicyActionId a) noexcept {
    return a == QMPolicyActionId::deny || a == QMPolicyActionId::denyWithRequest;
}
constexpr bool isDeniedWithRequest(QMPolicyActionId a) noexcept {
    return a == QMPolicyActionId::denyWithRequest;
}
constexpr bool isDenied(QMPolicyActionIdStr a) noexcept {
    return a == QMPolicyActionIdStr::deny || a == QMPolicyActionIdStr::denyWithRequest;
}
constexpr bool isDeniedWithRequest(QMPolicyActionIdStr a) noexcept {
    return a == QMPolicyActionIdStr::denyWithRequest;
}

// `delete_` is the case the server knows as `delete` (a reserved word here).
enum class QMEventActionType {
    none,
    baseline,
    configuration,
    delete_,
    elevate,
    execute,
    install,
    move,
    network,
    newProcess,
    read,
    uninstall,
    write,
    osEventLog
};
enum class QMEventActionTypeStr {
    none,
    configuration,
    osEventLog,
    uninstall,
    execute,
    newProcess,
    baseline,
    network,
    elevation,
    readFile,
    writeFile,
    deleteFile,
    moveFile,
    installFile
};

// The two event action forms correspond row by row.
QMEventActionTypeStr toEventActionTypeStr(QMEventActionType type) noexcept;
QMEventActionType toEventActionType(QMEventActionTypeStr type) noexcept;

enum class QMMaintenanceType {
    unknown,
    applicationMonitorOnly,
    installation,
    learning,
    elevation,
    learningHashOnly,
    isolation,
    lockdown,
    networkMonitorOnly,
    storageMonitorOnly
};

enum class QMMonitorOnly { unknown, inherit, secure, monitor };
enum class QMElevationStatus {
    unknown,
    doNotElevate,
    allowElevation,
    elevateSilently,
    silentRevokeElevation
};
enum class QMAppliesToType { unknown, application, automaticComputer, automaticGroup, automaticSystem };
enum class QMConfigurationType { unknown, tandrelResponseSettings, localAdminSettings };
enum class QMConfigurationGroupId { unknown, contacts, instructions, exclusions };
enum class QMConfigurationId { unknown, name, phoneNumber, instcutions, username };
enum class QMNetworkAccessRuleType { unknown, source, destination };
enum class QMNetworkAccessRuleLocationType { unknown, ipv4, ipv6, tag, keyword, text, object };
enum class QMNotificationType { unknown, execute, elevation, custom, vdiRunNow, storage };
enum class QMTransactionType { unknown, add, remove };
enum class QMEncryptionStatus { notEncrypted, encrypted, unknown, all };
enum class QMStoragePolicyType { unknown, read, write };

// ---------------------------------------------------------------------------

#define QM_CODE_TRAITS(Enum, CodeType, Fallback, Encodes, ...)                  \
    template <>                                                                 \
    struct QMCodeTraits<Enum> {                                                 \
        using E = Enum;                                                         \
        static constexpr QMCodeEntry<Enum, CodeType> entries[] = {__VA_ARGS__}; \
        static constexpr std::optional<Enum> fallback = Fallback;               \
        static constexpr bool encodes = Encodes;                                \
    };

QM_CODE_TRAITS(QMPolicyActionId, std::int64_t, E::none, true, {E::none, 0, "none"}, {E::permit, 1, "permit"},
               {E::deny, 2, "deny"}, {E::denyWithRequest, 3, "denyWithRequest"},
               {E::installMode, 4, "installMode"}, {E::missingCoreFiles, 5, "missingCoreFiles"},
               {E::pinFolded, 6, "pinFolded"})

QM_CODE_TRAITS(QMPolicyActionIdStr, std::string_view, E::none, true, {E::none, "0", "none"},
               {E::permit, "1", "permit"}, {E::deny, "2", "deny"},
               {E::denyWithRequest, "3", "denyWithRequest"}, {E::installMode, "4", "installMode"},
               {E::missingCoreFiles, "5", "missingCoreFiles"}, {E::pinFolded, "6", "pinFolded"})

QM_CODE_TRAITS(QMEventActionType, std::int64_t, E::none, true, {E::none, 0, "none"},
               {E::baseline, 1, "baseline"}, {E::configuration, 2, "configuration"},
               {E::delete_, 3, "delete"}, {E::elevate, 4, "elevate"}, {E::execute, 5, "execute"},
               {E::install, 6, "install"}, {E::move, 7, "move"}, {E::network, 8, "network"},
               {E::newProcess, 9, "newProcess"}, {E::read, 11, "read"}, {E::uninstall, 13, "uninstall"},
               {E::write, 14, "write"}, {E::osEventLog, 15, "osEventLog"})

// Neither decoded nor encoded: only its codes are used.
QM_CODE_TRAITS(QMEventActionTypeStr, std::string_view, std::nullopt, false, {E::none, "none", "none"},
               {E::configuration, "configuration", "configuration"},
               {E::osEventLog, "oseventlog", "osEventLog"}, {E::uninstall, "uninstall", "uninstall"},
               {E::execute, "execute", "execute"}, {E::newProcess, "newprocess", "newProcess"},
               {E::baseline, "baseline", "baseline"}, {E::network, "network", "network"},
               {E::elevation, "elevate", "elevation"}, {E::readFile, "read", "readFile"},
               {E::writeFile, "write", "writeFile"}, {E::deleteFile, "delete", "deleteFile"},
               {E::moveFile, "move", "moveFile"}, {E::installFile, "install", "installFile"})

QM_CODE_TRAITS(QMMaintenanceType, std::string_view, E::unknown, true, {E::unknown, "unknown", "unknown"},
               {E::applicationMonitorOnly, "monitoronly", "applicationMonitorOnly"},
               {E::installation, "installation", "installation"}, {E::learning, "learning", "learning"},
               {E::elevation, "elevation", "elevation"},
               {E::learningHashOnly, "learninghashonly", "learningHashOnly"},
               {E::isolation, "isolate", "isolation"}, {E::lockdown, "lockdown", "lockdown"},
               {E::networkMonitorOnly, "ncmonitoronly", "networkMonitorOnly"},
               {E::storageMonitorOnly, "storagemonitoronly", "storageMonitorOnly"})

QM_CODE_TRAITS(QMMonitorOnly, std::int64_t, E::unknown, true, {E::unknown, -1, "unknown"},
               {E::inherit, 0, "inherit"}, {E::secure, 1, "secure"}, {E::monitor, 2, "monitor"})

QM_CODE_TRAITS(QMElevationStatus, std::int64_t, E::unknown, true, {E::unknown, -1, "unknown"},
               {E::doNotElevate, 0, "doNotElevate"}, {E::allowElevation, 1, "allowElevation"},
               {E::elevateSilently, 2, "elevateSilently"},
               {E::silentRevokeElevation, 3, "silentRevokeElevation"})

QM_CODE_TRAITS(QMAppliesToType, std::int64_t, E::unknown, true, {E::unknown, -1, "unknown"},
               {E::application, 0, "application"}, {E::automaticComputer, 1, "automaticComputer"},
               {E::automaticGroup, 2, "automaticGroup"}, {E::automaticSystem, 3, "automaticSystem"})

QM_CODE_TRAITS(QMConfigurationType, std::int64_t, E::unknown, false, {E::unknown, -1, "unknown"},
               {E::tandrelResponseSettings, 1, "tandrelResponseSettings"},
               {E::localAdminSettings, 2, "localAdminSettings"})

QM_CODE_TRAITS(QMConfigurationGroupId, std::int64_t, E::unknown, false, {E::unknown, -1, "unknown"},
               {E::contacts, 1, "contacts"}, {E::instructions, 2, "instructions"},
               {E::exclusions, 3, "exclusions"})

QM_CODE_TRAITS(QMConfigurationId, std::int64_t, E::unknown, false, {E::unknown, -1, "unknown"},
               {E::name, 1, "name"}, {E::phoneNumber, 2, "phoneNumber"}, {E::instcutions, 3, "instcutions"},
               {E::username, 4, "username"})

QM_CODE_TRAITS(QMNetworkAccessRuleType, std::int64_t, E::unknown, false, {E::unknown, -1, "unknown"},
               {E::source, 1, "source"}, {E::destination, 2, "destination"})

QM_CODE_TRAITS(QMNetworkAccessRuleLocationType, std::int64_t, E::unknown, false, {E::unknown, -1, "unknown"},
               {E::ipv4, 1, "ipv4"}, {E::ipv6, 2, "ipv6"}, {E::tag, 3, "tag"}, {E::keyword, 4, "keyword"},
               {E::text, 5, "text"}, {E::object, 6, "object"})

QM_CODE_TRAITS(QMNotificationType, std::int64_t, E::unknown, false, {E::unknown, -1, "unknown"},
               {E::execute, 1, "execute"}, {E::elevation, 2, "elevation"}, {E::custom, 3, "custom"},
               {E::vdiRunNow, 4, "vdiRunNow"}, {E::storage, 5, "storage"})

QM_CODE_TRAITS(QMTransactionType, std::int64_t, E::unknown, false, {E::unknown, -1, "unknown"},
               {E::add, 1, "add"}, {E::remove, 2, "remove"})

// Here `unknown` is code 2, not -1.
QM_CODE_TRAITS(QMEncryptionStatus, std::int64_t, E::unknown, true, {E::notEncrypted, 0, "notEncrypted"},
               {E::encrypted, 1, "encrypted"}, {E::unknown, 2, "unknown"}, {E::all, 3, "all"})

QM_CODE_TRAITS(QMStoragePolicyType, std::string_view, E::unknown, false, {E::unknown, "unknown", "unknown"},
               {E::read, "read", "read"}, {E::write, "write", "write"})

#undef QM_CODE_TRAITS

// ---------------------------------------------------------------------------

template <class E>
concept QMEncodableCode = QMCode<E> && QMCodeTraits<E>::encodes;

namespace codes {
void write(nlohmann::ordered_json& json, std::int64_t code);
void write(nlohmann::ordered_json& json, std::string_view code);
void write(nlohmann::json& json, std::int64_t code);
void write(nlohmann::json& json, std::string_view code);
}  // namespace codes

// JSON: an encodable code is written as its code, a number or a string.
template <QMEncodableCode E>
void to_json(nlohmann::ordered_json& json, E value) {
    codes::write(json, rawValue(value));
}
template <QMEncodableCode E>
void to_json(nlohmann::json& json, E value) {
    codes::write(json, rawValue(value));
}

// The JSON library would otherwise write and read a case's position in the
// declaration, which is not its code: codes that are never sent stay unsendable,
// and reading goes through the strict decoder below.
template <QMCode E>
requires(!QMCodeTraits<E>::encodes) void to_json(nlohmann::ordered_json& json, E value) = delete;
template <QMCode E>
requires(!QMCodeTraits<E>::encodes) void to_json(nlohmann::json& json, E value) = delete;
template <QMCode E>
void from_json(const nlohmann::ordered_json& json, E& value) = delete;
template <QMCode E>
void from_json(const nlohmann::json& json, E& value) = delete;

namespace codes {
[[noreturn]] void failInvalidCode(const QMJSONValue& value, std::string_view typeName, std::int64_t code);
[[noreturn]] void failInvalidCode(const QMJSONValue& value, std::string_view typeName, std::string_view code);
}  // namespace codes

// JSON: an integer code from a JSON number with a whole value, a text code
// from a JSON string; anything else is a type mismatch. An unlisted code takes
// the fallback case, or fails the record for a strict enumeration.
template <class E>
struct JSONDecode<E, std::enable_if_t<QMCode<E>>> {
    static E decode(const QMJSONValue& value) {
        if constexpr (QMIntegerCode<E>) {
            return decoded(value, value.decode<std::int64_t>());
        } else {
            return decoded(value, value.string());
        }
    }

  private:
    template <class Code>
    static E decoded(const QMJSONValue& value, const Code& code) {
        if (const auto result = decodedFromRawValue<E>(code)) return *result;
        if constexpr (!QMCodeTraits<E>::fallback.has_value()) {
            codes::failInvalidCode(value, QMCodeTraits<E>::typeName, code);
        }
        // Unreachable: a fallback case always decodes.
        return *QMCodeTraits<E>::fallback;
    }
};

}  // namespace qm
