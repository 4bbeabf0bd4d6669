/*
 * Checks which hosts the in-memory storage lets a confined process reach, and when that answer may
 * come from the cache. The fixture loads eight service tag items under three tag ids; the helpers
 * build decisions that lead to those tags either through explicit rules or through the decision's
 * policy id. Because answers are cached, the table test empties the caches before each question,
 * while the cache test changes the tags unseen and takes an outdated answer as proof that nothing
 * was recomputed.
 */
#include "agent/network-control/NetworkPoliciesInternalStorage.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared/models/QMPinfoldingPolicy.h"
#include "shared/models/QMTransactionType.h"

namespace qm {
namespace {

using A = QMPinfoldingAction;

QMServiceTagItem item(int64_t id, const std::string& tagId, const std::string& value) {
    return QMServiceTagItem(id, tagId, QMServiceTagItemValue(value), QMTransactionType::add, 0, "apps");
}

// A port of -1 makes a rule for any port: the table below expects such a rule to match port 443
// and also an endpoint whose own port is -1.
QMPinfoldingNetworkPolicy rule(const std::string& tagId, int64_t port, A action) {
    return QMPinfoldingNetworkPolicy(
        QMPinfoldingNetworkPolicyServer(QMPinfoldingNetworkPolicyServerType::tag, tagId, "tag:" + tagId),
        port, action);
}

// A decision without a confinement policy.
PolicyDecision unconfined(const std::string& policyId) {
    // `pinfoldingPolicy` stays unset, so the answer has to come from the tag whose id equals
    // `policyId`.
    PolicyDecision made;
    made.policyActionId = QMPolicyActionId::permit;
    made.name = "Confined";
    made.policyId = policyId;
    made.pinfold = true;
    return made;
}

PolicyDecision decision(const std::string& policyId, std::vector<QMPinfoldingNetworkPolicy> rules) {
    PolicyDecision made = unconfined(policyId);
    // Empty `rules` still set a policy, which makes "no rules" a different input from "no
    // confinement policy"; the table expects both to end at the policy id's tag.
    made.pinfoldingPolicy = QMPinfoldingPolicy(false, false, true, {}, std::move(rules), {});
    return made;
}

class NetworkPoliciesInternalStorageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // T1 holds a star pattern and a range, T2 exact texts and addresses of both families, T3
        // the `?` forms. "?.sample.net" has no star, so its `?` is expected to be a plain
        // character.
        storage.setPolicies({}, {item(1, "T1", "*.example.com"), item(2, "T1", "IPv4:10.0.0.0/8"),
                                 item(3, "T2", "example.com"), item(4, "T2", "IPv6:fd00::/8"),
                                 item(5, "T2", "IPv4:192.168.1.1"), item(6, "T2", "IPv4:172.16.*"),
                                 item(7, "T3", "?.example.*"), item(8, "T3", "?.sample.net")});
    }

    NetworkPoliciesInternalStorage storage;
};

TEST_F(NetworkPoliciesInternalStorageTest, AnswersFromTheRulesThenFromThePolicyIdTag) {
    const auto permitT1 = std::vector{rule("T1", -1, A::permit)};
    const auto permitThenDeny = std::vector{rule("T1", -1, A::permit), rule("T1", -1, A::deny)};
    struct Case {
        const char* what;
        PolicyDecision decision;
        std::string hostname;
        int64_t port;
        std::string flowDomain;
        bool allowed;
    };
    const Case cases[] = {
        {"pattern on the domain, any case", decision("none", permitT1), "93.184.216.34", 443,
         "API.Example.COM", true},
        {"range holds the host", decision("none", permitT1), "10.2.3.4", 443, "", true},
        {"range misses the host", decision("none", permitT1), "11.0.0.1", 443, "", false},
        {"a later deny wins over the domain", decision("none", permitThenDeny), "1.2.3.4", 443,
         "api.example.com", false},
        {"a later deny wins over the range", decision("none", permitThenDeny), "10.2.3.4", 443, "", false},
        {"deny matching nothing leaves the default", decision("none", permitThenDeny), "11.0.0.1", 443, "",
         false},
        {"port rule meets its port", decision("none", {rule("T1", 443, A::permit)}), "10.2.3.4", 443, "",
         true},
        {"port rule misses another port", decision("none", {rule("T1", 443, A::permit)}), "10.2.3.4", 80, "",
         false},
        {"a non-numeric port meets no port rule", decision("none", {rule("T1", 443, A::permit)}), "10.2.3.4",
         -1, "", false},
        {"a non-numeric port meets an any-port rule", decision("none", permitT1), "10.2.3.4", -1, "", true},
        {"unknown then permit: permit",
         decision("none", {rule("T1", -1, A::unknown), rule("T1", -1, A::permit)}), "10.2.3.4", 1, "", true},
        {"permit then unknown: unknown",
         decision("none", {rule("T1", -1, A::permit), rule("T1", -1, A::unknown)}), "10.2.3.4", 1, "", false},
        {"a rule naming no held tag never matches", decision("T1", {rule("T9", -1, A::deny)}), "10.2.3.4", 1,
         "", true},
        {"no confinement policy: the policy id's tag", unconfined("T1"), "10.9.9.9", 1, "", true},
        {"no rules: the policy id's tag", decision("T1", {}), "", 1, "www.example.com", true},
        {"empty policy id", unconfined(""), "10.9.9.9", 1, "www.example.com", false},
        {"exact text keeps its case", unconfined("T2"), "1.1.1.1", 1, "Example.com", false},
        {"exact text", unconfined("T2"), "1.1.1.1", 1, "example.com", true},
        {"an IPv6 range never holds an IPv4 host", unconfined("T2"), "253.0.0.1", 1, "", false},
        {"an IPv6 range holds its host", unconfined("T2"), "fd12::1", 1, "", true},
        {"an address without a range is exact", unconfined("T2"), "192.168.1.1", 1, "", true},
        {"an IP pattern on the host name", unconfined("T2"), "172.16.0.9", 1, "", true},
        {"an IP pattern never reads the domain", unconfined("T2"), "8.8.8.8", 1, "172.16.0.9", false},
        {"a pattern covers the whole text", unconfined("T1"), "", 1, "example.com", false},
        {"? is one character", unconfined("T3"), "", 1, "a.EXAMPLE.org", true},
        {"? is not two", unconfined("T3"), "", 1, "ab.example.org", false},
        {"without a star the text is exact", unconfined("T3"), "", 1, "a.sample.net", false},
        {"without a star the text is exact", unconfined("T3"), "", 1, "?.sample.net", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Cases differ in rules the cache key does not see.
        storage.removeAllDecisions();
        EXPECT_EQ(storage.isPinfoldedConnectionAllowed(c.decision, c.hostname, c.port, c.flowDomain),
                  c.allowed);
    }
}

TEST_F(NetworkPoliciesInternalStorageTest, ARepeatedQuestionIsAnsweredFromTheCacheUntilAChange) {
    // With the policy id "none" the T1 rule is the only way to a permit, so once T1 is gone a
    // fresh computation must refuse.
    const auto asked = decision("none", {rule("T1", -1, A::permit)});
    ASSERT_TRUE(storage.isPinfoldedConnectionAllowed(asked, "10.2.3.4", 443, ""));

    // Tags changed underneath the cache, as a change would before it empties it.
    storage.serviceTagsQueue().syncBarrier([&] { storage.replaceServiceTags({}); });
    // No held tag can permit this any more, so true can only be the remembered answer.
    EXPECT_TRUE(storage.isPinfoldedConnectionAllowed(asked, "10.2.3.4", 443, ""));
    // Equal decisions share their answers whatever rules they carry.
    EXPECT_TRUE(storage.isPinfoldedConnectionAllowed(decision("none", {rule("T1", -1, A::deny)}), "10.2.3.4",
                                                     443, ""));
    // Port 80 makes a different cache key. The rule takes any port, but the question is computed
    // anew against the emptied tags and refused.
    EXPECT_FALSE(storage.isPinfoldedConnectionAllowed(asked, "10.2.3.4", 80, ""));

    storage.removeAllDecisions();
    EXPECT_FALSE(storage.isPinfoldedConnectionAllowed(asked, "10.2.3.4", 443, ""));
}

TEST_F(NetworkPoliciesInternalStorageTest, SetPoliciesReplacesBothCollectionsAndEmptiesTheCache) {
    // The permit asked for here is cached on purpose: the refusal after `setPolicies` then shows
    // that the call empties the caches itself, with no `removeAllDecisions` from the test.
    const auto asked = unconfined("T1");
    ASSERT_TRUE(storage.isPinfoldedConnectionAllowed(asked, "10.2.3.4", 443, ""));
    EXPECT_TRUE(storage.hasPoliciesOrServiceTags());

    // One policy and no tags: either collection alone is enough for `hasPoliciesOrServiceTags` to
    // be true.
    storage.setPolicies({QMNetworkAccessPolicy("n1", "Web", QMPolicyActionId::deny, {})}, {});
    EXPECT_FALSE(storage.isPinfoldedConnectionAllowed(asked, "10.2.3.4", 443, ""));
    EXPECT_TRUE(storage.hasPoliciesOrServiceTags());
    ASSERT_EQ(storage.policies().size(), 1u);

    storage.setPolicies({}, {});
    EXPECT_FALSE(storage.hasPoliciesOrServiceTags());
}

}  // namespace
}  // namespace qm
