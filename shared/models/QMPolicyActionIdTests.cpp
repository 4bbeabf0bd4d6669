/*
 * Runs each action through both refusal tests, in its numeric and its text enum, and expects the
 * same answers from both.
 */
#include "shared/models/QMPolicyActionId.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(QMPolicyActionId, DeniedActions) {
    struct Case {
        QMPolicyActionId action;
        bool denied, withRequest;
    } cases[] = {
        {QMPolicyActionId::none, false, false},        {QMPolicyActionId::permit, false, false},
        {QMPolicyActionId::deny, true, false},         {QMPolicyActionId::denyWithRequest, true, true},
        {QMPolicyActionId::installMode, false, false}, {QMPolicyActionId::missingCoreFiles, false, false},
        {QMPolicyActionId::pinFolded, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(caseName(c.action));
        EXPECT_EQ(isDenied(c.action), c.denied);
        EXPECT_EQ(isDeniedWithRequest(c.action), c.withRequest);
        // Carries the case over by position, then sends it through its code and back: deny becomes
        // the text enum's deny, then "2", then deny again. The dereference needs that code to be
        // in the table.
        const auto text =
            *fromRawValue<QMPolicyActionIdStr>(rawValue(QMPolicyActionIdStr(static_cast<int>(c.action))));
        EXPECT_EQ(isDenied(text), c.denied);
        EXPECT_EQ(isDeniedWithRequest(text), c.withRequest);
    }
}

}  // namespace
}  // namespace qm
