/*
 * Checks a decision's equality, hash, implicit-permit test and cache cost, mostly through tables
 * of cases. The equality tests start from one filled-in decision and alter it, and the trace
 * message names the case that failed. The cost test grows a decision in steps, from a default one
 * to one with a confinement rule of each kind.
 */
#include "shared/policy/PolicyDecision.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace qm {
namespace {

// Fills the five compared fields and the application id with values that differ from those the
// cases below assign; a case that assigned the same value would prove nothing.
PolicyDecision baseDecision() {
    PolicyDecision decision;
    decision.policyActionId = QMPolicyActionId::deny;
    decision.name = "Block tools";
    decision.applicationId = "app";
    decision.policyId = "12";
    decision.applicationName = "Tools";
    decision.policyEventType = QMEventActionType::execute;
    return decision;
}

TEST(PolicyDecisionTest, EqualityAndHashCoverTheFiveNamingFieldsOnly) {
    const struct {
        const char* name;
        std::function<void(PolicyDecision&)> change;
        bool equal;
    } cases[] = {
        {"application id", [](PolicyDecision& d) { d.applicationId = "other"; }, true},
        {"monitor only", [](PolicyDecision& d) { d.monitorOnly = QMMonitorOnly::monitor; }, true},
        {"flags",
         [](PolicyDecision& d) {
             // These flags default to false, so the case changes each of them; one that entered
             // equality would make it fail.
             d.reportPolicyAudit = d.showNotification = d.pinfold = d.killRunningProcess =
                 d.isSelfApprovalAllowed = true;
             d.elevationStatus = QMElevationStatus::allowElevation;
         },
         true},
        {"confinement",
         [](PolicyDecision& d) { d.pinfoldingPolicy = QMPinfoldingPolicy(true, true, true, {}, {}, {}); },
         true},
        {"action", [](PolicyDecision& d) { d.policyActionId = QMPolicyActionId::permit; }, false},
        {"name", [](PolicyDecision& d) { d.name = "Other"; }, false},
        {"policy id", [](PolicyDecision& d) { d.policyId = "13"; }, false},
        {"application name", [](PolicyDecision& d) { d.applicationName = "Other"; }, false},
        {"event type", [](PolicyDecision& d) { d.policyEventType = QMEventActionType::elevate; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PolicyDecision changed = baseDecision();
        c.change(changed);
        EXPECT_EQ(changed == baseDecision(), c.equal);
        // Unequal decisions may still collide, so hashes are compared just where equality is
        // expected.
        if (c.equal) {
            EXPECT_EQ(changed.hashValue(), baseDecision().hashValue());
        }
    }
}

// Names come from the server in whichever Unicode form it stored them: a
// decision keyed on "Café" composed and one keyed on it decomposed are the
// same decision, so network confinement verdicts cached for one serve the other.
TEST(PolicyDecisionTest, NamesEqualAsCanonicalTextMakeEqualDecisions) {
    const struct {
        const char* name;
        // A member pointer lets one loop put both spellings into whichever field the case names.
        std::string PolicyDecision::*field;
        std::string composed;
        // The policy id case stacks two marks: "s", dot below and dot above must compose to the
        // single U+1E69.
        std::string decomposed;
    } cases[] = {
        {"name", &PolicyDecision::name, "Caf\u00E9", "Cafe\u0301"},
        {"application name", &PolicyDecision::applicationName, "\u00C5ngstr\u00F6m", "A\u030Angstro\u0308m"},
        {"policy id", &PolicyDecision::policyId, "\u1E69", "s\u0323\u0307"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PolicyDecision composed = baseDecision();
        PolicyDecision decomposed = baseDecision();
        composed.*c.field = c.composed;
        decomposed.*c.field = c.decomposed;
        EXPECT_EQ(composed, decomposed);
        EXPECT_EQ(composed.hashValue(), decomposed.hashValue());
        // One extra letter must break the equality, which shows that normalising does not make
        // differing texts agree.
        decomposed.*c.field += "x";
        EXPECT_FALSE(composed == decomposed);
    }
}

TEST(PolicyDecisionTest, ImplicitPermitIsAPermitWithoutNameAndPolicyId) {
    // Each case after the first breaks one condition: the policy id, the name, then the action.
    const struct {
        const char* name;
        QMPolicyActionId action;
        std::string policyName;
        std::string policyId;
        bool implicit;
    } cases[] = {
        {"built-in permit", QMPolicyActionId::permit, "", "", true},
        {"permit with a policy id", QMPolicyActionId::permit, "", "12", false},
        {"permit with a name", QMPolicyActionId::permit, "Default", "", false},
        {"deny with empty texts", QMPolicyActionId::deny, "", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PolicyDecision decision;
        decision.policyActionId = c.action;
        decision.name = c.policyName;
        decision.policyId = c.policyId;
        EXPECT_EQ(decision.isImplicitPermit(), c.implicit);
    }
}

TEST(PolicyDecisionTest, MemorySizeCountsTextsAndConfinementRules) {
    PolicyDecision builtIn;
    // With no texts and no confinement, the fixed base is all that is left.
    EXPECT_EQ(builtIn.valueInMemorySize(), 120);

    PolicyDecision named;
    named.name = "abc";
    named.policyId = "12";
    EXPECT_EQ(named.valueInMemorySize(), 125);

    PolicyDecision confined = named;
    confined.applicationId = "é";  // one character in two bytes
    confined.pinfoldingPolicy = QMPinfoldingPolicy(
        true, true, true,
        {QMPinfoldingFilePolicy("/tmp/a\\b", QMPinfoldingAction::deny, QMPinfoldingFilePermission::write)},
        {QMPinfoldingNetworkPolicy(QMPinfoldingNetworkPolicyServer("tag:web"), 443,
                                   QMPinfoldingAction::deny)},
        {QMPinfoldingAssociatedApplicationPolicy("Tool", "app-1")});
    const auto& rule = confined.pinfoldingPolicy->pfFilePolicy().front();
    // Both forms of the path count. Here size() gives bytes, which equal characters because the
    // path is ASCII; the escaped form is read from the rule, so its length is not fixed in the
    // test.
    const int64_t fileRule =
        static_cast<int64_t>(rule.path().path().size() + rule.path().pathWithEscapedBackslash().size()) +
        PolicyDecision::fileRuleRecordSize;
    // Adds 1 for the application id, 4 + 5 + 32 = 41 for "Tool" and "app-1", and 7 + 56 = 63 for
    // "tag:web"; the port adds nothing. Without the file rule that comes to 230.
    EXPECT_EQ(confined.valueInMemorySize(), 125 + 1 + fileRule + (4 + 5 + 32) + (7 + 56));
}

}  // namespace
}  // namespace qm
