/*
 * Pins down how pinfolding rules are read from JSON: which codes and forms are accepted, what they
 * turn into and what makes decoding throw. The tests climb from single parts (file rule, server,
 * network rule, raw codes) to a whole policy built by a fixture, where the same rules must still
 * hold. Accepted input is checked through the decoded object's accessors; refused input must raise
 * JSONDecoderError.
 */
#include "shared/models/QMPinfoldingPolicy.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "shared/models/testing/QMModelFixtures.h"

namespace qm {
namespace {

QMPinfoldingFilePolicy decodeFileRule(const std::string& text) {
    return decodeWithFullErrorDescription<QMPinfoldingFilePolicy>(text);
}

// Under permit, code 2 gives write and the other listed codes, 1 and 7, give read. Deny is the
// mirror image: 2 gives read, while 1, 0 and -1 give write. A number such as 7 or -1 is sorted
// like the rest instead of being refused.
TEST(QMPinfoldingFilePolicyTest, PermissionFollowsTheActionTable) {
    struct Case {
        const char* json;
        QMPinfoldingAction action;
        QMPinfoldingFilePermission permission;
    };
    const Case cases[] = {
        // The permission is not read for an unknown action: it may be missing or hold anything.
        {R"({"path": "/a", "action": 0})", QMPinfoldingAction::unknown, QMPinfoldingFilePermission::unknown},
        {R"({"path": "/a", "action": -1, "permission": "x"})", QMPinfoldingAction::unknown,
         QMPinfoldingFilePermission::unknown},
        {R"({"path": "/a", "action": 3, "permission": null})", QMPinfoldingAction::unknown,
         QMPinfoldingFilePermission::unknown},
        {R"({"path": "/a", "action": 1, "permission": 1})", QMPinfoldingAction::permit,
         QMPinfoldingFilePermission::read},
        {R"({"path": "/a", "action": 1, "permission": 7})", QMPinfoldingAction::permit,
         QMPinfoldingFilePermission::read},
        {R"({"path": "/a", "action": 1, "permission": 2})", QMPinfoldingAction::permit,
         QMPinfoldingFilePermission::write},
        {R"({"path": "/a", "action": 2, "permission": 2})", QMPinfoldingAction::deny,
         QMPinfoldingFilePermission::read},
        {R"({"path": "/a", "action": 2, "permission": 1})", QMPinfoldingAction::deny,
         QMPinfoldingFilePermission::write},
        {R"({"path": "/a", "action": 2, "permission": 0})", QMPinfoldingAction::deny,
         QMPinfoldingFilePermission::write},
        {R"({"path": "/a", "action": 2, "permission": -1})", QMPinfoldingAction::deny,
         QMPinfoldingFilePermission::write},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const QMPinfoldingFilePolicy rule = decodeFileRule(c.json);
        EXPECT_EQ(rule.action(), c.action);
        EXPECT_EQ(rule.permission(), c.permission);
        EXPECT_EQ(rule.path().path(), "/a");
    }
}

// Permission becomes mandatory, and must be an integer, once the action is permit or deny; in the
// table above a missing one passes under action 0 and a null one under action 3. The action and
// the path are checked for their type as well.
TEST(QMPinfoldingFilePolicyTest, RejectsWhatThePermissionRuleRequires) {
    const char* failing[] = {
        R"({"path": "/a", "action": 1})",                      // permit needs a permission
        R"({"path": "/a", "action": 2, "permission": null})",  // deny too
        R"({"path": "/a", "action": 1, "permission": "2"})",   // a text is no integer
        R"({"path": "/a", "action": "1", "permission": 1})",   // nor is an action given as text
        R"({"action": 1, "permission": 1})",                   // no path
        R"({"path": 5, "action": 1, "permission": 1})",
    };
    for (const char* json : failing) {
        SCOPED_TRACE(json);
        EXPECT_THROW(decodeFileRule(json), JSONDecoderError);
    }
}

// Only the exact lower-case prefix "tag:" makes a tag, and the value is what follows it, which may
// be nothing. Otherwise the text is kept whole as the value with type none: "TAG:x" stays "TAG:x",
// not "x".
TEST(QMPinfoldingNetworkPolicyServerTest, ParsesTheTagPrefixExactly) {
    struct Case {
        const char* text;
        QMPinfoldingNetworkPolicyServerType type;
        const char* value;
    };
    const Case cases[] = {
        {"tag:build-servers", QMPinfoldingNetworkPolicyServerType::tag, "build-servers"},
        {"tag:", QMPinfoldingNetworkPolicyServerType::tag, ""},
        {"Tag:build-servers", QMPinfoldingNetworkPolicyServerType::none, "Tag:build-servers"},
        {"TAG:x", QMPinfoldingNetworkPolicyServerType::none, "TAG:x"},
        {"10.0.0.0/8", QMPinfoldingNetworkPolicyServerType::none, "10.0.0.0/8"},
        {"", QMPinfoldingNetworkPolicyServerType::none, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const QMPinfoldingNetworkPolicyServer server(c.text);
        EXPECT_EQ(server.type(), c.type);
        EXPECT_EQ(server.value(), c.value);
        EXPECT_EQ(server.originalValue(), c.text);
    }
}

TEST(QMPinfoldingNetworkPolicyServerTest, ObjectFormIsStrictOnTheType) {
    const auto server = decodeWithFullErrorDescription<QMPinfoldingNetworkPolicyServer>(
        R"({"type": "tag:", "value": "a", "originalValue": "tag:a"})");
    EXPECT_EQ(server.type(), QMPinfoldingNetworkPolicyServerType::tag);
    EXPECT_EQ(server.value(), "a");
    EXPECT_NO_THROW(decodeWithFullErrorDescription<QMPinfoldingNetworkPolicyServer>(
        R"({"type": "", "value": "a", "originalValue": "a"})"));
    // The colon belongs to the code, so "tag" matches no type and the server is refused instead of
    // falling back to none.
    EXPECT_THROW(decodeWithFullErrorDescription<QMPinfoldingNetworkPolicyServer>(
                     R"({"type": "tag", "value": "a", "originalValue": "tag:a"})"),
                 JSONDecoderError);
}

// Inside a rule the server is written as one text and split by the prefix rule above: "tag:dns"
// becomes type tag with value "dns". Port -1 equals allPorts.
TEST(QMPinfoldingNetworkPolicyTest, DecodesServerTextPortAndAction) {
    const auto rule = decodeWithFullErrorDescription<QMPinfoldingNetworkPolicy>(
        R"({"server": "tag:dns", "port": -1, "action": 2})");
    EXPECT_EQ(rule.server().type(), QMPinfoldingNetworkPolicyServerType::tag);
    EXPECT_EQ(rule.server().value(), "dns");
    EXPECT_EQ(rule.port(), QMPinfoldingNetworkPolicy::allPorts);
    EXPECT_EQ(rule.action(), QMPinfoldingAction::deny);

    // This same server object decodes when read by itself in the test above, yet a rule refuses
    // it.
    EXPECT_THROW(
        decodeWithFullErrorDescription<QMPinfoldingNetworkPolicy>(
            R"({"server": {"type": "", "value": "a", "originalValue": "a"}, "port": 1, "action": 1})"),
        JSONDecoderError);
    // A missing port is an error and is not read as all ports; that takes an explicit -1.
    EXPECT_THROW(decodeWithFullErrorDescription<QMPinfoldingNetworkPolicy>(R"({"server": "a", "action": 1})"),
                 JSONDecoderError);
}

// A raw lookup is stricter than JSON decoding: 0 finds no action here, while a file rule with
// action 0 decodes as unknown.
TEST(QMPinfoldingActionTest, CodesAndConstruction) {
    EXPECT_EQ(fromRawValue<QMPinfoldingAction>(0), std::nullopt);
    EXPECT_EQ(fromRawValue<QMPinfoldingAction>(-1), QMPinfoldingAction::unknown);
    EXPECT_EQ(fromRawValue<QMPinfoldingAction>(2), QMPinfoldingAction::deny);
    EXPECT_EQ(rawValue(QMPinfoldingAction::permit), 1);
    // These are the enum's own codes, not the permission numbers of a rule's JSON: there 1 under
    // permit gives read, here 1 is write. One must not be cast into the other.
    EXPECT_EQ(rawValue(QMPinfoldingFilePermission::read), 0);
    EXPECT_EQ(rawValue(QMPinfoldingFilePermission::write), 1);
    EXPECT_EQ(fromRawValue<QMPinfoldingNetworkPolicyServerType>("tag:"),
              QMPinfoldingNetworkPolicyServerType::tag);
    EXPECT_EQ(fromRawValue<QMPinfoldingNetworkPolicyServerType>("Tag:"), std::nullopt);
}

TEST(QMPinfoldingPolicyTest, DecodesAGeneratedPolicyInServerOrder) {
    const nlohmann::json fixture = test::pinfoldingPolicyFixture(4);
    const auto policy = decodeWithFullErrorDescription<QMPinfoldingPolicy>(fixture.dump());
    EXPECT_TRUE(policy.restrictApplicationSpawning());
    EXPECT_TRUE(policy.restrictFileAccess());
    // An assertion that stops the test, because the indexing below would run past the end of a
    // shorter list.
    ASSERT_EQ(policy.pfFilePolicy().size(), 8u);
    EXPECT_EQ(policy.pfFilePolicy()[0].path().path(), "/Users/*/Documents/Project 4/*");
    EXPECT_EQ(policy.pfFilePolicy()[0].permission(), QMPinfoldingFilePermission::read);   // permit, read
    EXPECT_EQ(policy.pfFilePolicy()[1].permission(), QMPinfoldingFilePermission::write);  // deny, write
    EXPECT_EQ(policy.pfFilePolicy()[2].permission(),
              QMPinfoldingFilePermission::write);                                        // permit, read+write
    EXPECT_EQ(policy.pfFilePolicy()[3].permission(), QMPinfoldingFilePermission::read);  // deny, read+write
    ASSERT_EQ(policy.pfNetworkPolicy().size(), 4u);
    EXPECT_EQ(policy.pfNetworkPolicy()[1].server().value(), "5");
    ASSERT_EQ(policy.pfAssociatedApplicationPolicy().size(), 1u);
    EXPECT_EQ(policy.pfAssociatedApplicationPolicy()[0].applicationId(), "helper-4");
}

TEST(QMPinfoldingPolicyTest, EveryListIsRequiredAndOneBadRuleFailsThePolicy) {
    nlohmann::json fixture = test::pinfoldingPolicyFixture(1);
    // An empty list is a valid value; leaving the key out, as the loop below does, is not.
    fixture["pfAssociatedApplicationPolicy"] = nlohmann::json::array();
    EXPECT_TRUE(decodeWithFullErrorDescription<QMPinfoldingPolicy>(fixture.dump())
                    .pfAssociatedApplicationPolicy()
                    .empty());

    for (const char* key :
         {"pfFilePolicy", "pfNetworkPolicy", "pfAssociatedApplicationPolicy", "restrictFileAccess"}) {
        SCOPED_TRACE(key);
        // Built afresh for each key, so exactly one member is missing and the failure can be
        // blamed on it alone.
        nlohmann::json missing = test::pinfoldingPolicyFixture(1);
        missing.erase(key);
        EXPECT_THROW(decodeWithFullErrorDescription<QMPinfoldingPolicy>(missing.dump()), JSONDecoderError);
    }

    nlohmann::json badRule = test::pinfoldingPolicyFixture(1);
    // Rule 5 has to be a permit or a deny for this to fail, as an unknown action would let the
    // missing permission pass.
    badRule["pfFilePolicy"][5].erase("permission");
    // EXPECT_THROW would prove only the type; catching the error by hand lets the message be
    // checked for the name of the missing key.
    try {
        decodeWithFullErrorDescription<QMPinfoldingPolicy>(badRule.dump());
        FAIL() << "a rule without its permission must fail the policy";
    } catch (const JSONDecoderError& error) {
        EXPECT_NE(std::string(error.what()).find("permission"), std::string::npos) << error.what();
    }
}

}  // namespace
}  // namespace qm
