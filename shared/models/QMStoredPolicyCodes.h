#pragma once

#include <cstdint>
#include <optional>

#include "shared/models/QMApplicationPolicyCodes.h"
#include "shared/models/QMCodeTraits.h"
#include "shared/models/QMPinfoldingPolicy.h"

// What the codes kept in the policy store read back as. The store outlives the
// agent that wrote it, so a row may carry a code no case has (a newer agent's,
// a damaged row). The codes that decide whether a record is usable at all
// (actions, storage policy types, encryption options, network rule and
// location types) are read strictly with fromRawValue, and an unlisted one
// drops the record or the part of it; the codes below have a reading of their
// own for an unlisted value.

namespace qm {

// An unlisted monitoring mode follows the computer's setting.
constexpr QMMonitorOnly monitorOnlyFromStoredCode(std::int64_t code) noexcept {
    return fromRawValue<QMMonitorOnly>(code).value_or(QMMonitorOnly::inherit);
}

// An unlisted elevation code is a policy that names no elevation status.
constexpr std::optional<QMElevationStatus> elevationStatusFromStoredCode(std::int64_t code) noexcept {
    return fromRawValue<QMElevationStatus>(code);
}

// What a policy without an elevation status is stored as: a code no status
// has, so that it reads back without one. Storing a status's code instead would
// turn the server's silence into a decision at the next start.
inline constexpr std::int64_t kNoElevationStatusStoredCode = -2;
static_assert(!fromRawValue<QMElevationStatus>(kNoElevationStatusStoredCode));

constexpr std::int64_t storedCode(std::optional<QMElevationStatus> status) noexcept {
    return status ? rawValue(*status) : kNoElevationStatusStoredCode;
}

// A confinement rule with an unlisted action permits.
constexpr QMPinfoldingAction pinfoldingActionFromStoredCode(std::int64_t code) noexcept {
    return fromRawValue<QMPinfoldingAction>(code).value_or(QMPinfoldingAction::permit);
}

// A file rule with an unlisted permission is about writing.
constexpr QMPinfoldingFilePermission pinfoldingFilePermissionFromStoredCode(std::int64_t code) noexcept {
    return fromRawValue<QMPinfoldingFilePermission>(code).value_or(QMPinfoldingFilePermission::write);
}

}  // namespace qm
