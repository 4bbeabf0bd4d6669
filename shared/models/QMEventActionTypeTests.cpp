/*
 * Walks the integer code table to check that converting an action to its text form and back
 * returns the same action, then pins two text codes that differ from their enumerator names.
 */
#include "shared/models/QMEventActionType.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(QMEventActionType, FormsCorrespondRowByRow) {
    for (const auto& entry : QMCodeTraits<QMEventActionType>::entries) {
        const QMEventActionTypeStr text = toEventActionTypeStr(entry.value);
        EXPECT_EQ(toEventActionType(text), entry.value);
    }
    EXPECT_EQ(rawValue(toEventActionTypeStr(QMEventActionType::delete_)), "delete");
    EXPECT_EQ(rawValue(toEventActionTypeStr(QMEventActionType::elevate)), "elevate");
    EXPECT_EQ(toEventActionTypeStr(QMEventActionType::elevate), QMEventActionTypeStr::elevation);
}

}  // namespace
}  // namespace qm
