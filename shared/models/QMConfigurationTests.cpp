/*
 * Decodes server answers of several models from literal JSON and compares the resulting members.
 * The tests share a pattern: a valid body is checked first, then variants that differ in one place
 * must fail or give none. For the larger records, with and without derive those variants from one
 * constant entry, so a failure points at the key that was changed. Together they pin which keys
 * are required, which are optional and how strictly names and types are matched.
 */
#include "shared/models/QMConfiguration.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shared/foundation/QMJSONDecoding.h"
#include "shared/models/QMApproveResponse.h"
#include "shared/models/QMApprovedFile.h"
#include "shared/models/QMAuthorizationHosts.h"
#include "shared/models/QMElevationConfigurationJSON.h"
#include "shared/models/QMRegisterComputer.h"
#include "shared/models/testing/QMModelJSONEdits.h"

namespace qm {
namespace {

using nlohmann::json;

using test::fails;
using test::with;
using test::without;

using Configurations = std::vector<QMConfiguration>;

// One body covers the lenient cases at each level. Field id 9, group id 7 and type 0 are unlisted
// and become unknown without losing their neighbours or their own value, "x" for the field.
TEST(QMConfiguration, DecodesTheConfigurationAnswer) {
    const std::string body = R"([
        {"configurationType": 2, "configurationSettings": [
            {"configurationFieldGroupId": 1, "fields": [
                {"configurationFieldId": 1, "value": "Help desk"},
                {"configurationFieldId": 2},
                {"configurationFieldId": 3, "value": null},
                {"configurationFieldId": 9, "value": "x"}]},
            {"configurationFieldGroupId": 7}]},
        {"configurationType": 0, "configurationSettings": null},
        {"configurationType": 1, "configurationSettings": []}])";
    const auto configurations = decodeWithFullErrorDescription<Configurations>(body);
    // The second and third fields both expect none, though one lacks "value" and the other has it
    // as null. The last configuration keeps an empty list, because [] is not the same as null.
    const Configurations expected{
        {QMConfigurationType::localAdminSettings,
         std::vector<QMConfigurationSettings>{
             {QMConfigurationGroupId::contacts,
              std::vector<QMConfigurationField>{{QMConfigurationId::name, "Help desk"},
                                                {QMConfigurationId::phoneNumber, std::nullopt},
                                                {QMConfigurationId::instcutions, std::nullopt},
                                                {QMConfigurationId::unknown, "x"}}},
             {QMConfigurationGroupId::unknown, std::nullopt}}},
        {QMConfigurationType::unknown, std::nullopt},
        {QMConfigurationType::tandrelResponseSettings, std::vector<QMConfigurationSettings>{}}};
    EXPECT_EQ(configurations, expected);
    // An empty answer is valid and yields no configurations.
    EXPECT_TRUE(decodeWithFullErrorDescription<Configurations>("[]").empty());
}

// Code that compares an old answer with a new one sees a difference when a list goes from none to
// empty, or when the same fields arrive in another order.
TEST(QMConfiguration, EqualityKeepsNoneApartFromEmptyAndOrder) {
    const QMConfiguration none{QMConfigurationType::localAdminSettings, std::nullopt};
    const QMConfiguration empty{QMConfigurationType::localAdminSettings,
                                std::vector<QMConfigurationSettings>{}};
    EXPECT_NE(none, empty);
    const QMConfigurationField a{QMConfigurationId::name, "a"};
    const QMConfigurationField b{QMConfigurationId::username, "b"};
    EXPECT_NE((QMConfigurationSettings{QMConfigurationGroupId::contacts, std::vector{a, b}}),
              (QMConfigurationSettings{QMConfigurationGroupId::contacts, std::vector{b, a}}));
    EXPECT_NE((QMConfigurationField{QMConfigurationId::name, std::nullopt}),
              (QMConfigurationField{QMConfigurationId::name, ""}));
}

// Decoding is all or nothing. In the first body the first element is fine, yet the second one's
// missing type fails the whole list; in the third and fourth a missing id fails it from one and
// two levels further down.
TEST(QMConfiguration, OneBadElementFailsTheAnswer) {
    for (
        const std::string body : {
            R"([{"configurationType": 2}, {"configurationSettings": []}])",
            R"([{"configurationType": "2"}])",
            R"([{"configurationType": 2, "configurationSettings": [{"fields": []}]}])",
            R"([{"configurationType": 2, "configurationSettings": [{"configurationFieldGroupId": 1, "fields": [{"value": "x"}]}]}])",
            R"([{"configurationType": 2, "configurationSettings": [{"configurationFieldGroupId": 1, "fields": [{"configurationFieldId": 1, "value": 5}]}]}])",
            R"([{"configurationType": 2, "configurationSettings": {}}])",
            R"({"configurationType": 2})",
        }) {
        EXPECT_TRUE(fails<Configurations>(body)) << body;
    }
}

// "JSON" holds a document as text, not as a nested object. Decoding removes one layer of escaping
// and leaves the text unparsed, so an object in its place is an error.
TEST(QMElevationConfigurationJSON, KeysAreSpelledExactly) {
    const auto rules = decodeWithFullErrorDescription<QMElevationConfigurationJSON>(
        R"({"ElevationRuleId": 42, "JSON": "{\"rules\":[]}"})");
    EXPECT_EQ(rules.version, 42);
    EXPECT_EQ(rules.json, R"({"rules":[]})");
    // In turn: the member's name used as key, the second key in lower case, the number sent as
    // text, and an object where text belongs.
    for (const std::string body :
         {R"({"version": 42, "JSON": "{}"})", R"({"ElevationRuleId": 42, "json": "{}"})",
          R"({"ElevationRuleId": "42", "JSON": "{}"})", R"({"ElevationRuleId": 42, "JSON": {}})"}) {
        EXPECT_TRUE(fails<QMElevationConfigurationJSON>(body)) << body;
    }
}

// Key lookup is case-sensitive. The same values under "computerId" and "authKey" fail, since the
// two capitalised keys are then missing.
TEST(QMRegisterComputer, KeysAreCapitalised) {
    const auto identity =
        decodeWithFullErrorDescription<QMRegisterComputer>(R"({"ComputerId": "c-9", "AuthKey": "k"})");
    EXPECT_EQ(identity.computerId, "c-9");
    EXPECT_EQ(identity.authKey, "k");
    EXPECT_TRUE(fails<QMRegisterComputer>(R"({"computerId": "c-9", "authKey": "k"})"));
    EXPECT_TRUE(fails<QMRegisterComputer>(R"({"ComputerId": "c-9", "AuthKey": null})"));
}

TEST(QMAuthorizationHosts, Decoding) {
    // The entry is constant, so each variant below starts from the same valid record.
    const json entry{{"authorizationHostId", "h-1"},
                     {"host", "10.0.0.5"},
                     {"keyword", "corp"},
                     {"appliesToId", "g-1"},
                     {"appliesToType", 7},
                     {"appliesToDisplayName", "Group"},
                     {"deleted", false},
                     {"createdDate", "2026-01-01T00:00:00"}};
    const auto hosts =
        decodeWithFullErrorDescription<std::vector<QMAuthorizationHosts>>(json::array({entry}).dump());
    ASSERT_EQ(hosts.size(), 1u);
    EXPECT_EQ(hosts[0].appliesToType, 7);
    EXPECT_EQ(hosts[0].appliesToDisplayName, "Group");
    EXPECT_EQ(hosts[0].host, "10.0.0.5");
    // appliesToDisplayName is optional: a missing key here and a null in the next check both give
    // none.
    EXPECT_FALSE(
        decodeWithFullErrorDescription<QMAuthorizationHosts>(without(entry, "appliesToDisplayName").dump())
            .appliesToDisplayName);
    EXPECT_FALSE(decodeWithFullErrorDescription<QMAuthorizationHosts>(
                     with(entry, "appliesToDisplayName", nullptr).dump())
                     .appliesToDisplayName);
    // Optional does not mean loosely typed: the display name may be absent but not a number.
    // Booleans are strict too, so neither 0 nor 1 passes for "deleted".
    for (const json& bad :
         {without(entry, "createdDate"), with(entry, "appliesToType", "7"), with(entry, "deleted", 0),
          with(entry, "deleted", 1), with(entry, "appliesToDisplayName", 3)}) {
        EXPECT_TRUE(fails<QMAuthorizationHosts>(bad.dump())) << bad.dump();
        // The bad record comes after a good one, to show that the list is not cut short at the
        // failure but rejected whole.
        EXPECT_TRUE(fails<std::vector<QMAuthorizationHosts>>(json::array({entry, bad}).dump()));
    }
}

// Both keys are required, and 1 does not pass for true.
TEST(QMApproveResponse, Decoding) {
    const auto answer = decodeWithFullErrorDescription<QMApproveResponse>(
        R"({"approvalRequestId": "r-1", "isBuiltIn": true})");
    EXPECT_EQ(answer.approvalRequestId(), "r-1");
    EXPECT_TRUE(answer.isBuiltIn());
    EXPECT_TRUE(fails<QMApproveResponse>(R"({"approvalRequestId": "r-1"})"));
    EXPECT_TRUE(fails<QMApproveResponse>(R"({"approvalRequestId": "r-1", "isBuiltIn": 1})"));
}

TEST(QMApprovedFile, DecodesTheTrayQueue) {
    const json entry{{"trayPushNotificationQueueId", 77},
                     {"username", "alice"},
                     {"notification", "Approved"},
                     {"notificationType", 1},
                     {"payload", "{}"},
                     {"expiry", "2026-12-31T23:59:59"},
                     {"frequencyInHours", 24},
                     {"lastTrayReceived", "2026-12-01T00:00:00"}};
    // Each of the three entries tests one thing: the first is complete, the second lacks the
    // optional date, and the third has the unlisted notification type 9, which becomes unknown
    // without failing the queue.
    const auto queue = decodeWithFullErrorDescription<std::vector<QMApprovedFile>>(
        json::array({entry, without(entry, "lastTrayReceived"), with(entry, "notificationType", 9)}).dump());
    ASSERT_EQ(queue.size(), 3u);
    EXPECT_EQ(queue[0].trayPushNotificationQueueId, 77);
    EXPECT_EQ(queue[0].notificationType, QMNotificationType::execute);
    EXPECT_EQ(queue[0].lastTrayReceived, "2026-12-01T00:00:00");
    EXPECT_FALSE(queue[1].lastTrayReceived);
    EXPECT_EQ(queue[2].notificationType, QMNotificationType::unknown);
    EXPECT_FALSE(
        decodeWithFullErrorDescription<QMApprovedFile>(with(entry, "lastTrayReceived", nullptr).dump())
            .lastTrayReceived);
    EXPECT_TRUE(decodeWithFullErrorDescription<std::vector<QMApprovedFile>>("[]").empty());
    // Unlike lastTrayReceived, these keys have no absent form, so one entry without them fails the
    // whole queue.
    for (const char* key : {"expiry", "frequencyInHours"}) {
        EXPECT_TRUE(fails<std::vector<QMApprovedFile>>(json::array({entry, without(entry, key)}).dump()))
            << key;
    }
    // The fallback covers unlisted numbers only; the listed code 1 written as text is still a type
    // error.
    EXPECT_TRUE(fails<QMApprovedFile>(with(entry, "notificationType", "1").dump()));
}

}  // namespace
}  // namespace qm
