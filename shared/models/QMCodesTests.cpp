/*
 * Checks how wire codes turn into enumerators and back, at three levels. The lowest is the plain
 * lookup: fromRawValue answers an empty optional for an unlisted code, while decodedFromRawValue
 * answers the type's fallback case. Above it, rawValue, caseName and JSON conversion are pinned to
 * exact outputs, partly at compile time. The top level decodes JSON text, where an unlisted code
 * falls back but a value of the wrong JSON type is an error. A last test applies the same
 * strictness to a schedule record.
 */
#include "shared/models/QMCodes.h"

#include "shared/foundation/QMJSONDecoding.h"
#include "shared/models/QMApplicationPolicySchedule.h"

#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qm {
namespace {

// The strict lookup ignores a type's fallback, so callers can tell an unlisted code from a listed
// one. QMConfigurationType shows the difference: 0 gives an empty optional here and unknown in the
// next test.
TEST(QMCodes, ConstructionFromACodeNeverFallsBack) {
    // The codes have gaps: 10 and 12 are unlisted while 11 is read. A check against a lowest and
    // highest code would therefore accept numbers that have no case.
    EXPECT_FALSE(fromRawValue<QMEventActionType>(12));
    EXPECT_FALSE(fromRawValue<QMEventActionType>(10));
    EXPECT_EQ(fromRawValue<QMEventActionType>(11), QMEventActionType::read);
    EXPECT_FALSE(fromRawValue<QMConfigurationType>(0));
    EXPECT_FALSE(fromRawValue<QMMonitorOnly>(-5));
    // Text codes match by exact case, so "Learning" misses although "learning" is listed.
    EXPECT_FALSE(fromRawValue<QMMaintenanceType>("Learning"));
    EXPECT_FALSE(fromRawValue<QMMaintenanceType>(""));
    EXPECT_EQ(fromRawValue<QMMaintenanceType>("learning"), QMMaintenanceType::learning);
    // This is a real match and no fallback, because unknown has the listed code 2 in this
    // enumeration.
    EXPECT_EQ(fromRawValue<QMEncryptionStatus>(2), QMEncryptionStatus::unknown);
    EXPECT_EQ(fromRawValue<QMEventActionTypeStr>("newprocess"), QMEventActionTypeStr::newProcess);
}

// After this lookup an unlisted code can no longer be told from the fallback's own code: for
// QMEncryptionStatus 2, 9 and -1 all end as unknown. Use fromRawValue where that difference
// matters.
TEST(QMCodes, DecodedCodesTakeTheFallbackCase) {
    EXPECT_EQ(decodedFromRawValue<QMEventActionType>(12), QMEventActionType::none);
    EXPECT_EQ(decodedFromRawValue<QMPolicyActionId>(7), QMPolicyActionId::none);
    EXPECT_EQ(decodedFromRawValue<QMPolicyActionIdStr>("7"), QMPolicyActionIdStr::none);
    EXPECT_EQ(decodedFromRawValue<QMMaintenanceType>("MonitorOnly"), QMMaintenanceType::unknown);
    EXPECT_EQ(decodedFromRawValue<QMMaintenanceType>("monitoronly"),
              QMMaintenanceType::applicationMonitorOnly);
    EXPECT_EQ(decodedFromRawValue<QMConfigurationType>(0), QMConfigurationType::unknown);
    EXPECT_EQ(decodedFromRawValue<QMConfigurationType>(2), QMConfigurationType::localAdminSettings);
    EXPECT_EQ(decodedFromRawValue<QMEncryptionStatus>(9), QMEncryptionStatus::unknown);
    EXPECT_EQ(decodedFromRawValue<QMEncryptionStatus>(-1), QMEncryptionStatus::unknown);
    // The original number is lost on the way in: 9 decodes to unknown, and unknown is written as
    // 2.
    EXPECT_EQ(rawValue(QMEncryptionStatus::unknown), 2);
}

// These values are the wire format, so a changed expectation here means a changed protocol.
TEST(QMCodes, CodesNamesAndEncoding) {
    EXPECT_EQ(rawValue(QMPolicyActionId::pinFolded), 6);
    EXPECT_EQ(rawValue(QMPolicyActionIdStr::pinFolded), "6");
    EXPECT_EQ(rawValue(QMEventActionType::osEventLog), 15);
    // The enumerator needs its underscore because delete is a C++ keyword; the table's name leaves
    // it out.
    EXPECT_EQ(caseName(QMEventActionType::delete_), "delete");
    EXPECT_EQ(caseName(QMConfigurationId::instcutions), "instcutions");
    EXPECT_EQ(rawValue(QMConfigurationId::instcutions), 3);
    // Conversion to JSON yields the code and not the case name, as text or number depending on the
    // table: "ncmonitoronly" here and -1 for QMMonitorOnly::unknown below.
    EXPECT_EQ(nlohmann::ordered_json(QMMaintenanceType::networkMonitorOnly), "ncmonitoronly");
    EXPECT_EQ(nlohmann::ordered_json(QMMonitorOnly::unknown), -1);
    EXPECT_EQ(nlohmann::json(QMPolicyActionIdStr::deny), "2");
    EXPECT_EQ(nlohmann::ordered_json(QMEncryptionStatus::unknown), 2);
}

// Codes never reach JSON through the library's own enum handling, which would
// write a case's position instead of its code.
static_assert(std::is_constructible_v<nlohmann::json, QMMaintenanceType>);
// The traits of this type set encodes to false, and the assertion holds them to it: code that
// tries to write such a value does not compile.
static_assert(!std::is_constructible_v<nlohmann::json, QMConfigurationType>);
// ordered_json is a separate type from json with its own conversions, so it needs its own check.
static_assert(!std::is_constructible_v<nlohmann::ordered_json, QMEventActionTypeStr>);

// Walking the table itself means a newly added row is tested without a change here. The round trip
// also fails if two numeric cases share one text case.
TEST(QMCodes, EventActionFormsCorrespondRowByRow) {
    for (const auto& entry : QMCodeTraits<QMEventActionType>::entries) {
        const QMEventActionTypeStr text = toEventActionTypeStr(entry.value);
        EXPECT_EQ(toEventActionType(text), entry.value);
    }
    EXPECT_EQ(rawValue(toEventActionTypeStr(QMEventActionType::delete_)), "delete");
    EXPECT_EQ(rawValue(toEventActionTypeStr(QMEventActionType::elevate)), "elevate");
    // The two enumerations name this case differently, elevate and elevation, though the text code
    // is "elevate". Matching them by case name would miss it.
    EXPECT_EQ(toEventActionTypeStr(QMEventActionType::elevate), QMEventActionTypeStr::elevation);
}

// Denial covers just deny and denyWithRequest, and only the latter also offers a request. The
// other decisions listed, pinFolded among them, must not count as denied.
TEST(QMCodes, DeniedActions) {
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
        // The cast carries the enumerator's position over to the text enumeration, so both must
        // declare their cases in the same order. The trip through rawValue and back proves that
        // the case is listed; dereferencing an empty optional would be undefined.
        const auto text =
            *fromRawValue<QMPolicyActionIdStr>(rawValue(QMPolicyActionIdStr(static_cast<int>(c.action))));
        EXPECT_EQ(isDenied(text), c.denied);
        EXPECT_EQ(isDeniedWithRequest(text), c.withRequest);
    }
}

// One JSON value decoded as the enumeration E; none when it fails to decode.
template <class E>
std::optional<E> decoded(const std::string& json) {
    // Only the decoder's own error becomes none. Another exception type passes through and fails
    // the calling test instead of looking like an ordinary decoding failure.
    try {
        return decodeWithFullErrorDescription<E>(json);
    } catch (const JSONDecoderError&) {
        return std::nullopt;
    }
}

// The JSON type decides between error and fallback. The number 9 for a numeric code is merely
// unlisted and gives unknown, but "1", true, null or 1.5 fails. 1.0 passes as 1 because it has no
// fractional part.
TEST(QMCodes, JSONDecodingFallsBackOnUnlistedCodesAndFailsOnWrongTypes) {
    struct Case {
        std::string description;
        // Each row works with a different enumeration, so the comparison is wrapped in a function
        // to fit one table. An empty optional never equals an enumerator, so a row that expects a
        // case also fails when decoding fails.
        std::function<bool()> holds;
    } cases[] = {
        {"12 as event action", [] { return decoded<QMEventActionType>("12") == QMEventActionType::none; }},
        {"11 as event action", [] { return decoded<QMEventActionType>("11") == QMEventActionType::read; }},
        {"monitoronly",
         [] {
             return decoded<QMMaintenanceType>(R"("monitoronly")") ==
                    QMMaintenanceType::applicationMonitorOnly;
         }},
        {"MonitorOnly",
         [] { return decoded<QMMaintenanceType>(R"("MonitorOnly")") == QMMaintenanceType::unknown; }},
        {"7 as action", [] { return decoded<QMPolicyActionId>("7") == QMPolicyActionId::none; }},
        {"\"7\" as text action",
         [] { return decoded<QMPolicyActionIdStr>(R"("7")") == QMPolicyActionIdStr::none; }},
        {"\"3\" as text action",
         [] { return decoded<QMPolicyActionIdStr>(R"("3")") == QMPolicyActionIdStr::denyWithRequest; }},
        {"0 as configuration",
         [] { return decoded<QMConfigurationType>("0") == QMConfigurationType::unknown; }},
        {"2 as configuration",
         [] { return decoded<QMConfigurationType>("2") == QMConfigurationType::localAdminSettings; }},
        {"9 as encryption", [] { return decoded<QMEncryptionStatus>("9") == QMEncryptionStatus::unknown; }},
        {"-1 as encryption", [] { return decoded<QMEncryptionStatus>("-1") == QMEncryptionStatus::unknown; }},
        {"1 as monitor-only", [] { return decoded<QMMonitorOnly>("1") == QMMonitorOnly::secure; }},
        {"1.0 as monitor-only", [] { return decoded<QMMonitorOnly>("1.0") == QMMonitorOnly::secure; }},
        {"\"1\" as monitor-only fails", [] { return !decoded<QMMonitorOnly>(R"("1")"); }},
        {"1.5 as monitor-only fails", [] { return !decoded<QMMonitorOnly>("1.5"); }},
        {"null fails", [] { return !decoded<QMElevationStatus>("null"); }},
        {"number as text code fails", [] { return !decoded<QMMaintenanceType>("1"); }},
        {"true as code fails", [] { return !decoded<QMNotificationType>("true"); }},
        {"9 as notification", [] { return decoded<QMNotificationType>("9") == QMNotificationType::unknown; }},
        {"huge as transaction",
         [] { return decoded<QMTransactionType>("99999999999") == QMTransactionType::unknown; }},
        {"\"write\" as storage",
         [] { return decoded<QMStoragePolicyType>(R"("write")") == QMStoragePolicyType::write; }},
        {"\"Write\" as storage",
         [] { return decoded<QMStoragePolicyType>(R"("Write")") == QMStoragePolicyType::unknown; }},
    };
    for (const auto& c : cases) EXPECT_TRUE(c.holds()) << c.description;
}

TEST(QMApplicationPolicySchedule, Decoding) {
    // The unlisted key "other" is ignored. The parentheses around the expected record keep the
    // macro from splitting it at its commas.
    EXPECT_EQ(decodeWithFullErrorDescription<QMApplicationPolicySchedule>(
                  R"({"day": 2, "startMinute": 480, "duration": 540, "other": "x"})"),
              (QMApplicationPolicySchedule{2, 480, 540}));
    // All members are required: a missing key and a null both fail, as do a fraction and a number
    // sent as text.
    for (const std::string json :
         {R"({"day": 2, "startMinute": 480})", R"({"day": 2, "startMinute": 480, "duration": null})",
          R"({"day": 2, "startMinute": 480, "duration": 1.5})",
          R"({"day": "2", "startMinute": 480, "duration": 540})"}) {
        EXPECT_THROW(decodeWithFullErrorDescription<QMApplicationPolicySchedule>(json), JSONDecoderError)
            << json;
    }
}

}  // namespace
}  // namespace qm
