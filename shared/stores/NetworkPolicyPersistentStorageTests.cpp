/*
 * Writes policies and service tags through the store's queued operations, reads them back with
 * fetchNetworkPolicies, and compares the result as sorted text or field by field. The replacements
 * only queue their work, so a test drains the queue or queues a further write before it looks at
 * the content. Reopening the store between writing and reading shows what a restart would find.
 * Further cases cover which stored tag a removal hits, rows that do not convert, and a replacement
 * that fails halfway.
 */
#include "shared/stores/NetworkPolicyPersistentStorage.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"
#include "shared/stores/QMStoreModel.h"
#include "shared/stores/testing/ReopenedStorageTest.h"
#include "tests/support/TemporaryDirectory.h"

namespace qm {
namespace {

using L = QMNetworkAccessRuleLocationType;
using S = NetworkPolicyPersistentStorage;

using NetworkPolicyStorageTest = test::ReopenedStorageTest<NetworkPolicyPersistentStorage>;

// The defaults describe an added tag that refers to no other. A removal passes both last
// arguments: its type, and in relatedTagItemId the item id of the stored tag to remove.
QMServiceTagItem tag(int64_t tagItemId, std::string tagId, std::string value,
                     std::optional<std::string> apiSource, QMTransactionType type = QMTransactionType::add,
                     int64_t relatedTagItemId = 0) {
    QMServiceTagItem item(tagItemId, std::move(tagId), QMServiceTagItemValue(value), type, relatedTagItemId,
                          "");
    item.setApiSource(std::move(apiSource));
    return item;
}

// A rule with its locations and port ranges in a fixed order, as the store keeps no order within a policy.
std::string describe(const QMNetworkAccessRule& rule) {
    std::vector<std::string> parts;
    for (const auto& location : rule.locations())
        parts.push_back(std::string(caseName(location.type())) + ":" + location.value().value_or("<none>") +
                        "#" + location.id().value_or("<none>"));
    for (const auto& range : rule.portRanges())
        parts.push_back(std::to_string(range.minPort()) + "-" + std::to_string(range.maxPort()));
    // The order is by character, so port ranges come before the named locations, and "80-80"
    // before "8000-8100" because "-" sorts before "0".
    std::sort(parts.begin(), parts.end());
    std::string text(caseName(rule.type()));
    for (const auto& part : parts) text += " " + part;
    return text;
}

// Rules are sorted because their stored order is not kept. Policies are never sorted by these
// helpers, so a test still notices when the policies themselves change places.
std::string describe(const QMNetworkAccessPolicy& policy) {
    std::vector<std::string> rules;
    for (const auto& rule : policy.rules()) rules.push_back("[" + describe(rule) + "]");
    std::sort(rules.begin(), rules.end());
    std::string text = policy.networkAccessPolicyId() + " " + policy.name() + " " +
                       std::string(caseName(policy.policyActionId()));
    for (const auto& rule : rules) text += " " + rule;
    return text;
}

TEST_F(NetworkPolicyStorageTest, PoliciesAndServiceTagsComeBackAfterARestart) {
    // The first policy has a location of each kind, one of them without an id, and a rule with no
    // parts at all. The last has a location without a value, which is left out on reading while
    // its rule stays, as "[source]".
    const std::vector<QMNetworkAccessPolicy> policies{
        {"n2",
         "Web",
         QMPolicyActionId::deny,
         {{QMNetworkAccessRuleType::destination,
           {{L::ipv4, "10.0.0.0/8", "a"},
            {L::ipv6, "fe80::/10", "b"},
            {L::tag, "corp", std::nullopt},
            {L::keyword, "mail", "c"},
            {L::text, "example.com", "d"},
            {L::object, "o", "e"},
            {L::unknown, "u", "f"}},
           {{80, 80}, {8000, 8100}}},
          {QMNetworkAccessRuleType::unknown, {}, {}}}},
        {"n1", "Empty", QMPolicyActionId::pinFolded, {}},
        {"n3",
         "Lost locations",
         QMPolicyActionId::none,
         {{QMNetworkAccessRuleType::source, {{L::ipv4, std::nullopt, "g"}}, {}}}},
    };
    // The first three differ in the form of their value, which decides the value type checked
    // below. The fourth has no source, an unknown transaction type and a related id of 9, to show
    // that these survive as well.
    const std::vector<QMServiceTagItem> tags{
        tag(1, "t", "IPv4:192.168.0.0/16", "apps"),
        tag(2, "t", "IPv6:2001:db8::1", "apps"),
        tag(3, "t", "*.example.com", "apps"),
        tag(4, "u", "plain", std::nullopt, QMTransactionType::unknown, 9),
    };
    // The separate operations, as a download that also brings the tags queues them.
    write([&](QMStoreContext& context) { S::appendNetworkPolicies({{"old", "Old", {}, {}}}, context); });
    // The removal has to run between the two appends: "Old" must be gone from the result, and the
    // policies appended afterwards must not be.
    write([](QMStoreContext& context) { S::removeAll(context); });
    write([&](QMStoreContext& context) { S::appendNetworkPolicies(policies, context); });
    write([&](QMStoreContext& context) { S::appendServiceTags(tags, context); });
    reopen();

    const auto fetched = storage->fetchNetworkPolicies();
    std::vector<std::string> described;
    for (const auto& policy : fetched.policies) described.push_back(describe(policy));
    // "n2" comes before "n1" because the place in the list is what is stored as the index; sorting
    // by id would turn them round.
    EXPECT_EQ(
        described,
        (std::vector<std::string>{
            "n2 Web deny [destination 80-80 8000-8100 ipv4:10.0.0.0/8#a ipv6:fe80::/10#b keyword:mail#c "
            "object:o#e tag:corp# text:example.com#d unknown:u#f] [unknown]",
            "n1 Empty pinFolded", "n3 Lost locations none [source]"}));
    // A policy row has no column for protocol or status, so each policy read back carries these
    // same two values whatever it was built with.
    for (const auto& policy : fetched.policies) {
        EXPECT_EQ(policy.protocolType(), QMNetworkProtocol::tcpudp);
        EXPECT_EQ(policy.status(), QMNetworkStatus::disabled);
    }

    ASSERT_EQ(fetched.serviceTags.size(), tags.size());
    // The API source is not compared here, since the fourth tag goes in without one and comes back
    // with the empty text.
    for (std::size_t i = 0; i < tags.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& back = fetched.serviceTags[i];
        EXPECT_EQ(back.tagItemId(), tags[i].tagItemId());
        EXPECT_EQ(back.tagId(), tags[i].tagId());
        EXPECT_EQ(back.value(), tags[i].value());
        EXPECT_EQ(back.transactionTypeId(), tags[i].transactionTypeId());
        EXPECT_EQ(back.relatedTagItemId(), tags[i].relatedTagItemId());
    }
    EXPECT_EQ(fetched.serviceTags[0].value().type(), QMServiceTagItemValueType::ipv4);
    EXPECT_EQ(fetched.serviceTags[1].value().type(), QMServiceTagItemValueType::ipv6);
    EXPECT_EQ(fetched.serviceTags[2].value().type(), QMServiceTagItemValueType::text);
    // Leaving out the location without a value is no error, unlike a whole policy or tag that does
    // not convert.
    EXPECT_TRUE(logger->messages("error").empty());
    EXPECT_EQ(logger->messages("debug"), std::vector<std::string>{"Network Storage: Fetching items..."});
}

TEST_F(NetworkPolicyStorageTest, ServiceTagWithoutApiSourceSurvivesARestartAndCanBeRemoved) {
    // Stored without a source, the tag was skipped at every read: lost at the
    // restart, and never removable by a later update.
    storage->replaceAllServiceTags({tag(5, "t", "host.example", std::nullopt)});
    // The replacement has only been queued at this point; it must have run before the store is
    // reopened.
    queue->waitUntilAllOperationsAreFinished();
    reopen();
    const auto tags = storage->fetchNetworkPolicies().serviceTags;
    ASSERT_EQ(tags.size(), 1u);
    EXPECT_EQ(tags[0].apiSource(), "");
    EXPECT_TRUE(logger->messages("error").empty());

    // The removal has no source either and must match the empty text in the stored row. It finds
    // the tag by its related id 5; its own id 6 plays no part.
    write([](QMStoreContext& context) {
        S::removeServiceTags({tag(6, "t", "host.example", std::nullopt, QMTransactionType::remove, 5)},
                             context);
    });
    EXPECT_TRUE(storage->fetchNetworkPolicies().serviceTags.empty());
}

TEST_F(NetworkPolicyStorageTest, RemovalMatchesTheStoredTagItemIdAgainstItsRelatedTagItemId) {
    // Only "a" fits the first removal below. Each other tag misses it in one respect: "b" has item
    // id 2, "c" another source, "d" another tag id, and "e" has item id 7, which is the removal's
    // own id.
    storage->replaceAllServiceTags({tag(1, "t", "a", "apps"), tag(2, "t", "b", "apps"),
                                    tag(1, "t", "c", "other"), tag(1, "u", "d", "apps"),
                                    tag(7, "t", "e", "apps")});
    queue->waitUntilAllOperationsAreFinished();
    // A removal item carries its own tag item id; the one it removes is in relatedTagItemId.
    write([](QMStoreContext& context) {
        // The second removal has the own id 1 but names 99, which is not stored. It removes
        // nothing and logs no error.
        S::removeServiceTags({tag(7, "t", "a", "apps", QMTransactionType::remove, 1),
                              tag(1, "t", "x", "apps", QMTransactionType::remove, 99)},
                             context);
    });
    std::vector<std::string> left;
    for (const auto& item : storage->fetchNetworkPolicies().serviceTags) left.push_back(item.value().item());
    EXPECT_EQ(left, (std::vector<std::string>{"b", "c", "d", "e"}));
    EXPECT_TRUE(logger->messages("error").empty());
}

TEST_F(NetworkPolicyStorageTest, RecordsThatDoNotConvertAreSkippedWithAnErrorLine) {
    storage->replaceAll({{"fine", "Fine", QMPolicyActionId::permit, {}}}, {});
    write([](QMStoreContext& context) {
        // The id and the name are present, so the action code 7 alone keeps this row from
        // converting.
        context.execute(R"(INSERT INTO "NetworkAccessPolicyItem" ("index", "name", "networkAccessPolicyId", )"
                        R"("policyActionId") VALUES (1, 'Future', 'n7', 7))");
        // This row names no API source at all, where an append would store the empty text, and so
        // it cannot be read as a tag.
        context.execute(
            R"(INSERT INTO "ServiceTagItem" ("tagItemId", "tagId", "value", "transactionTypeId") )"
            R"(VALUES (3, 't', 'v', 1))");
        context.save();
    });
    const auto fetched = storage->fetchNetworkPolicies();
    ASSERT_EQ(fetched.policies.size(), 1u);
    EXPECT_EQ(fetched.policies[0].networkAccessPolicyId(), "fine");
    EXPECT_TRUE(fetched.serviceTags.empty());
    const auto errors = logger->messages("error");
    // One line for each row left out, the policy's before the tag's. Only the start of each is
    // compared, which leaves the rest of the row's description free to change.
    ASSERT_EQ(errors.size(), 2u) << testing::PrintToString(errors);
    EXPECT_TRUE(
        errors[0].starts_with("Network Storage: Cannot get network policy from DB. Policy "
                              "NetworkAccessPolicyItem { index: 1, name: \"Future\""))
        << errors[0];
    EXPECT_TRUE(errors[1].starts_with("Network Storage: Cannot get service tag from DB. Tag ")) << errors[1];
}

TEST_F(NetworkPolicyStorageTest, FailedAppendInsideReplaceKeepsThePreviousContent) {
    storage->replaceAll({{"before", "Before", QMPolicyActionId::deny, {}}}, {tag(1, "t", "kept", "apps")});
    write([](QMStoreContext& context) {
        // The trigger refuses a single value, so storing "kept" again would work, and a
        // replacement fails only at its append, once its removal has already run in the same
        // transaction.
        context.execute(
            R"(CREATE TRIGGER "refuse" BEFORE INSERT ON "ServiceTagItem" WHEN NEW."value" = 'refused' )"
            R"(BEGIN SELECT RAISE(ABORT, 'refused by the test'); END)");
        context.save();
    });
    // Nothing is wrong with the policy "after" itself; it must vanish because the tag replaced
    // along with it is refused. The second call checks the same for the tags alone.
    storage->replaceAll({{"after", "After", QMPolicyActionId::permit, {}}}, {tag(2, "t", "refused", "apps")});
    storage->replaceAllServiceTags({tag(3, "t", "refused", "apps")});
    queue->waitUntilAllOperationsAreFinished();
    reopen();

    const auto fetched = storage->fetchNetworkPolicies();
    ASSERT_EQ(fetched.policies.size(), 1u);
    EXPECT_EQ(fetched.policies[0].networkAccessPolicyId(), "before");
    ASSERT_EQ(fetched.serviceTags.size(), 1u);
    EXPECT_EQ(fetched.serviceTags[0].value().item(), "kept");
    // Two failed replacements give two lines, one each.
    const auto errors = logger->messages("error");
    ASSERT_EQ(errors.size(), 2u);
    for (const auto& error : errors)
        EXPECT_TRUE(error.starts_with("Network Storage: Error appending new item: ")) << error;
}

}  // namespace
}  // namespace qm
