/*
 * Checks how an enumeration case and its code turn into each other, first through direct calls and
 * then through JSON text. Direct lookup gives no value for an unlisted code, while the decoding
 * lookup replaces it with the enumeration's fallback case. The JSON test goes through a small
 * helper that turns a decoding error into an empty optional, so a fallback and a failure stay
 * distinguishable. Table order and the ban on encoding some enumerations are checked at compile
 * time, so breaking either stops the build before a test runs.
 */
#include "shared/models/QMCodeTraits.h"

#include "shared/foundation/QMJSONDecoding.h"
#include "shared/models/QMApplicationPolicyCodes.h"
#include "shared/models/QMApprovedFile.h"
#include "shared/models/QMConfiguration.h"
#include "shared/models/QMEventActionType.h"
#include "shared/models/QMMaintenanceMode.h"
#include "shared/models/QMNetworkAccessPolicy.h"
#include "shared/models/QMPolicyActionId.h"
#include "shared/models/QMStoragePolicyCodes.h"
#include "shared/models/QMTransactionType.h"

#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qm {
namespace {

// An unlisted code gives an empty optional even where the traits name a fallback. The event action
// table has gaps: its codes run 9, 11, 13, so 10 and 12 match no row.
TEST(QMCodeTraits, ConstructionFromACodeNeverFallsBack) {
    EXPECT_FALSE(fromRawValue<QMEventActionType>(12));
    EXPECT_FALSE(fromRawValue<QMEventActionType>(10));
    EXPECT_EQ(fromRawValue<QMEventActionType>(11), QMEventActionType::read);
    EXPECT_FALSE(fromRawValue<QMConfigurationType>(0));
    EXPECT_FALSE(fromRawValue<QMMonitorOnly>(-5));
    // Text codes are compared byte for byte, so a capital letter is enough to miss the row for
    // "learning".
    EXPECT_FALSE(fromRawValue<QMMaintenanceType>("Learning"));
    EXPECT_FALSE(fromRawValue<QMMaintenanceType>(""));
    EXPECT_EQ(fromRawValue<QMMaintenanceType>("learning"), QMMaintenanceType::learning);
    // Code 2 has its own row in this table, so unknown is an exact match here and not a fallback.
    EXPECT_EQ(fromRawValue<QMEncryptionStatus>(2), QMEncryptionStatus::unknown);
    // The lookup compares the code column, which is all lower case here, and not the case name
    // newProcess.
    EXPECT_EQ(fromRawValue<QMEventActionTypeStr>("newprocess"), QMEventActionTypeStr::newProcess);
}

// Uses the same lookup as fromRawValue, then substitutes the fallback when no row matches. Each
// enumeration used here has a fallback, so no result is empty.
TEST(QMCodeTraits, DecodedCodesTakeTheFallbackCase) {
    EXPECT_EQ(decodedFromRawValue<QMEventActionType>(12), QMEventActionType::none);
    EXPECT_EQ(decodedFromRawValue<QMPolicyActionId>(7), QMPolicyActionId::none);
    // The text form lists "0" to "6", so "7" falls back just as the number 7 does in the integer
    // form.
    EXPECT_EQ(decodedFromRawValue<QMPolicyActionIdStr>("7"), QMPolicyActionIdStr::none);
    EXPECT_EQ(decodedFromRawValue<QMMaintenanceType>("MonitorOnly"), QMMaintenanceType::unknown);
    EXPECT_EQ(decodedFromRawValue<QMMaintenanceType>("monitoronly"),
              QMMaintenanceType::applicationMonitorOnly);
    EXPECT_EQ(decodedFromRawValue<QMConfigurationType>(0), QMConfigurationType::unknown);
    EXPECT_EQ(decodedFromRawValue<QMConfigurationType>(2), QMConfigurationType::localAdminSettings);
    // Codes outside 0 to 3 become unknown, whose own code is 2. Encoding the result would
    // therefore write 2 and not the 9 or -1 that was read.
    EXPECT_EQ(decodedFromRawValue<QMEncryptionStatus>(9), QMEncryptionStatus::unknown);
    EXPECT_EQ(decodedFromRawValue<QMEncryptionStatus>(-1), QMEncryptionStatus::unknown);
    EXPECT_EQ(rawValue(QMEncryptionStatus::unknown), 2);
}

// Covers the opposite direction, from a case to its code, its name and its JSON form.
TEST(QMCodeTraits, CodesNamesAndEncoding) {
    EXPECT_EQ(rawValue(QMPolicyActionId::pinFolded), 6);
    EXPECT_EQ(rawValue(QMPolicyActionIdStr::pinFolded), "6");
    // osEventLog sits in row 13 but has code 15, because the table skips 10 and 12. A result of 13
    // would mean the position had been returned instead of the code.
    EXPECT_EQ(rawValue(QMEventActionType::osEventLog), 15);
    // The name column drops the trailing underscore that the C++ identifier needs.
    EXPECT_EQ(caseName(QMEventActionType::delete_), "delete");
    EXPECT_EQ(caseName(QMConfigurationId::instcutions), "instcutions");
    EXPECT_EQ(rawValue(QMConfigurationId::instcutions), 3);
    EXPECT_EQ(nlohmann::ordered_json(QMMaintenanceType::networkMonitorOnly), "ncmonitoronly");
    // unknown is declared first, so writing its position would give 0 where the code is -1.
    EXPECT_EQ(nlohmann::ordered_json(QMMonitorOnly::unknown), -1);
    // Plain json has its own to_json overload, separate from the ordered_json one, so it is
    // exercised too. The text form yields the string "2", not a number.
    EXPECT_EQ(nlohmann::json(QMPolicyActionIdStr::deny), "2");
    EXPECT_EQ(nlohmann::ordered_json(QMEncryptionStatus::unknown), 2);
}

// Codes never reach JSON through the library's own enum handling, which would
// write a case's position instead of its code.
static_assert(std::is_constructible_v<nlohmann::json, QMMaintenanceType>);
// With encodes set to false the matching to_json overload is deleted, which removes the JSON
// constructor for that type. Setting encodes to true would make this assertion fail.
static_assert(!std::is_constructible_v<nlohmann::json, QMConfigurationType>);
static_assert(!std::is_constructible_v<nlohmann::ordered_json, QMEventActionTypeStr>);

// rawValue and caseName index a table by a case's underlying value.
static_assert(codes::declaredInTableOrder<QMPolicyActionId>());
static_assert(codes::declaredInTableOrder<QMPolicyActionIdStr>());
// Only positions are compared, so gaps in the codes are allowed: read must be row 10 although its
// code is 11.
static_assert(codes::declaredInTableOrder<QMEventActionType>());
static_assert(codes::declaredInTableOrder<QMEventActionTypeStr>());
static_assert(codes::declaredInTableOrder<QMMaintenanceType>());
static_assert(codes::declaredInTableOrder<QMMonitorOnly>());
static_assert(codes::declaredInTableOrder<QMElevationStatus>());
static_assert(codes::declaredInTableOrder<QMAppliesToType>());
static_assert(codes::declaredInTableOrder<QMConfigurationType>());
static_assert(codes::declaredInTableOrder<QMConfigurationGroupId>());
static_assert(codes::declaredInTableOrder<QMConfigurationId>());
static_assert(codes::declaredInTableOrder<QMNetworkAccessRuleType>());
static_assert(codes::declaredInTableOrder<QMNetworkAccessRuleLocationType>());
static_assert(codes::declaredInTableOrder<QMNotificationType>());
static_assert(codes::declaredInTableOrder<QMTransactionType>());
static_assert(codes::declaredInTableOrder<QMEncryptionStatus>());
static_assert(codes::declaredInTableOrder<QMStoragePolicyType>());

// One JSON value decoded as the enumeration E; none when it fails to decode.
template <class E>
std::optional<E> decoded(const std::string& json) {
    // Only JSONDecoderError counts as a failed decode. Another exception type would escape and be
    // reported by the test framework.
    try {
        return decodeWithFullErrorDescription<E>(json);
    } catch (const JSONDecoderError&) {
        return std::nullopt;
    }
}

// An integer code must be a JSON number with a whole value: 1.0 decodes as 1, while 1.5, "1", true
// and null fail. The fallback applies only after the JSON type has been accepted. 99999999999
// exceeds 32 bits but fits the 64-bit code type, so it counts as unlisted and becomes unknown.
TEST(QMCodeTraits, JSONDecodingFallsBackOnUnlistedCodesAndFailsOnWrongTypes) {
    struct Case {
        std::string description;
        // Comparing an empty optional with a case is false, so an unexpected decoding error makes
        // the row fail instead of passing as a fallback.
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
    // EXPECT_TRUE lets the remaining rows run after a failure, and the description tells which row
    // failed.
    for (const auto& c : cases) EXPECT_TRUE(c.holds()) << c.description;
}

}  // namespace
}  // namespace qm
