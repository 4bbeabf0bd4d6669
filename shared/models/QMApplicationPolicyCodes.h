/*
 * Defines two enumerations used by application policies, together with the tables that tie each
 * enumerator to its integer code and its name. The tables specialize QMCodeTraits, so generic code
 * can work on either enumeration through the same member names.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "shared/models/QMCodeTraits.h"

namespace qm {

// Whether an application policy is enforced or only watched.
enum class QMMonitorOnly { unknown, inherit, secure, monitor };

// What an application policy lets a program do about elevation; process events report it back.
enum class QMElevationStatus {
    // Being first, this is the value of a zero-initialized status.
    unknown,
    doNotElevate,
    allowElevation,
    elevateSilently,
    silentRevokeElevation
};

template <>
struct QMCodeTraits<QMMonitorOnly> {
    using E = QMMonitorOnly;
    static constexpr std::string_view typeName = "QMMonitorOnly";
    // The code is not the enumerator's underlying value: secure has code 1 but underlying value 2,
    // so a cast between integer and enumeration gives the wrong result. Go through this table.
    static constexpr QMCodeEntry<E, std::int64_t> entries[] = {{E::unknown, -1, "unknown"},
                                                               {E::inherit, 0, "inherit"},
                                                               {E::secure, 1, "secure"},
                                                               {E::monitor, 2, "monitor"}};
    static constexpr std::optional<E> fallback = E::unknown;
    static constexpr bool encodes = true;
};

template <>
struct QMCodeTraits<QMElevationStatus> {
    using E = QMElevationStatus;
    static constexpr std::string_view typeName = "QMElevationStatus";
    // Here too codes and underlying values are one apart: allowElevation is code 1 and underlying
    // value 2.
    static constexpr QMCodeEntry<E, std::int64_t> entries[] = {
        {E::unknown, -1, "unknown"},
        {E::doNotElevate, 0, "doNotElevate"},
        {E::allowElevation, 1, "allowElevation"},
        {E::elevateSilently, 2, "elevateSilently"},
        {E::silentRevokeElevation, 3, "silentRevokeElevation"},
    };
    static constexpr std::optional<E> fallback = E::unknown;
    static constexpr bool encodes = true;
};

}  // namespace qm
