/*
 * Defines the orders a server can give a computer, the tables that tie wire numbers to them, and
 * the record that pairs an order with its argument. Decoding looks a number up in the matching
 * table, and the argument keeps whichever of its two forms arrived. Callers ask for one form and
 * get null when the other is held.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "shared/models/QMCodeTraits.h"

namespace qm {

// What the server orders a computer to do. Decoding is strict: a code outside
// 1–20 is corrupted data and fails the record.
enum class QMServiceActionType {
    restart,
    rebuildAppsDatabase,
    rebuildPinfoldedPaths,
    rebuildAzureADDatabase,
    isolateComputer,
    unisolateComputer,
    lockdownComputer,
    unlockComputer,
    screenLockComputer,
    checkForUpdates,
    resolvedHealthCenterAlert,
    rebuildCoreDatabase,
    rebuildTags,
    uploadMemoryDump,
    uploadLogFiles,
    uploadAgentFile,
    resolveOpsActions,
    rebuildOpsDatabase,
    remediationServiceState,
    deleteFile
};

template <>
struct QMCodeTraits<QMServiceActionType> {
    using E = QMServiceActionType;
    // Wire codes start at 1 but the enumerators count from 0, so the two must not be cast into
    // each other: code 5 is isolateComputer, while the enumerator with the value 5 is
    // unisolateComputer. A new order needs its own entry here as well as an enumerator.
    static constexpr QMCodeEntry<E, std::int64_t> entries[] = {
        {E::restart, 1, "restart"},
        {E::rebuildAppsDatabase, 2, "rebuildAppsDatabase"},
        {E::rebuildPinfoldedPaths, 3, "rebuildPinfoldedPaths"},
        {E::rebuildAzureADDatabase, 4, "rebuildAzureADDatabase"},
        {E::isolateComputer, 5, "isolateComputer"},
        {E::unisolateComputer, 6, "unisolateComputer"},
        {E::lockdownComputer, 7, "lockdownComputer"},
        {E::unlockComputer, 8, "unlockComputer"},
        {E::screenLockComputer, 9, "screenLockComputer"},
        {E::checkForUpdates, 10, "checkForUpdates"},
        {E::resolvedHealthCenterAlert, 11, "resolvedHealthCenterAlert"},
        {E::rebuildCoreDatabase, 12, "rebuildCoreDatabase"},
        {E::rebuildTags, 13, "rebuildTags"},
        {E::uploadMemoryDump, 14, "uploadMemoryDump"},
        {E::uploadLogFiles, 15, "uploadLogFiles"},
        {E::uploadAgentFile, 16, "uploadAgentFile"},
        {E::resolveOpsActions, 17, "resolveOpsActions"},
        {E::rebuildOpsDatabase, 18, "rebuildOpsDatabase"},
        {E::remediationServiceState, 19, "remediationServiceState"},
        {E::deleteFile, 20, "deleteFile"},
    };
    static constexpr std::optional<E> fallback = std::nullopt;
    static constexpr bool encodes = false;
    static constexpr std::string_view typeName = "QMServiceActionType";
};

enum class QMRemediatorAction { start, stop };

template <>
struct QMCodeTraits<QMRemediatorAction> {
    using E = QMRemediatorAction;
    // With no fallback below, a code such as 0 or 3 names neither action and is not read as one of
    // them.
    static constexpr QMCodeEntry<E, std::int64_t> entries[] = {{E::start, 1, "start"}, {E::stop, 2, "stop"}};
    static constexpr std::optional<E> fallback = std::nullopt;
    static constexpr bool encodes = false;
    static constexpr std::string_view typeName = "QMRemediatorAction";
};

// The argument of a service action: a whole number or a text. The number 5
// and the text "5" are different values.
struct QMServiceActionValue {
    // The alternative held is what tells the forms apart: variants compare unequal when their
    // alternatives differ, before the contents are looked at.
    std::variant<std::int64_t, std::string> value;

    static QMServiceActionValue intValue(std::int64_t number) { return {number}; }
    static QMServiceActionValue stringValue(std::string text) { return {std::move(text)}; }

    // Null when a text is held. The pointer leads into this object, so it must not outlive the
    // value or be kept across an assignment to it.
    const std::int64_t* asInt() const noexcept { return std::get_if<std::int64_t>(&value); }
    const std::string* asString() const noexcept { return std::get_if<std::string>(&value); }

    bool operator==(const QMServiceActionValue&) const = default;

    // A whole 64-bit number first, else a text; anything else is corrupted.
    static QMServiceActionValue fromJSONValue(const QMJSONValue& json);
};

struct QMServiceAction {
    QMServiceActionType type;
    // None means the action came without an argument, which differs from an argument that is an
    // empty text or 0.
    std::optional<QMServiceActionValue> value;

    QMServiceAction(QMServiceActionType type, std::optional<QMServiceActionValue> value)
        : type(type), value(std::move(value)) {}

    bool operator==(const QMServiceAction& other) const;

    // "type" required, "value" optional.
    static QMServiceAction fromJSON(const QMJSONObject& json);
};

}  // namespace qm
