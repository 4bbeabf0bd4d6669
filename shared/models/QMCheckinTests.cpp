/*
 * Tests how check-in answers and the records nested in them are decoded, compared and encoded.
 * Builder functions give a valid JSON body, the helpers with and without change one key of it, and
 * the result goes through the decoder as text. A test then checks the decoded fields, or that the
 * decoder refuses the body. Since each builder returns a fresh value, no test can affect another.
 */
#include "shared/models/QMCheckin.h"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shared/foundation/QMJSONDecoding.h"
#include "shared/models/testing/QMModelJSONEdits.h"

namespace qm {
namespace {

using nlohmann::json;

// The six keys every check-in answer must carry.
json requiredCheckin() {
    // The eight optional keys are left out, so a test that adds or breaks one key knows what
    // caused the outcome.
    return json{{"shouldRestart", false}, {"policyRefreshIntervalSeconds", 30},
                {"policyVersion", 7},     {"storagePolicyVersion", 3},
                {"nacPolicyVersion", 4},  {"organizationId", "org-1"}};
}

json maintenanceMode() {
    // Every key is filled in, the optional addedBy included, so that tests can remove or replace
    // them one at a time.
    return json{{"maintenanceId", "m-1"},
                {"type", "learning"},
                {"startDate", "2026-01-02T03:04:05"},
                {"endDate", "2026-01-03T03:04:05"},
                {"users", {"alice", "bob"}},
                {"computerId", "c-1"},
                {"application", "app"},
                {"permitEnd", true},
                {"appliesToType", 1},
                {"maintenanceTypeId", 12},
                {"addedBy", "admin"},
                {"computerInstallDate", "2025-12-01T00:00:00"}};
}

json exclusion() {
    // The empty username is a present text, not a missing one. Type 1 is the code of
    // QMExclusionType::execute.
    return json{
        {"processPath", "/usr/bin/tool"}, {"type", 1}, {"username", ""}, {"filePathPattern", "/tmp/*"}};
}

template <class T>
T decode(const json& body) {
    // Dumping the body first sends it through the parser as well, and a number keeps its form: 7.5
    // arrives as 7.5, not as an already converted integer.
    return decodeWithFullErrorDescription<T>(body.dump());
}

using test::fails;
using test::with;
using test::without;

// Type codes are strict: 1 and 20 are taken, while 0, 21 and -1 just outside fail instead of
// falling back to an unknown case. A value may be an integer or a text and keeps its kind, so 1
// and "1" give different actions. A number counts as an integer when it is whole: 2.0 becomes 2,
// while 1.5 fails. 18446744073709551615 exceeds the largest int64_t, 9223372036854775807, and must
// fail rather than wrap to -1.
TEST(QMServiceAction, Decoding) {
    // The default of none lets a row without a value expect an action without one, whether the key
    // was missing or null.
    const auto act = [](QMServiceActionType type, std::optional<QMServiceActionValue> value = std::nullopt) {
        return QMServiceAction(type, std::move(value));
    };
    struct Case {
        std::string body;
        std::optional<QMServiceAction> expected;  // none: fails
    } cases[] = {
        {R"({"type":10})", act(QMServiceActionType::checkForUpdates)},
        {R"({"type":10,"value":null})", act(QMServiceActionType::checkForUpdates)},
        {R"({"type":1,"other":[1]})", act(QMServiceActionType::restart)},
        {R"({"type":20})", act(QMServiceActionType::deleteFile)},
        {R"({"type":19,"value":1})",
         act(QMServiceActionType::remediationServiceState, QMServiceActionValue::intValue(1))},
        {R"({"type":19,"value":"1"})",
         act(QMServiceActionType::remediationServiceState, QMServiceActionValue::stringValue("1"))},
        {R"({"type":19,"value":2.0})",
         act(QMServiceActionType::remediationServiceState, QMServiceActionValue::intValue(2))},
        {R"({"type":0})", std::nullopt},
        {R"({"type":21})", std::nullopt},
        {R"({"type":-1})", std::nullopt},
        {R"({"type":"10"})", std::nullopt},
        {R"({"type":null})", std::nullopt},
        {R"({"value":1})", std::nullopt},
        {R"({"type":10,"value":true})", std::nullopt},
        {R"({"type":10,"value":1.5})", std::nullopt},
        {R"({"type":10,"value":[1]})", std::nullopt},
        {R"({"type":10,"value":{}})", std::nullopt},
        {R"({"type":10,"value":18446744073709551615})", std::nullopt},
    };
    for (const auto& c : cases) {
        // The rows share the same assertions, so the trace is what tells which body failed.
        SCOPED_TRACE(c.body);
        if (c.expected) {
            EXPECT_EQ(decodeWithFullErrorDescription<QMServiceAction>(c.body), *c.expected);
        } else {
            EXPECT_THROW(decodeWithFullErrorDescription<QMServiceAction>(c.body), JSONDecoderError);
        }
    }
}

// The messages are checked by prefix and fragments, which leaves the rest of the wording free to
// change.
TEST(QMServiceAction, FailureTextsNameTheCause) {
    try {
        decodeWithFullErrorDescription<QMServiceAction>(R"({"type":10,"value":true})");
        // Reached only if decoding did not throw; FAIL then leaves the test at once.
        FAIL();
    } catch (const JSONDecoderError& error) {
        EXPECT_THAT(error.what(), testing::StartsWith("Data corrupted: "));
        EXPECT_THAT(error.what(), testing::HasSubstr("Value holds unknown type"));
        // The match is case-sensitive, so the capitalised Value in the message above does not
        // satisfy it: the key itself must be named too.
        EXPECT_THAT(error.what(), testing::HasSubstr("value"));
    }
    // Every other JSON type of value is the same corrupted value.
    for (const char* body : {R"({"type":10,"value":1.5})", R"({"type":10,"value":[1]})",
                             R"({"type":10,"value":{}})", R"({"type":10,"value":18446744073709551615})"}) {
        try {
            decodeWithFullErrorDescription<QMServiceAction>(body);
            // Unlike FAIL, this records the failure and lets the loop go on to the remaining
            // bodies.
            ADD_FAILURE() << body;
        } catch (const JSONDecoderError& error) {
            EXPECT_THAT(error.what(), testing::StartsWith("Data corrupted: ")) << body;
            EXPECT_THAT(error.what(), testing::HasSubstr("Value holds unknown type")) << body;
        }
    }
    try {
        decodeWithFullErrorDescription<QMServiceAction>(R"({"type":21})");
        FAIL();
    } catch (const JSONDecoderError& error) {
        EXPECT_THAT(error.what(), testing::StartsWith("Data corrupted: "));
        // An unlisted strict code must be reported with the name of its enumeration, since the
        // number 21 alone would not say which code set refused it.
        EXPECT_THAT(error.what(), testing::HasSubstr("QMServiceActionType"));
    }
}

TEST(QMServiceAction, CodesEqualityAndNames) {
    // Codes and names are pinned as literals because renumbering or renaming a case would still
    // compile while changing what is exchanged or logged.
    EXPECT_EQ(fromRawValue<QMServiceActionType>(13), QMServiceActionType::rebuildTags);
    EXPECT_FALSE(fromRawValue<QMServiceActionType>(0));
    EXPECT_FALSE(fromRawValue<QMServiceActionType>(21));
    EXPECT_EQ(caseName(QMServiceActionType::rebuildAzureADDatabase), "rebuildAzureADDatabase");
    EXPECT_EQ(rawValue(QMServiceActionType::deleteFile), 20);
    // A bare number is a complete JSON document, so a code can be decoded without a record around
    // it.
    EXPECT_EQ(decodeWithFullErrorDescription<QMRemediatorAction>("2"), QMRemediatorAction::stop);
    EXPECT_THROW(decodeWithFullErrorDescription<QMRemediatorAction>("3"), JSONDecoderError);
    EXPECT_FALSE(fromRawValue<QMRemediatorAction>(0));

    const QMServiceAction noValue(QMServiceActionType::restart, std::nullopt);
    const QMServiceAction zero(QMServiceActionType::restart, QMServiceActionValue::intValue(0));
    // A missing value and the value 0 must stay apart, or an action that carries 0 would look like
    // one that carries nothing.
    EXPECT_NE(noValue, zero);
    EXPECT_NE(QMServiceActionValue::intValue(5), QMServiceActionValue::stringValue("5"));
}

TEST(QMCheckin, OptionalKeysMissingOrNullGiveNone) {
    const QMCheckin minimal = decode<QMCheckin>(requiredCheckin());
    EXPECT_FALSE(minimal.apiServers);
    // This asks whether a value is present, not whether it is true: an optional holding false
    // would fail here.
    EXPECT_FALSE(minimal.uploadBaseline);
    EXPECT_FALSE(minimal.maintenanceModes);
    EXPECT_FALSE(minimal.updatePath);
    EXPECT_FALSE(minimal.products);
    EXPECT_FALSE(minimal.exclusions);
    EXPECT_FALSE(minimal.options);
    EXPECT_FALSE(minimal.serviceActionObjects);
    EXPECT_EQ(minimal.policyRefreshIntervalSeconds, 30);
    EXPECT_EQ(minimal.organizationId, "org-1");

    json allNull = requiredCheckin();
    for (const char* key : {"apiServers", "uploadBaseline", "maintenanceModes", "updatePath", "products",
                            "exclusions", "options", "serviceActionObjects"}) {
        // Assigning nullptr keeps the key in the body with a JSON null, which is a different input
        // from leaving the key out.
        allNull[key] = nullptr;
    }
    // Comparing whole answers also shows that the nulls did not disturb the required fields.
    EXPECT_EQ(decode<QMCheckin>(allNull), minimal);

    // Keys match case included: these are other keys, ignored.
    json otherCase = requiredCheckin();
    // Both values would be valid under the correctly spelt key, so only the capital letter can be
    // the reason they are ignored.
    otherCase["ApiServers"] = {{{"name", "a"}, {"cost", 1}}};
    otherCase["Products"] = {"appcontrol"};
    EXPECT_EQ(decode<QMCheckin>(otherCase), minimal);
}

TEST(QMCheckin, DecodesEveryField) {
    json body = requiredCheckin();
    body["apiServers"] = {{{"name", "https://a.example"}, {"cost", 1}},
                          {{"name", "https://b.example"}, {"cost", 2}}};
    // A false value is the telling one: it must arrive as a present false and not merge with a
    // missing key.
    body["uploadBaseline"] = false;
    body["maintenanceModes"] = {maintenanceMode()};
    body["updatePath"] = "stable";
    body["products"] = {"appcontrol", "defaultdeny"};
    body["exclusions"] = {exclusion()};
    body["options"] = {"Debug"};
    body["serviceActionObjects"] = {{{"type", 13}}, {{"type", 19}, {"value", "on"}}};
    // A key without an entry in the field table must not fail the answer.
    body["ignored"] = {{"anything", 1}};

    const QMCheckin checkin = decode<QMCheckin>(body);
    // ASSERT rather than EXPECT, because the next check dereferences the optional, which is
    // undefined behaviour when it holds none.
    ASSERT_TRUE(checkin.apiServers);
    EXPECT_EQ(*checkin.apiServers,
              (std::vector<QMApiServer>{{"https://a.example", 1}, {"https://b.example", 2}}));
    // An optional without a value is unequal to false, so this checks presence and value in one
    // step.
    EXPECT_EQ(checkin.uploadBaseline, false);
    ASSERT_TRUE(checkin.maintenanceModes);
    EXPECT_EQ(checkin.maintenanceModes->at(0).type, QMMaintenanceType::learning);
    // The body carries the code 1, which decodes to this case.
    EXPECT_EQ(checkin.maintenanceModes->at(0).appliesToType, QMAppliesToType::automaticComputer);
    EXPECT_EQ(checkin.updatePath, "stable");
    EXPECT_EQ(checkin.products, (std::vector<std::string>{"appcontrol", "defaultdeny"}));
    ASSERT_TRUE(checkin.exclusions);
    EXPECT_EQ(checkin.exclusions->at(0),
              QMExclusion("/usr/bin/tool", QMExclusionType::execute, "", "/tmp/*"));
    EXPECT_EQ(checkin.options, (std::vector<std::string>{"Debug"}));
    ASSERT_TRUE(checkin.serviceActionObjects);
    // The second action is checked because it has a value; the text "on" must come back as a text.
    EXPECT_EQ(checkin.serviceActionObjects->at(1),
              QMServiceAction(QMServiceActionType::remediationServiceState,
                              QMServiceActionValue::stringValue("on")));
}

// An equality that missed a field would make a changed answer look like the last accepted one.
// Each comparison therefore changes one thing: presence, order, a nested number or a plain field.
TEST(QMCheckin, EqualityCoversEveryFieldAndOrder) {
    const json base = requiredCheckin();
    const json servers = {{{"name", "a"}, {"cost", 1}}, {{"name", "b"}, {"cost", 2}}};
    // The same two servers as above, each with its own cost, so that only their order differs.
    const json reordered = {{{"name", "b"}, {"cost", 2}}, {{"name", "a"}, {"cost", 1}}};
    const json otherCost = {{{"name", "a"}, {"cost", 1}}, {{"name", "b"}, {"cost", 3}}};
    const QMCheckin plain = decode<QMCheckin>(base);

    // An empty list was sent, while plain has no list at all; the two must not compare equal.
    EXPECT_NE(decode<QMCheckin>(with(base, "apiServers", json::array())), plain);
    // The counterpart of the check above: two separate decodes of the same body are equal, so the
    // inequality does come from the list.
    EXPECT_EQ(decode<QMCheckin>(with(base, "apiServers", json::array())),
              decode<QMCheckin>(with(base, "apiServers", json::array())));
    EXPECT_NE(decode<QMCheckin>(with(base, "apiServers", servers)),
              decode<QMCheckin>(with(base, "apiServers", reordered)));
    EXPECT_NE(decode<QMCheckin>(with(base, "apiServers", servers)),
              decode<QMCheckin>(with(base, "apiServers", otherCost)));
    EXPECT_NE(decode<QMCheckin>(with(base, "uploadBaseline", false)), plain);
    EXPECT_NE(decode<QMCheckin>(with(base, "products", json::array())), plain);
    EXPECT_NE(decode<QMCheckin>(with(base, "nacPolicyVersion", 5)), plain);
    // Order counts inside nested records as well: the two modes differ only in the order of alice
    // and bob.
    EXPECT_NE(decode<QMCheckin>(with(base, "maintenanceModes", {maintenanceMode()})),
              decode<QMCheckin>(
                  with(base, "maintenanceModes", {with(maintenanceMode(), "users", {"bob", "alice"})})));
}

// One bad value at any depth must fail the whole answer, so that no caller receives a partly
// filled one. Each body is valid except for the fault its description names.
TEST(QMCheckin, FailsAsAWhole) {
    const json base = requiredCheckin();
    std::vector<std::pair<std::string, json>> cases;
    // Each of the six required keys gives two cases, missing and null, because null stands for
    // none only in optional fields.
    for (const char* key : {"shouldRestart", "policyRefreshIntervalSeconds", "policyVersion",
                            "storagePolicyVersion", "nacPolicyVersion", "organizationId"}) {
        cases.emplace_back(std::string("without ") + key, without(base, key));
        cases.emplace_back(std::string("null ") + key, with(base, key, nullptr));
    }
    // Types are not converted into each other: 0 is not false, and below, the text "7" is not the
    // number 7.
    cases.emplace_back("shouldRestart as 0", with(base, "shouldRestart", 0));
    cases.emplace_back("policyVersion as text", with(base, "policyVersion", "7"));
    cases.emplace_back("policyVersion as 7.5", with(base, "policyVersion", 7.5));
    cases.emplace_back("organizationId as number", with(base, "organizationId", 1));
    // An optional key may be absent, but once it holds something other than null its type is
    // checked like that of a required key.
    cases.emplace_back("uploadBaseline as text", with(base, "uploadBaseline", "true"));
    cases.emplace_back("updatePath as number", with(base, "updatePath", 1));
    cases.emplace_back("apiServers as object", with(base, "apiServers", json::object()));
    cases.emplace_back("cost 1.5", with(base, "apiServers", {{{"name", "a"}, {"cost", 1.5}}}));
    cases.emplace_back("cost text", with(base, "apiServers", {{{"name", "a"}, {"cost", "1"}}}));
    cases.emplace_back("server without name", with(base, "apiServers", {{{"cost", 1}}}));
    cases.emplace_back("server without cost", with(base, "apiServers", {{{"name", "a"}}}));
    cases.emplace_back("products with a number", with(base, "products", {"a", 1}));
    cases.emplace_back("products with null", with(base, "products", {"a", nullptr}));
    cases.emplace_back("service action type 21", with(base, "serviceActionObjects", {{{"type", 21}}}));
    // The first action is valid, so this shows that decoding goes on past the first element and
    // that a good element does not save the list.
    cases.emplace_back("service action type 0",
                       with(base, "serviceActionObjects", {{{"type", 13}}, {{"type", 0}}}));
    cases.emplace_back("maintenance mode without users",
                       with(base, "maintenanceModes", {without(maintenanceMode(), "users")}));
    // The C++ getter is called path but the JSON key is processPath; a key named path is ignored
    // and cannot stand in for it.
    cases.emplace_back("exclusion naming its path path",
                       with(base, "exclusions", {without(with(exclusion(), "path", "/x"), "processPath")}));
    cases.emplace_back("body is an array", json::array({base}));
    // Ignoring unknown keys has this effect on a required one: the misspelt key is skipped and the
    // right one counts as missing.
    cases.emplace_back("shouldRestart spelt ShouldRestart",
                       with(without(base, "shouldRestart"), "ShouldRestart", false));
    cases.emplace_back("uploadBaseline as 1", with(base, "uploadBaseline", 1));
    // A single object is not accepted as a list of one.
    cases.emplace_back("maintenanceModes as object", with(base, "maintenanceModes", maintenanceMode()));
    cases.emplace_back("exclusions with a null element", with(base, "exclusions", {exclusion(), nullptr}));
    cases.emplace_back("options as text", with(base, "options", "Debug"));
    // The number of braces decides the shape: two pairs give an object here, while three pairs in
    // the next case give an array with one object.
    cases.emplace_back("serviceActionObjects as object", with(base, "serviceActionObjects", {{"type", 13}}));
    cases.emplace_back("service action with a boolean value",
                       with(base, "serviceActionObjects", {{{"type", 13}, {"value", true}}}));
    // EXPECT keeps the loop going, so one run lists every body that was wrongly accepted.
    for (const auto& [description, body] : cases) EXPECT_TRUE(fails<QMCheckin>(body)) << description;
}

TEST(QMApiServer, EncodingRoundTrips) {
    const std::vector<QMApiServer> servers{{"https://a.example", 10}, {"https://b.example", -1}};
    // ordered_json keeps keys in insertion order, whereas plain json sorts them and would put cost
    // before name, failing the text comparison below.
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto& server : servers) array.push_back(server.toJSON());
    EXPECT_EQ(array.dump(),
              R"([{"name":"https://a.example","cost":10},{"name":"https://b.example","cost":-1}])");
    EXPECT_EQ(decodeWithFullErrorDescription<std::vector<QMApiServer>>(array.dump()), servers);
}

// Follows a full mode through decoding, encoding and decoding again, then varies one key at a time
// to separate optional keys, fallback codes and real failures.
TEST(QMMaintenanceMode, DecodingAndEncoding) {
    const QMMaintenanceMode mode = decode<QMMaintenanceMode>(maintenanceMode());
    EXPECT_EQ(mode.users, (std::vector<std::string>{"alice", "bob"}));
    EXPECT_EQ(mode.addedBy, "admin");
    EXPECT_EQ(mode.maintenanceTypeId, 12);
    const std::string encoded = mode.toJSON().dump();
    // Parsing the text and dumping it again must change nothing, which a repeated key, for one,
    // would break.
    EXPECT_EQ(encoded, nlohmann::ordered_json::parse(encoded).dump());
    EXPECT_EQ(
        encoded,
        R"({"maintenanceId":"m-1","type":"learning","startDate":"2026-01-02T03:04:05","endDate":"2026-01-03T03:04:05",)"
        R"("users":["alice","bob"],"computerId":"c-1","application":"app","permitEnd":true,"appliesToType":1,)"
        R"("maintenanceTypeId":12,"addedBy":"admin","computerInstallDate":"2025-12-01T00:00:00"})");
    // Closing the circle with equality shows that encoding lost no compared field.
    EXPECT_EQ(decodeWithFullErrorDescription<QMMaintenanceMode>(encoded), mode);

    const QMMaintenanceMode anonymous = decode<QMMaintenanceMode>(without(maintenanceMode(), "addedBy"));
    EXPECT_FALSE(anonymous.addedBy);
    // None is written by leaving the key out, not as null.
    EXPECT_FALSE(anonymous.toJSON().contains("addedBy"));
    EXPECT_NE(anonymous, mode);

    // Unlike a service action type, an unlisted maintenance type does not fail the record but
    // becomes unknown.
    EXPECT_EQ(decode<QMMaintenanceMode>(with(maintenanceMode(), "type", "holiday")).type,
              QMMaintenanceType::unknown);
    // The code sent is not the case name, so this pins the pairing of the two.
    EXPECT_EQ(decode<QMMaintenanceMode>(with(maintenanceMode(), "type", "ncmonitoronly")).type,
              QMMaintenanceType::networkMonitorOnly);
    EXPECT_EQ(decode<QMMaintenanceMode>(with(maintenanceMode(), "appliesToType", 7)).appliesToType,
              QMAppliesToType::unknown);
    // An empty user list is accepted, while the loop below shows that a missing one is not.
    EXPECT_TRUE(decode<QMMaintenanceMode>(with(maintenanceMode(), "users", json::array())).users.empty());
    for (const char* key :
         {"users", "computerInstallDate", "maintenanceId", "permitEnd", "maintenanceTypeId"}) {
        EXPECT_TRUE(fails<QMMaintenanceMode>(without(maintenanceMode(), key))) << key;
    }
    // The fallback covers unlisted codes only: a number where a text code belongs is still a type
    // mismatch.
    EXPECT_TRUE(fails<QMMaintenanceMode>(with(maintenanceMode(), "type", 1)));
    EXPECT_TRUE(fails<QMMaintenanceMode>(with(maintenanceMode(), "addedBy", 1)));
    EXPECT_TRUE(fails<QMMaintenanceMode>(with(maintenanceMode(), "users", {"a", 1})));
}

TEST(QMExclusion, DecodingAndEncoding) {
    struct Case {
        // Held as json so that one table can mix numbers, a text and null.
        json type;
        // None means that decoding must fail. Of the rows that give unknown, -1 is its listed
        // code, while 0 and 9 arrive there through the fallback.
        std::optional<QMExclusionType> expected;
    } cases[] = {{1, QMExclusionType::execute},
                 {2, QMExclusionType::install},
                 {3, QMExclusionType::storage},
                 {-1, QMExclusionType::unknown},
                 {0, QMExclusionType::unknown},
                 {9, QMExclusionType::unknown},
                 {"1", std::nullopt},
                 {nullptr, std::nullopt},
                 {1.5, std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type.dump());
        const json body = with(exclusion(), "type", c.type);
        if (c.expected) {
            EXPECT_EQ(decode<QMExclusion>(body).type(), *c.expected);
        } else {
            EXPECT_TRUE(fails<QMExclusion>(body));
        }
    }
    // fromRawValue looks up listed codes only, so 0 gives none here although decoding a record
    // with type 0 gives unknown.
    EXPECT_FALSE(fromRawValue<QMExclusionType>(0));
    EXPECT_EQ(fromRawValue<QMExclusionType>(-1), QMExclusionType::unknown);

    const QMExclusion original("/Applications/Tool.app/Contents/MacOS/Tool", QMExclusionType::storage,
                               "alice", "*.log");
    const std::string encoded = original.toJSON().dump();
    // The full text pins the key order and shows that type is written as the number 3, not as a
    // case name.
    EXPECT_EQ(
        encoded,
        R"({"processPath":"/Applications/Tool.app/Contents/MacOS/Tool","type":3,"username":"alice","filePathPattern":"*.log"})");
    EXPECT_EQ(decodeWithFullErrorDescription<QMExclusion>(encoded), original);
    // Only the username differs, so this fails if equality leaves it out.
    EXPECT_NE(original, QMExclusion(original.path(), QMExclusionType::storage, "bob", "*.log"));
}

}  // namespace
}  // namespace qm
