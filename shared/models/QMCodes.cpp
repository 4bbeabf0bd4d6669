/*
 * Holds the non-template part of the code handling: conversion between the two event action
 * enumerations, the JSON writers and the errors for invalid codes. The to_json templates look up a
 * case's code and pass it to the write overload for its type, so the full JSON library is needed
 * here and not in the header. The table order of the enumerations is also asserted when this
 * source is compiled.
 */
#include "shared/models/QMCodes.h"

#include <string>

#include <nlohmann/json.hpp>

namespace qm {

namespace {

// rawValue and caseName index the tables by a case's underlying value.
using codes::declaredInTableOrder;

// entryOf makes the same check, but only for enumerations it is instantiated with. Listing them
// here catches a misplaced row even when nothing asks for its code or name. A new enumeration
// needs its own line.
static_assert(declaredInTableOrder<QMPolicyActionId>());
static_assert(declaredInTableOrder<QMPolicyActionIdStr>());
static_assert(declaredInTableOrder<QMEventActionType>());
static_assert(declaredInTableOrder<QMEventActionTypeStr>());
static_assert(declaredInTableOrder<QMMaintenanceType>());
static_assert(declaredInTableOrder<QMMonitorOnly>());
static_assert(declaredInTableOrder<QMElevationStatus>());
static_assert(declaredInTableOrder<QMAppliesToType>());
static_assert(declaredInTableOrder<QMConfigurationType>());
static_assert(declaredInTableOrder<QMConfigurationGroupId>());
static_assert(declaredInTableOrder<QMConfigurationId>());
static_assert(declaredInTableOrder<QMNetworkAccessRuleType>());
static_assert(declaredInTableOrder<QMNetworkAccessRuleLocationType>());
static_assert(declaredInTableOrder<QMNotificationType>());
static_assert(declaredInTableOrder<QMTransactionType>());
static_assert(declaredInTableOrder<QMEncryptionStatus>());
static_assert(declaredInTableOrder<QMStoragePolicyType>());

}  // namespace

// The two enumerations are declared in different orders, so a cast cannot replace this switch:
// delete_ is position 3 here, and position 3 in the text form is uninstall.
QMEventActionTypeStr toEventActionTypeStr(QMEventActionType type) noexcept {
    using T = QMEventActionType;
    using S = QMEventActionTypeStr;
    switch (type) {
        case T::none:
            return S::none;
        case T::baseline:
            return S::baseline;
        case T::configuration:
            return S::configuration;
        case T::delete_:
            return S::deleteFile;
        case T::elevate:
            // The case names differ, but the text code of elevation is "elevate".
            return S::elevation;
        case T::execute:
            return S::execute;
        case T::install:
            return S::installFile;
        case T::move:
            return S::moveFile;
        case T::network:
            return S::network;
        case T::newProcess:
            return S::newProcess;
        case T::read:
            return S::readFile;
        case T::uninstall:
            return S::uninstall;
        case T::write:
            return S::writeFile;
        case T::osEventLog:
            return S::osEventLog;
    }
    // Reached only when the argument holds a value that is no declared case, for example after a
    // cast from an integer.
    return S::none;
}

// Exact inverse of toEventActionTypeStr, so converting there and back returns the starting case. A
// new action needs a branch in both switches, or it turns into none.
QMEventActionType toEventActionType(QMEventActionTypeStr type) noexcept {
    using T = QMEventActionType;
    using S = QMEventActionTypeStr;
    switch (type) {
        case S::none:
            return T::none;
        case S::configuration:
            return T::configuration;
        case S::osEventLog:
            return T::osEventLog;
        case S::uninstall:
            return T::uninstall;
        case S::execute:
            return T::execute;
        case S::newProcess:
            return T::newProcess;
        case S::baseline:
            return T::baseline;
        case S::network:
            return T::network;
        case S::elevation:
            return T::elevate;
        case S::readFile:
            return T::read;
        case S::writeFile:
            return T::write;
        case S::deleteFile:
            return T::delete_;
        case S::moveFile:
            return T::move;
        case S::installFile:
            return T::install;
    }
    return T::none;
}

namespace codes {
void write(nlohmann::ordered_json& json, std::int64_t code) {
    json = code;
}
void write(nlohmann::ordered_json& json, std::string_view code) {
    // The view is copied into a std::string, so the JSON value does not depend on the storage
    // behind the code.
    json = std::string(code);
}
// json and ordered_json are distinct types, so each needs its own pair of writers.
void write(nlohmann::json& json, std::int64_t code) {
    json = code;
}
void write(nlohmann::json& json, std::string_view code) {
    json = std::string(code);
}

// JSONDecode calls this only for an enumeration without a fallback. It is declared noreturn, so
// failDataCorrupted has to leave by throwing. For code 12 the message ends in "from invalid Int
// value 12".
void failInvalidCode(const QMJSONValue& value, std::string_view typeName, std::int64_t code) {
    value.failDataCorrupted("Cannot initialize " + std::string(typeName) + " from invalid Int value " +
                            std::to_string(code));
}

// Text codes appear in the message as received, without quotes.
void failInvalidCode(const QMJSONValue& value, std::string_view typeName, std::string_view code) {
    value.failDataCorrupted("Cannot initialize " + std::string(typeName) + " from invalid String value " +
                            std::string(code));
}
}  // namespace codes

}  // namespace qm
