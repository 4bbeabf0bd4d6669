/*
 * Checks how network access policies and service tag items decode from JSON, including fallbacks
 * for unlisted codes, failures on missing or mistyped keys, and answers with hundreds or thousands
 * of records. For tag items it also fixes the relation between equality and hashing: equality
 * looks at each field, the hash only at the tag and the value. The policy tests share one JSON
 * fixture and change their own copy of it to reach a particular case.
 */
#include "shared/models/QMNetworkAccessPolicy.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include <nlohmann/json.hpp>

#include "shared/models/QMServiceTagItem.h"

namespace qm {
namespace {

// Leaves out "status", gives the second location only a type, and uses the unlisted rule type 7,
// so the absent and fallback cases are covered by default. Each call parses afresh, so a test may
// edit its result freely.
nlohmann::json policyJSON() {
    return nlohmann::json::parse(R"({
        "networkAccessPolicyId": "n1", "name": "Block uploads", "policyActionId": 2, "protocol": 1,
        "rules": [
            {"type": 2, "locations": [{"type": 1, "value": "10.0.0.0/8", "id": "o1"}, {"type": 3}],
             "portRanges": [{"minPort": 443, "maxPort": 443}, {"minPort": 8000, "maxPort": 8999}]},
            {"type": 7, "locations": [], "portRanges": []}
        ]})");
}

TEST(QMNetworkAccessPolicyTest, DecodesRulesLocationsAndPorts) {
    const auto policy = decodeWithFullErrorDescription<QMNetworkAccessPolicy>(policyJSON().dump());
    EXPECT_EQ(policy.networkAccessPolicyId(), "n1");
    EXPECT_EQ(policy.policyActionId(), QMPolicyActionId::deny);
    EXPECT_EQ(policy.protocolType(), QMNetworkProtocol::tcp);
    // A missing status stays empty; it does not turn into unknown.
    EXPECT_FALSE(policy.status());
    // Asserted, not just expected, because the lines below index into the list.
    ASSERT_EQ(policy.rules().size(), 2u);
    const QMNetworkAccessRule& rule = policy.rules()[0];
    EXPECT_EQ(rule.type(), QMNetworkAccessRuleType::destination);
    ASSERT_EQ(rule.locations().size(), 2u);
    EXPECT_EQ(rule.locations()[0].type(), QMNetworkAccessRuleLocationType::ipv4);
    EXPECT_EQ(rule.locations()[0].value(), "10.0.0.0/8");
    EXPECT_EQ(rule.locations()[0].id(), "o1");
    EXPECT_EQ(rule.locations()[1].type(), QMNetworkAccessRuleLocationType::tag);
    EXPECT_FALSE(rule.locations()[1].value());
    EXPECT_FALSE(rule.locations()[1].id());
    EXPECT_EQ(rule.portRanges()[1].minPort(), 8000);
    EXPECT_EQ(rule.portRanges()[1].maxPort(), 8999);
    // The unlisted type 7 falls back to unknown, and the rule is kept, not dropped.
    EXPECT_EQ(policy.rules()[1].type(), QMNetworkAccessRuleType::unknown);
}

TEST(QMNetworkAccessPolicyTest, CodeFallbacks) {
    nlohmann::json json = policyJSON();
    // Both numbers lie outside their tables: status codes run from -1 to 3 and protocol codes from
    // 0 to 3.
    json["status"] = 9;
    json["protocol"] = 7;
    auto policy = decodeWithFullErrorDescription<QMNetworkAccessPolicy>(json.dump());
    EXPECT_EQ(policy.status(), QMNetworkStatus::unknown);
    EXPECT_EQ(policy.protocolType(), QMNetworkProtocol::none);
    json["status"] = 3;
    // Unlike status, protocol has no entry for a negative code, so this takes the fallback as
    // well.
    json["protocol"] = -2;
    policy = decodeWithFullErrorDescription<QMNetworkAccessPolicy>(json.dump());
    EXPECT_EQ(policy.status(), QMNetworkStatus::disabled);
    EXPECT_EQ(policy.protocolType(), QMNetworkProtocol::none);

    // fromRawValue applies no fallback: an unlisted 4 gives nothing, where decoding a record would
    // give unknown. The -1 on the next line succeeds because it is a listed code.
    EXPECT_EQ(fromRawValue<QMNetworkStatus>(4), std::nullopt);
    EXPECT_EQ(fromRawValue<QMNetworkStatus>(-1), QMNetworkStatus::unknown);
    EXPECT_EQ(fromRawValue<QMNetworkProtocol>(3), QMNetworkProtocol::tcpudp);

    const QMNetworkAccessPolicy built("n", "name", QMPolicyActionId::permit, {});
    EXPECT_EQ(built.protocolType(), QMNetworkProtocol::tcpudp);
    EXPECT_EQ(built.status(), QMNetworkStatus::disabled);
}

TEST(QMNetworkAccessPolicyTest, FailuresFailTheWholeAnswer) {
    nlohmann::json renamed = policyJSON();
    // Moves the value under the member's name to show that only "protocol" is accepted as the key.
    renamed["protocolType"] = renamed["protocol"];
    renamed.erase("protocol");
    EXPECT_THROW(decodeWithFullErrorDescription<QMNetworkAccessPolicy>(renamed.dump()), JSONDecoderError);

    nlohmann::json answer = nlohmann::json::array({policyJSON(), policyJSON()});
    // One missing bound, deep inside the second policy, fails the whole list; the intact first
    // policy is not returned by itself.
    answer[1]["rules"][0]["portRanges"][1].erase("maxPort");
    EXPECT_THROW(decodeWithFullErrorDescription<std::vector<QMNetworkAccessPolicy>>(answer.dump()),
                 JSONDecoderError);

    nlohmann::json badLocation = policyJSON();
    // An optional field may be absent, but when present it must have the right type, so a number
    // here is an error.
    badLocation["rules"][0]["locations"][0]["value"] = 10;
    EXPECT_THROW(decodeWithFullErrorDescription<QMNetworkAccessPolicy>(badLocation.dump()), JSONDecoderError);
}

TEST(QMServiceTagItemValueTest, ParsesKindItemAndRange) {
    struct Case {
        const char* text;
        QMServiceTagItemValueType type;
        const char* item;
        bool wildcard;
        size_t addressBytes;  // 0: no address
    };
    const Case cases[] = {
        {"IPv4:10.0.0.0/8", QMServiceTagItemValueType::ipv4, "10.0.0.0/8", false, 4},
        {"IPv4:10.1.2.3", QMServiceTagItemValueType::ipv4, "10.1.2.3", false, 0},
        {"IPv6:fe80::/10", QMServiceTagItemValueType::ipv6, "fe80::/10", false, 16},
        {"IPv4:10.0.0.300/8", QMServiceTagItemValueType::ipv4, "10.0.0.300/8", false, 0},
        {"*.example.org", QMServiceTagItemValueType::text, "*.example.org", true, 0},
        {"IPv4:10.*", QMServiceTagItemValueType::ipv4, "10.*", true, 0},
        {"ipv4:10.0.0.0/8", QMServiceTagItemValueType::text, "ipv4:10.0.0.0/8", false, 0},
        {"10.0.0.0/8", QMServiceTagItemValueType::text, "10.0.0.0/8", false, 0},
        {"", QMServiceTagItemValueType::text, "", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const QMServiceTagItemValue value(c.text);
        EXPECT_EQ(value.type(), c.type);
        EXPECT_EQ(value.item(), c.item);
        EXPECT_EQ(value.containsWildcard(), c.wildcard);
        EXPECT_EQ(value.address() ? value.address()->address().size() : 0u, c.addressBytes);
        // The full original text comes back, including the prefix that item() leaves out.
        EXPECT_EQ(value.str(), c.text);
    }
    EXPECT_EQ(QMServiceTagItemValue("IPv4:10.0.0.0/8").address()->mask(),
              (std::vector<uint8_t>{255, 0, 0, 0}));
}

TEST(QMServiceTagItemTest, DecodingEqualityAndHash) {
    const char* json = R"({"tagItemId": 1, "tagId": "t", "value": "IPv4:10.0.0.0/8", "transactionTypeId": 1,
                           "relatedTagItemId": 0})";
    const auto item = decodeWithFullErrorDescription<QMServiceTagItem>(json);
    EXPECT_FALSE(item.apiSource());
    EXPECT_EQ(item.transactionTypeId(), QMTransactionType::add);
    EXPECT_EQ(item.value().type(), QMServiceTagItemValueType::ipv4);

    const QMServiceTagItem other(2, "t", QMServiceTagItemValue("IPv4:10.0.0.0/8"), QMTransactionType::add, 0,
                                 "api");
    // Not const, because its source is cleared below to make it equal to the decoded item, which
    // has none.
    QMServiceTagItem same(1, "t", QMServiceTagItemValue("IPv4:10.0.0.0/8"), QMTransactionType::add, 0, "api");
    EXPECT_FALSE(other == same);  // differ only in tagItemId
    // Unequal items may share a hash; this pair does because the hash leaves out tagItemId.
    EXPECT_EQ(std::hash<QMServiceTagItem>{}(other), std::hash<QMServiceTagItem>{}(same));
    EXPECT_FALSE(same == item);  // apiSource present against none
    same.setApiSource(std::nullopt);
    EXPECT_TRUE(same == item);

    EXPECT_THROW(
        decodeWithFullErrorDescription<QMServiceTagItem>(
            R"({"tagItemId": 1, "tagId": "t", "value": 5, "transactionTypeId": 1, "relatedTagItemId": 0})"),
        JSONDecoderError);
    EXPECT_EQ(QMServiceTagItemValue("IPv4:10.0.0.0/8"), QMServiceTagItemValue("IPv4:10.0.0.0/8"));
    // The prefix length counts: /8 and /9 clear to the same address bytes here, yet the values
    // differ.
    EXPECT_FALSE(QMServiceTagItemValue("IPv4:10.0.0.0/8") == QMServiceTagItemValue("IPv4:10.0.0.0/9"));
    EXPECT_FALSE(QMServiceTagItemValue("a") == QMServiceTagItemValue("A"));
}

// The hash covers only the tag and the entry, so records that differ in the server's bookkeeping
// must still hash alike, while any difference at all keeps them unequal.
TEST(QMServiceTagItemTest, EqualOnEveryFieldHashedOnTagAndEntry) {
    // Takes each field in turn, so that a row below can change exactly one of them against the
    // base item.
    const auto item = [](int64_t id, std::string tag, std::string entry, QMTransactionType transaction,
                         int64_t related, std::string source) {
        return QMServiceTagItem(id, std::move(tag), QMServiceTagItemValue(entry), transaction, related,
                                std::move(source));
    };
    const QMServiceTagItem base = item(1, "t", "IPv4:10.0.0.0/8", QMTransactionType::add, 0, "api");
    struct Case {
        const char* change;
        QMServiceTagItem changed;
        bool sameHash;
    } cases[] = {
        {"tagItemId", item(2, "t", "IPv4:10.0.0.0/8", QMTransactionType::add, 0, "api"), true},
        {"transactionTypeId", item(1, "t", "IPv4:10.0.0.0/8", QMTransactionType::remove, 0, "api"), true},
        {"relatedTagItemId", item(1, "t", "IPv4:10.0.0.0/8", QMTransactionType::add, 7, "api"), true},
        {"apiSource", item(1, "t", "IPv4:10.0.0.0/8", QMTransactionType::add, 0, "other"), true},
        {"tagId", item(1, "u", "IPv4:10.0.0.0/8", QMTransactionType::add, 0, "api"), false},
        {"value", item(1, "t", "IPv4:10.0.0.0/9", QMTransactionType::add, 0, "api"), false},
    };
    // Two items built separately from equal fields must hash alike, or unordered containers could
    // not find one by the other.
    EXPECT_EQ(
        std::hash<QMServiceTagItem>{}(base),
        std::hash<QMServiceTagItem>{}(item(1, "t", "IPv4:10.0.0.0/8", QMTransactionType::add, 0, "api")));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        EXPECT_FALSE(base == c.changed);
        // For the tagId and value rows the hashes must differ. Hashing in general permits
        // collisions, so a changed hash function might need other sample texts here.
        EXPECT_EQ(std::hash<QMServiceTagItem>{}(base) == std::hash<QMServiceTagItem>{}(c.changed),
                  c.sameHash);
    }
}

TEST(QMServiceTagItemTest, DecodesARealSizeAnswer) {
    nlohmann::json answer = nlohmann::json::array();
    for (int i = 0; i < 5000; ++i) {
        // Wrapping at 250 keeps the number valid as an IPv4 byte. The remainder by 3 picks the
        // form, so i = 4 gives "IPv6:fd00:4::/48".
        const std::string n = std::to_string(i % 250);
        const std::string entry = i % 3 == 0   ? "IPv4:10." + n + ".0.0/16"
                                  : i % 3 == 1 ? "IPv6:fd00:" + n + "::/48"
                                               : "*.host" + n + ".example.org";
        nlohmann::json item = {{"tagItemId", i},
                               {"tagId", "tag-" + std::to_string(i % 40)},
                               {"value", entry},
                               {"transactionTypeId", i % 17 == 0 ? 2 : 1},
                               {"relatedTagItemId", 0}};
        if (i % 2) item["apiSource"] = "primary";
        answer.push_back(std::move(item));
    }
    const auto items = decodeWithFullErrorDescription<std::vector<QMServiceTagItem>>(answer.dump());
    ASSERT_EQ(items.size(), 5000u);
    EXPECT_EQ(items[3].value().address()->mask(), (std::vector<uint8_t>{255, 255, 0, 0}));
    EXPECT_EQ(items[4].value().address()->address().size(), 16u);
    EXPECT_TRUE(items[5].value().containsWildcard());
    // 17 is a multiple of 17, so it was given code 2, which decodes as remove.
    EXPECT_EQ(items[17].transactionTypeId(), QMTransactionType::remove);
    EXPECT_EQ(items[1].apiSource(), "primary");
    EXPECT_FALSE(items[2].apiSource());
    // Entries repeat across tags and transactions; a set keeps items apart by every field.
    const std::unordered_set<QMServiceTagItem> distinct(items.begin(), items.end());
    // Tag and entry repeat together after 3000 items, so items 0 and 3000 have the same hash and
    // only equality, through tagItemId, keeps them apart.
    EXPECT_EQ(distinct.size(), 5000u);

    // Null does not count as a value for this required number, so one bad item among 5000 fails
    // the whole answer.
    answer[4321]["relatedTagItemId"] = nullptr;
    EXPECT_THROW(decodeWithFullErrorDescription<std::vector<QMServiceTagItem>>(answer.dump()),
                 JSONDecoderError);
}

TEST(QMNetworkAccessPolicyTest, DecodesARealSizeAnswer) {
    nlohmann::json answer = nlohmann::json::array();
    for (int i = 0; i < 300; ++i) {
        nlohmann::json policy = policyJSON();
        policy["networkAccessPolicyId"] = "n" + std::to_string(i);
        // Cycles through the listed codes -1 to 3: policy 0 gets -1, unknown, and policy 4 gets 3,
        // disabled.
        policy["status"] = i % 5 - 1;
        for (int r = 0; r < 10; ++r) policy["rules"].push_back(policyJSON()["rules"][0]);
        answer.push_back(std::move(policy));
    }
    const auto policies = decodeWithFullErrorDescription<std::vector<QMNetworkAccessPolicy>>(answer.dump());
    ASSERT_EQ(policies.size(), 300u);
    // The fixture's two rules plus the ten appended ones.
    EXPECT_EQ(policies[299].rules().size(), 12u);
    EXPECT_EQ(policies[0].status(), QMNetworkStatus::unknown);
    EXPECT_EQ(policies[4].status(), QMNetworkStatus::disabled);
}

}  // namespace
}  // namespace qm
