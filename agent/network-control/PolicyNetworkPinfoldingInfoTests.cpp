/*
 * Checks which parts of a question make two cache keys the same. key builds a key from one fixed
 * decision, altered by an optional callback, and the test compares a table of such variants with
 * the unaltered key. Pairs that are equal must hash alike as well.
 */
#include "agent/network-control/PolicyNetworkPinfoldingInfo.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "shared/models/QMPinfoldingPolicy.h"

namespace qm {
namespace {

PolicyDecision confined() {
    PolicyDecision decision;
    decision.policyActionId = QMPolicyActionId::permit;
    // C3 A9 is the single code point U+00E9. The decomposed row in the table spells the same
    // letter as a plain e followed by U+0301, bytes CC 81.
    decision.name = "Caf\xC3\xA9";  // composed
    decision.applicationId = "app-1";
    decision.policyId = "p-1";
    decision.applicationName = "Browser";
    decision.policyEventType = QMEventActionType::execute;
    decision.pinfold = true;
    decision.pinfoldingPolicy = QMPinfoldingPolicy(
        false, false, true, {},
        {QMPinfoldingNetworkPolicy(
            QMPinfoldingNetworkPolicyServer(QMPinfoldingNetworkPolicyServerType::tag, "T1", "tag:T1"), -1,
            QMPinfoldingAction::permit)},
        {});
    return decision;
}

PolicyNetworkPinfoldingInfo key(const std::function<void(PolicyDecision&)>& changeDecision = {},
                                std::string hostname = "10.0.0.1", std::string flowDomain = "a.example",
                                int64_t port = 443) {
    // The change is applied to the full decision before make trims it, so a case can alter a part
    // the key drops, such as the network rules, and show that it has no effect.
    PolicyDecision decision = confined();
    // Calling an empty std::function throws, hence the test for the default.
    if (changeDecision) changeDecision(decision);
    return PolicyNetworkPinfoldingInfo::make(decision, std::move(hostname), std::move(flowDomain), port);
}

TEST(PolicyNetworkPinfoldingInfoTest, KeysAreEqualByTheDecisionsEqualityHostDomainAndPort) {
    struct Case {
        const char* what;
        PolicyNetworkPinfoldingInfo other;
        bool equal;
    };
    // The first four rows vary nothing, or only what the decision's equality disregards. Each
    // later row changes a single compared part, so a part left out of the comparison fails under
    // its own name.
    const Case cases[] = {
        {"the same question", key(), true},
        {"other network rules", key([](PolicyDecision& d) { d.pinfoldingPolicy.reset(); }), true},
        {"another application id", key([](PolicyDecision& d) { d.applicationId = "app-2"; }), true},
        {"the name decomposed", key([](PolicyDecision& d) { d.name = "Cafe\xCC\x81"; }), true},
        {"another action", key([](PolicyDecision& d) { d.policyActionId = QMPolicyActionId::deny; }), false},
        {"another name", key([](PolicyDecision& d) { d.name = "Other"; }), false},
        {"another application name", key([](PolicyDecision& d) { d.applicationName = "Mail"; }), false},
        {"another event type", key([](PolicyDecision& d) { d.policyEventType = QMEventActionType::none; }),
         false},
        {"another policy id", key([](PolicyDecision& d) { d.policyId = "p-2"; }), false},
        {"another host", key({}, "10.0.0.2"), false},
        {"another domain", key({}, "10.0.0.1", "b.example"), false},
        {"no domain", key({}, "10.0.0.1", ""), false},
        {"another port", key({}, "10.0.0.1", "a.example", 80), false},
        {"no port number", key({}, "10.0.0.1", "a.example", -1), false},
    };
    const PolicyNetworkPinfoldingInfo asked = key();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(asked == c.other, c.equal);
        if (c.equal) {
            // Unequal keys may collide, so hashes are compared for equal ones only.
            EXPECT_EQ(std::hash<PolicyNetworkPinfoldingInfo>{}(asked),
                      std::hash<PolicyNetworkPinfoldingInfo>{}(c.other));
        }
    }
}

}  // namespace
}  // namespace qm
