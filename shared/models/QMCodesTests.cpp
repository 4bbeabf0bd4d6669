#include "shared/models/QMCodes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qm {
namespace {

TEST(QMCodes, ConstructionFromACodeNeverFallsBack) {
    EXPECT_FALSE(fromRawValue<QMEventActionType>(12));
    EXPECT_FALSE(fromRawValue<QMEventActionType>(10));
    EXPECT_EQ(fromRawValue<QMEventActionType>(11), QMEventActionType::read);
    EXPECT_FALSE(fromRawValue<QMConfigurationType>(0));
    EXPECT_FALSE(fromRawValue<QMMonitorOnly>(-5));
    EXPECT_FALSE(fromRawValue<QMMaintenanceType>("Learning"));
    EXPECT_FALSE(fromRawValue<QMMaintenanceType>(""));
    EXPECT_EQ(fromRawValue<QMMaintenanceType>("learning"), QMMaintenanceType::learning);
    EXPECT_EQ(fromRawValue<QMEncryptionStatus>(2), QMEncryptionStatus::unknown);
    EXPECT_EQ(fromRawValue<QMEventActionTypeStr>("newprocess"), QMEventActionTypeStr::newProcess);
}

TEST(QMCodes, DecodedCodesTakeTheFallbackCase) {
    EXPECT_EQ(decodedFromRawValue<QMEventActionType>(12), QMEventActionType::none);
    EXPECT_EQ(decodedFromRawValue<QMPolicyActionId>(7), QMPolicyActionId::none);
    EXPECT_EQ(decodedFromRawValue<QMPolicyActionIdStr>("7"), QMPolicyActionIdStr::none);
    EXPECT_EQ(decodedFromRawValue<QMMaintenanceType>("MonitorOnly"), QMMaintenanceType::unknown);
    EXPECT_EQ(decodedFromRawValue<QMMaintenanceType>("monitoronly"), QMMaintenanceType::applicationMonitorOnly);
    EXPECT_EQ(decodedFromRawValue<QMConfigurationType>(0), QMConfigurationType::unknown);
    EXPECT_EQ(decodedFromRawValue<QMConfigurationType>(2), QMConfigurationType::localAdminSettings);
    EXPECT_EQ(decodedFromRawValue<QMEncryptionStatus>(9), QMEncryptionStatus::unknown);
    EXPECT_EQ(decodedFromRawValue<QMEncryptionStatus>(-1), QMEncryptionStatus::unknown);
    EXPECT_EQ(rawValue(QMEncryptionStatus::unknown), 2);
}

TEST(QMCodes, CodesNamesAndEncoding) {
    EXPECT_EQ(rawValue(QMPolicyActionId::pinFolded), 6);
    EXPECT_EQ(rawValue(QMPolicyActionIdStr::pinFolded), "6");
    EXPECT_EQ(rawValue(QMEventActionType::osEventLog), 15);
    EXPECT_EQ(caseName(QMEventActionType::delete_), "delete");
    EXPECT_EQ(caseName(QMConfigurationId::instcutions), "instcutions");
    EXPECT_EQ(rawValue(QMConfigurationId::instcutions), 3);
    EXPECT_EQ(nlohmann::ordered_json(QMMaintenanceType::networkMonitorOnly), "ncmonitoronly");
    EXPECT_EQ(nlohmann::ordered_json(QMMonitorOnly::unknown), -1);
    EXPECT_EQ(nlohmann::json(QMPolicyActionIdStr::deny), "2");
    EXPECT_EQ(nlohmann::ordered_json(QMEncryptionStatus::unknown), 2);
}

TEST(QMCodes, EventActionFormsCorrespondRowByRow) {
    for (const auto& entry : QMCodeTraits<QMEventActionType>::entries) {
        const QMEventActionTypeStr text = toEventActionTypeStr(entry.value);
        EXPECT_EQ(toEventActionType(text), entry.value);
    }
    EXPECT_EQ(rawValue(toEventActionTypeStr(QMEventActionType::delete_)), "delete");
    EXPECT_EQ(rawValue(toEventActionTypeStr(QMEventActionType::elevate)), "elevate");
    EXPECT_EQ(toEventActionTypeStr(QMEventActionType::elevate), QMEventActionTypeStr::elevation);
}

TEST(QMCodes, DeniedActions) {
    struct Case {
        QMPolicyActionId action;
        bool denied, withRequest;
    } cases[] = {{QMPolicyActionId::none, false, false},         {QMPolicyActionId::permit, false, false},
                 {QMPolicyActionId::deny, true, false},          {QMPolicyActionId::denyWithRequest, true, true},
                 {QMPolicyActionId::installMode, false, false},  {QMPolicyActionId::missingCoreFiles, false, false},
                 {QMPolicyActionId::pinFolded, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(caseName(c.action));
        EXPECT_EQ(isDenied(c.action), c.denied);
        EXPECT_EQ(isDeniedWithRequest(c.action), c.withRequest);
        const auto text = *fromRawValue<QMPolicyActionIdStr>(rawValue(QMPolicyActionIdStr(static_cast<int>(c.action))));
        EXPECT_EQ(isDenied(text), c.denied);
        EXPECT_EQ(isDeniedWithRequest(text), c.withRequest);
    }
}

}  // namespace
}  // namespace qm
