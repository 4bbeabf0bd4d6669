/*
 * Checks, row by row, how one stored number reads in each of the four code types, then that an
 * elevation status survives being stored and read back. The rows hold both listed and unlisted
 * codes, so a change to a listed code or to a fallback shows up here.
 */
#include "shared/models/QMStoredPolicyCodes.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

// The code -1 is itself listed, so it reads as unknown in each type and not as the fallback that
// -2 gets.
TEST(QMStoredPolicyCodes, UnlistedCodesReadAsTheirFallback) {
    struct Case {
        std::int64_t code;
        QMMonitorOnly monitorOnly;
        std::optional<QMElevationStatus> elevationStatus;
        QMPinfoldingAction action;
        QMPinfoldingFilePermission permission;
    } cases[] = {
        {-2, QMMonitorOnly::inherit, std::nullopt, QMPinfoldingAction::permit,
         QMPinfoldingFilePermission::write},
        {-1, QMMonitorOnly::unknown, QMElevationStatus::unknown, QMPinfoldingAction::unknown,
         QMPinfoldingFilePermission::unknown},
        {0, QMMonitorOnly::inherit, QMElevationStatus::doNotElevate, QMPinfoldingAction::permit,
         QMPinfoldingFilePermission::read},
        {1, QMMonitorOnly::secure, QMElevationStatus::allowElevation, QMPinfoldingAction::permit,
         QMPinfoldingFilePermission::write},
        {2, QMMonitorOnly::monitor, QMElevationStatus::elevateSilently, QMPinfoldingAction::deny,
         QMPinfoldingFilePermission::write},
        {3, QMMonitorOnly::inherit, QMElevationStatus::silentRevokeElevation, QMPinfoldingAction::permit,
         QMPinfoldingFilePermission::write},
        {5, QMMonitorOnly::inherit, std::nullopt, QMPinfoldingAction::permit,
         QMPinfoldingFilePermission::write},
        {7, QMMonitorOnly::inherit, std::nullopt, QMPinfoldingAction::permit,
         QMPinfoldingFilePermission::write},
    };
    for (const auto& c : cases) {
        // Names the code in a failure's output, as the cases share the same four expectations.
        SCOPED_TRACE(c.code);
        EXPECT_EQ(monitorOnlyFromStoredCode(c.code), c.monitorOnly);
        EXPECT_EQ(elevationStatusFromStoredCode(c.code), c.elevationStatus);
        EXPECT_EQ(pinfoldingActionFromStoredCode(c.code), c.action);
        EXPECT_EQ(pinfoldingFilePermissionFromStoredCode(c.code), c.permission);
    }
}

// An absent status is stored as -2 and must come back absent, not as doNotElevate, whose code is
// 0.
TEST(QMStoredPolicyCodes, ElevationStatusRoundTripsAbsenceIncluded) {
    for (const auto status :
         {std::optional<QMElevationStatus>(), std::optional(QMElevationStatus::unknown),
          std::optional(QMElevationStatus::doNotElevate), std::optional(QMElevationStatus::allowElevation),
          std::optional(QMElevationStatus::elevateSilently),
          std::optional(QMElevationStatus::silentRevokeElevation)}) {
        EXPECT_EQ(elevationStatusFromStoredCode(storedCode(status)), status);
    }
}

}  // namespace
}  // namespace qm
