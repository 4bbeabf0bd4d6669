/*
 * Checks the JSON form of permission actions and requests: key names and order, the kinds of hash,
 * and the refusal of missing keys. The tests build an action with a shared helper, encode it, and
 * decode the text again with decodeWithFullErrorDescription. Cases with a missing or misspelt key
 * edit a parsed copy of JSON that decodes, so the one change explains the exception.
 */
#include "shared/models/QMPermissionRequest.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qm {
namespace {

// Leaves the hash to the test and keeps the rest fixed. osType is not passed and so takes its
// default of 2; the serial number and device type are empty, which lets a test see that empty
// texts are still written.
QMPermissionAction action(QMHashBox hash) {
    return QMPermissionAction("/Applications/Example.app/Contents/MacOS/Example", "policy-9", "alice", 3,
                              std::move(hash), "Example",
                              {QMCertificateData(SHA256Hash::fromHexStrWithoutSizeCheck(std::string(64, 'C')),
                                                 "Developer ID Application: Example Corp", true)},
                              "app-1", "2026-12-13 10:00:00", true, "", "", "execute", "Example",
                              SHA256Hash::fromHexStrWithoutSizeCheck(std::string(64, 'E')));
}

// ordered_json keeps insertion order, so comparing this result with a list checks the order of the
// keys as well as their names.
std::vector<std::string> keys(const nlohmann::ordered_json& object) {
    std::vector<std::string> result;
    for (const auto& [key, value] : object.items()) result.push_back(key);
    return result;
}

TEST(QMPermissionActionTest, EncodesEveryKeyInOrderWithTheDefaultOsType) {
    // Lower-case letters tell the two directions apart: encoding keeps them, decoding raises them.
    const QMPermissionAction built = action(MD5Hash::fromHexStrWithoutSizeCheck(std::string(32, 'a')));
    const nlohmann::ordered_json json = built.toJSON();
    EXPECT_EQ(keys(json),
              (std::vector<std::string>{"fullpath", "policyid", "username", "actionid", "hash", "processName",
                                        "certs", "applicationId", "datetime", "logAction", "serialNumber",
                                        "deviceType", "actionType", "applicationName", "sha256", "osType"}));
    EXPECT_EQ(json["osType"], 2);
    EXPECT_EQ(json["fullpath"], "/Applications/Example.app/Contents/MacOS/Example");
    EXPECT_EQ(json["hash"], std::string(32, 'a'));  // written as boxed, unchanged
    // Comparing the dumped text fixes the certificate's key names, their order and the value types
    // in one step.
    EXPECT_EQ(json["certs"][0].dump(),
              R"({"sha":")" + std::string(64, 'C') +
                  R"(","subject":"Developer ID Application: Example Corp","validCert":true})");
    EXPECT_EQ(json["serialNumber"], "");

    const auto decoded = decodeWithFullErrorDescription<QMPermissionAction>(json.dump());
    EXPECT_EQ(decoded.fullPath, built.fullPath);
    EXPECT_EQ(decoded.policyId, built.policyId);
    EXPECT_EQ(decoded.actionId, 3);
    EXPECT_TRUE(std::holds_alternative<MD5Hash>(decoded.hash.value()));
    EXPECT_EQ(decoded.hash.container(), std::string(32, 'A'));  // decoding upper-cases a 32-character hash
    EXPECT_EQ(decoded.certs, built.certs);
    EXPECT_EQ(decoded.dateTime, built.dateTime);
    EXPECT_EQ(decoded.sha256, built.sha256);
    EXPECT_EQ(decoded.osType, 2);
    EXPECT_EQ(decoded.toJSON()["actionType"], "execute");
}

TEST(QMPermissionActionTest, HashKindsWhenDecoding) {
    // Plain json sorts its keys, so the decoding below also shows that the input need not follow
    // the list order. The empty QMStringHash is overwritten before anything is decoded.
    nlohmann::json json = nlohmann::json::parse(action(QMStringHash()).toJSON().dump());
    json["hash"] = std::string(64, 'b');
    const auto sixtyFour = decodeWithFullErrorDescription<QMPermissionAction>(json.dump());
    EXPECT_TRUE(std::holds_alternative<SHA256Hash>(sixtyFour.hash.value()));
    EXPECT_EQ(sixtyFour.hash.container(), std::string(64, 'B'));
    // Forty characters fit neither the 32 of MD5 nor the 64 of SHA-256, so the text is kept as a
    // QMStringHash with its case unchanged.
    json["hash"] = std::string(40, 'b');
    const auto forty = decodeWithFullErrorDescription<QMPermissionAction>(json.dump());
    EXPECT_TRUE(std::holds_alternative<QMStringHash>(forty.hash.value()));
    EXPECT_EQ(forty.hash.container(), std::string(40, 'b'));
    // Ten characters are no SHA-256 digest, yet the field decodes as empty instead of throwing.
    // This value stays in place for the checks below; since the JSON still decodes, an exception
    // there comes from the erased key.
    json["sha256"] = "0123456789";
    EXPECT_TRUE(decodeWithFullErrorDescription<QMPermissionAction>(json.dump()).sha256.isEmpty());

    // osType is among these keys because the constructor has a default for it while decoding has
    // none.
    for (const char* key : {"osType", "fullpath", "certs", "sha256"}) {
        SCOPED_TRACE(key);
        nlohmann::json missing = json;
        missing.erase(key);
        EXPECT_THROW(decodeWithFullErrorDescription<QMPermissionAction>(missing.dump()), JSONDecoderError);
    }
    // The path is present, but under a camel-case key. Lookup is case-sensitive, so "fullpath"
    // counts as missing.
    nlohmann::json camel = json;
    camel["fullPath"] = camel["fullpath"];
    camel.erase("fullpath");
    EXPECT_THROW(decodeWithFullErrorDescription<QMPermissionAction>(camel.dump()), JSONDecoderError);
}

TEST(QMPermissionRequestTest, WritesEmptyTextsAndRequiresEveryKey) {
    // Self-approval is true here and false in the blank request, so the decoded true must have
    // come from the JSON.
    const QMPermissionRequest request(true, "", "", true,
                                      action(MD5Hash::fromHexStrWithoutSizeCheck(std::string(32, 'A'))));
    const nlohmann::ordered_json json = request.toJSON();
    EXPECT_EQ(keys(json), (std::vector<std::string>{"sendNotification", "requestorReason",
                                                    "requestorEmailAddress", "isSelfApproval", "action"}));
    EXPECT_EQ(json["requestorReason"], "");
    EXPECT_EQ(json["requestorEmailAddress"], "");
    EXPECT_EQ(keys(json["action"]).size(), 16u);

    const auto decoded = decodeWithFullErrorDescription<QMPermissionRequest>(json.dump());
    EXPECT_TRUE(decoded.isSelfApproval);
    EXPECT_EQ(decoded.action.username, "alice");

    nlohmann::json missing = nlohmann::json::parse(json.dump());
    // The blank's false must not be taken for an answer: without this key the request is refused.
    missing.erase("isSelfApproval");
    EXPECT_THROW(decodeWithFullErrorDescription<QMPermissionRequest>(missing.dump()), JSONDecoderError);
}

}  // namespace
}  // namespace qm
