/*
 * Defines the actions an event can report in two parallel enumerations, one with integer codes and
 * one with text codes. Their QMCodeTraits tables hold the codes, and two noexcept functions
 * convert between the enumerations. A new action has to be added to both enumerations, both tables
 * and both functions.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "shared/models/QMCodeTraits.h"

namespace qm {

// What an event did. `delete_` is the case the server knows as `delete` (a reserved word here).
enum class QMEventActionType {
    // The values here are not the codes. They agree up to newProcess (9) and then part: read has
    // the value 10 but the code 11, and osEventLog 13 but 15.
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

// The text form of the same actions.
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

template <>
struct QMCodeTraits<QMEventActionType> {
    using E = QMEventActionType;
    static constexpr std::string_view typeName = "QMEventActionType";
    // Codes 10 and 12 are not assigned, so a decoder can meet an integer in this range that
    // matches no row.
    static constexpr QMCodeEntry<E, std::int64_t> entries[] = {
        {E::none, 0, "none"},
        {E::baseline, 1, "baseline"},
        {E::configuration, 2, "configuration"},
        {E::delete_, 3, "delete"},
        {E::elevate, 4, "elevate"},
        {E::execute, 5, "execute"},
        {E::install, 6, "install"},
        {E::move, 7, "move"},
        {E::network, 8, "network"},
        {E::newProcess, 9, "newProcess"},
        {E::read, 11, "read"},
        {E::uninstall, 13, "uninstall"},
        {E::write, 14, "write"},
        {E::osEventLog, 15, "osEventLog"},
    };
    // An unknown code decodes as none, so a record with an unfamiliar action is still accepted.
    static constexpr std::optional<E> fallback = E::none;
    static constexpr bool encodes = true;
};

// Neither decoded nor encoded: only its codes are used.
template <>
struct QMCodeTraits<QMEventActionTypeStr> {
    using E = QMEventActionTypeStr;
    static constexpr std::string_view typeName = "QMEventActionTypeStr";
    // The second column is the code and can differ from the name in the third: elevation is
    // written "elevate", readFile "read" and osEventLog "oseventlog".
    static constexpr QMCodeEntry<E, std::string_view> entries[] = {
        {E::none, "none", "none"},
        {E::configuration, "configuration", "configuration"},
        {E::osEventLog, "oseventlog", "osEventLog"},
        {E::uninstall, "uninstall", "uninstall"},
        {E::execute, "execute", "execute"},
        {E::newProcess, "newprocess", "newProcess"},
        {E::baseline, "baseline", "baseline"},
        {E::network, "network", "network"},
        {E::elevation, "elevate", "elevation"},
        {E::readFile, "read", "readFile"},
        {E::writeFile, "write", "writeFile"},
        {E::deleteFile, "delete", "deleteFile"},
        {E::moveFile, "move", "moveFile"},
        {E::installFile, "install", "installFile"},
    };
    static constexpr std::optional<E> fallback = std::nullopt;
    static constexpr bool encodes = false;
};

// The two forms correspond row by row.
QMEventActionTypeStr toEventActionTypeStr(QMEventActionType type) noexcept;
QMEventActionType toEventActionType(QMEventActionTypeStr type) noexcept;

}  // namespace qm
