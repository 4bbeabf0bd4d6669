/*
 * Fixes the JSON that the conversion leads to, by comparing whole dumped strings built from a
 * sample item. A renamed, added, missing or reordered key therefore fails just as a wrong value
 * does. The order holds only while toJSON keeps insertion order, since a plain nlohmann::json
 * would sort the keys by name.
 */
#include "ui-agent/PermissionRequestConversion.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "shared/models/NotificationFileInfo.h"
#include "ui-agent/testing/SampleNotificationFileInfo.h"

namespace qm::uiagent {
namespace {

// The body the server receives, byte for byte: the request's fields, then
// the item's in the action's order, the boxed MD5 as the hash, the action
// word in lower case; no policy name, product hash or flags.
TEST(PermissionRequestConversion, AFileRequestAndASelfApprovalAsTheServerReadsThem) {
    // Only the path and the kind are chosen here; the other item values come from the sample, so
    // changing the sample means changing both expected bodies.
    const auto file = qm::test::sampleNotificationFileInfo("/Users/ann/report.pdf", QMEventActionType::read);
    EXPECT_EQ(
        toPermissionRequest(file, true, "TmVlZGVkIGZvciB3b3Jr", "ann@example.com", false, 2).toJSON().dump(),
        R"({"sendNotification":true,"requestorReason":"TmVlZGVkIGZvciB3b3Jr","requestorEmailAddress":"ann@example.com",)"
        R"("isSelfApproval":false,"action":{"fullpath":"/Users/ann/report.pdf","policyid":"policy-22","username":"ann",)"
        R"("actionid":3,"hash":"0CC175B9C0F1B6A831C399E269772661","processName":"tool","certs":[{"sha":)"
        R"("3E23E8160039594A33894F6564E1B1348BBD7A0088D42C4ACB73EEAED59C009D","subject":"Developer ID Application: )"
        R"(Example","validCert":true}],"applicationId":"application-11","datetime":"2026-12-15T06:00:00.000Z",)"
        R"("logAction":true,"serialNumber":"SN-33","deviceType":"USB","actionType":"read","applicationName":"Tool",)"
        R"("sha256":"CA978112CA1BBDCAFAC231B39A23DC4DA786EFF8147C4E72B9807785AFEE48BB","osType":2}})");

    // Differs from the first item in path and kind. The actionid stays 3 while actionType goes
    // from read to execute, so the two are independent values.
    const auto program =
        qm::test::sampleNotificationFileInfo("/Applications/Tool.app", QMEventActionType::execute);
    // A self-approval after the captcha: no reason, no address, the same
    // action fields as a request from the window.
    EXPECT_EQ(
        toPermissionRequest(program, true, "", "", true, 2).toJSON().dump(),
        R"({"sendNotification":true,"requestorReason":"","requestorEmailAddress":"","isSelfApproval":true,)"
        R"("action":{"fullpath":"/Applications/Tool.app","policyid":"policy-22","username":"ann",)"
        R"("actionid":3,"hash":"0CC175B9C0F1B6A831C399E269772661","processName":"tool","certs":[{"sha":)"
        R"("3E23E8160039594A33894F6564E1B1348BBD7A0088D42C4ACB73EEAED59C009D","subject":"Developer ID Application: )"
        R"(Example","validCert":true}],"applicationId":"application-11","datetime":"2026-12-15T06:00:00.000Z",)"
        R"("logAction":true,"serialNumber":"SN-33","deviceType":"USB","actionType":"execute","applicationName":"Tool",)"
        R"("sha256":"CA978112CA1BBDCAFAC231B39A23DC4DA786EFF8147C4E72B9807785AFEE48BB","osType":2}})");
}

// Looks at the action's field directly instead of the JSON, so a failure here points to the
// mapping from kind to word and not to serialization.
TEST(PermissionRequestConversion, TheActionWordOfEachKindOfItem) {
    // The enumerator delete_ has its underscore because delete is a C++ keyword; the word sent has
    // none.
    const std::pair<QMEventActionType, const char*> words[] = {
        {QMEventActionType::execute, "execute"}, {QMEventActionType::elevate, "elevate"},
        {QMEventActionType::read, "read"},       {QMEventActionType::write, "write"},
        {QMEventActionType::delete_, "delete"},  {QMEventActionType::move, "move"},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, and the streamed word tells which kind
    // failed.
    for (const auto& [type, word] : words) {
        const auto item = qm::test::sampleNotificationFileInfo("/x", type);
        EXPECT_EQ(toPermissionRequest(item, false, "", "", false, 2).action.actionType, word) << word;
    }
}

}  // namespace
}  // namespace qm::uiagent
