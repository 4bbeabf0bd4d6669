/*
 * Checks how policy, file, package and version records decode from server JSON, and what makes
 * them fail. Each test builds a sound JSON value, from a fixture or a local builder, dumps it to
 * text and decodes that text, so parsing is exercised as well. Most failure cases then alter one
 * key or value of a copy and expect JSONDecoderError. The builders minimalPolicy and storagePolicy
 * return a fresh object per call, so a change made in one test does not reach another.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "shared/models/QMApiApplicationFile.h"
#include "shared/models/QMApiApplicationPolicy.h"
#include "shared/models/QMApiApplicationVersion.h"
#include "shared/models/QMApiStoragePolicy.h"
#include "shared/models/testing/QMModelFixtures.h"

namespace qm {
namespace {

// T appears only in the return type, so callers must name it explicitly.
template <typename T>
std::vector<T> decodeList(const nlohmann::json& json) {
    return decodeWithFullErrorDescription<std::vector<T>>(json.dump());
}

// Returns the message of the expected JSONDecoderError so that callers can inspect it. Another
// exception type passes through and fails the test. If nothing is thrown, a non-fatal failure is
// recorded and the empty result makes the caller's text search fail too.
std::string failureText(const std::function<void()>& decode) {
    try {
        decode();
    } catch (const JSONDecoderError& error) {
        return error.what();
    }
    ADD_FAILURE() << "decoding did not fail";
    return {};
}

// The failure checks look for "Key not found" and not just for a throw, so a decode that broke for
// another reason, such as a bad value, would not pass as proof that the key styles are kept apart.
TEST(QMApiApplicationFileTest, EachKeyStyleDecodesOnlyAsItsOwnForm) {
    const nlohmann::json camel = test::applicationFilesFixture(3, false);
    const nlohmann::json pascal = test::applicationFilesFixture(3, true);

    const auto files = decodeList<QMApiApplicationFileLowercase>(camel);
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[1].applicationFileId, 100001);
    EXPECT_EQ(files[1].fullPath, camel[1]["fullPath"]);
    EXPECT_EQ(files[1].hash, camel[1]["hash"]);
    EXPECT_EQ(files[1].cert, camel[1]["cert"]);
    EXPECT_EQ(files[0].processPath, "/usr/bin/*");
    EXPECT_EQ(files[0].installedBy, "/usr/sbin/installer");
    EXPECT_EQ(files[0].minSize, 0);
    EXPECT_EQ(files[0].maxSize, 1048576);
    EXPECT_EQ(files[0].transactionType, QMTransactionType::remove);
    EXPECT_EQ(files[1].transactionType, QMTransactionType::add);

    // Both fixtures carry the same values at the same index, so the camelCase result serves as the
    // expectation for the PascalCase one.
    const auto pascalFiles = decodeList<QMApiApplicationFile>(pascal);
    ASSERT_EQ(pascalFiles.size(), 3u);
    EXPECT_EQ(pascalFiles[2].applicationId, files[2].applicationId);
    EXPECT_EQ(pascalFiles[2].relatedAppFileId, files[2].relatedAppFileId);

    // No fallback from one style to the other.
    EXPECT_NE(failureText([&] { decodeList<QMApiApplicationFile>(camel); }).find("Key not found"),
              std::string::npos);
    EXPECT_NE(failureText([&] { decodeList<QMApiApplicationFileLowercase>(pascal); }).find("Key not found"),
              std::string::npos);
}

// Every key of `sound` is required: the object decodes, and fails without any one key or with it null.
template <typename Wire>
void expectEveryKeyRequired(const nlohmann::json& sound) {
    // Decoding the unaltered object first gives the throws below their meaning: without it, an
    // object that was already broken would pass each of them.
    EXPECT_NO_THROW(decodeWithFullErrorDescription<Wire>(sound.dump()));
    for (const auto& [key, value] : sound.items()) {
        // Names the key under test in the output, since the assertions are the same on each pass.
        SCOPED_TRACE(key);
        // A fresh copy per key keeps the other keys intact, so the removed key alone can cause the
        // throw.
        nlohmann::json missing = sound;
        missing.erase(key);
        EXPECT_THROW(decodeWithFullErrorDescription<Wire>(missing.dump()), JSONDecoderError);
        // Null is tried separately from absence; an optional member would accept both, so this
        // also catches a required member turned optional.
        nlohmann::json null = sound;
        null[key] = nullptr;
        EXPECT_THROW(decodeWithFullErrorDescription<Wire>(null.dump()), JSONDecoderError);
    }
}

// The helper walks top-level keys only. For packages it therefore covers the package's own keys,
// while the keys of the files inside are covered by the two file forms.
TEST(QMApiApplicationFileTest, EveryKeyIsRequired) {
    expectEveryKeyRequired<QMApiApplicationFileLowercase>(test::applicationFilesFixture(1, false)[0]);
    expectEveryKeyRequired<QMApiApplicationFile>(test::applicationFilesFixture(1, true)[0]);
    expectEveryKeyRequired<QMApiApplicationPackageLowercase>(
        test::applicationPackagesFixture(2, false, 1)[0]);
    expectEveryKeyRequired<QMApiApplicationPackage>(test::applicationPackagesFixture(2, true, 1)[0]);
}

TEST(QMApiApplicationPackageTest, OneBadFileFailsTheWholeAnswer) {
    // 2000 files spread over 50 packages give 40 files in each, which is the count expected below.
    nlohmann::json packages = test::applicationPackagesFixture(2000, true, 50);
    const auto decoded = decodeList<QMApiApplicationPackage>(packages);
    ASSERT_EQ(decoded.size(), 50u);
    EXPECT_EQ(decoded[7].applicationFiles.size(), 40u);
    EXPECT_EQ(decoded[7].appFileCount, 40);
    EXPECT_EQ(decoded[7].applicationFiles[0].applicationId, decoded[7].applicationId);

    // The lowercase package form does not read PascalCase files, nor the reverse.
    EXPECT_THROW(decodeList<QMApiApplicationPackageLowercase>(packages), JSONDecoderError);
    EXPECT_NO_THROW(
        decodeList<QMApiApplicationPackageLowercase>(test::applicationPackagesFixture(200, false, 10)));

    // One number turned into text, in file 17 of package 31, must fail the entire list.
    packages[31]["ApplicationFiles"][17]["MinSize"] = "0";
    const std::string text = failureText([&] { decodeList<QMApiApplicationPackage>(packages); });
    // rfind with position 0 matches only at the start, so this tests for a prefix.
    EXPECT_EQ(text.rfind("Type mismatch: ", 0), 0u) << text;
    // The message has to name the outer key as well as the inner one, so that a bad value can be
    // located in a large answer.
    EXPECT_NE(text.find("ApplicationFiles"), std::string::npos) << text;
    EXPECT_NE(text.find("MinSize"), std::string::npos) << text;
}

// Holds exactly the keys of the non-optional members. Adding an optional key would break
// EveryNonOptionalKeyIsRequired, because erasing that key would not throw.
nlohmann::json minimalPolicy() {
    return {{"policyId", "p"},         {"policyName", "n"}, {"applicationId", "a"},
            {"applicationName", "an"}, {"actionId", "2"},   {"schedule", nlohmann::json::array()},
            {"deviceType", ""},        {"policyType", "t"}, {"monitorOnly", 1},
            {"logAction", true},       {"appVer", 3},       {"endDate", ""}};
}

TEST(QMApiApplicationPolicyTest, EveryNonOptionalKeyIsRequired) {
    expectEveryKeyRequired<QMApiApplicationPolicy>(minimalPolicy());
}

TEST(QMApiApplicationPolicyTest, OptionalKeysMissingGiveNone) {
    const auto policy = decodeWithFullErrorDescription<QMApiApplicationPolicy>(minimalPolicy().dump());
    // The action travels as text and the monitor mode as a number: "2" becomes deny and 1 becomes
    // secure.
    EXPECT_EQ(policy.actionId, QMPolicyActionIdStr::deny);
    EXPECT_EQ(policy.monitorOnly, QMMonitorOnly::secure);
    EXPECT_FALSE(policy.organizationId);
    EXPECT_FALSE(policy.users);
    EXPECT_FALSE(policy.deviceSerialNumbers);
    // For an optional bool this tests presence, not the value: one holding false would fail here.
    EXPECT_FALSE(policy.killRunningProcess);
    EXPECT_FALSE(policy.isEnabled);
    EXPECT_FALSE(policy.pinfold);
    EXPECT_FALSE(policy.elevationStatus);
    EXPECT_FALSE(policy.advPFPolicy);
    EXPECT_FALSE(policy.canSelfApprove);
}

TEST(QMApiApplicationPolicyTest, KeysThatDifferFromTheirFields) {
    nlohmann::json json = minimalPolicy();
    json["killRunningProcess"] = true;  // singular: not the key
    json["pinfold"] = true;             // lower-case f: not the key
    // The two misspelt keys are ignored without an error, so unknown keys do not stop a policy
    // from decoding.
    auto policy = decodeWithFullErrorDescription<QMApiApplicationPolicy>(json.dump());
    EXPECT_FALSE(policy.killRunningProcess);
    EXPECT_FALSE(policy.pinfold);

    // The misspelt keys stay in the object. "pinfold" is still true while "pinFold" is false, so
    // the false result below shows which of the two is read.
    json["killRunningProcesses"] = true;
    json["pinFold"] = false;
    // An explicit null for an optional member gives none, the same as a missing key.
    json["advPFPolicy"] = nullptr;
    policy = decodeWithFullErrorDescription<QMApiApplicationPolicy>(json.dump());
    EXPECT_EQ(policy.killRunningProcess, true);
    // Comparing with false, unlike EXPECT_FALSE, also requires that a value is present.
    EXPECT_EQ(policy.pinfold, false);
    EXPECT_FALSE(policy.advPFPolicy);
}

TEST(QMApiApplicationPolicyTest, WrongTypesAndNullsFail) {
    // Each pair replaces one value of a sound policy. Numbers and texts are not converted into
    // each other: actionId rejects 2 though it accepts "2", and monitorOnly rejects "1" though it
    // accepts 1. Optional members such as users and isEnabled tolerate absence but not a wrong
    // type, and 1.5 is not truncated to fit the integer appVer.
    std::vector<std::pair<const char*, nlohmann::json>> cases = {
        {"endDate", nullptr},  {"actionId", 2},          {"monitorOnly", "1"},
        {"isEnabled", "true"}, {"elevationStatus", "1"}, {"schedule", nlohmann::json::object()},
        {"users", 5},          {"appVer", 1.5},
    };
    for (const auto& [key, value] : cases) {
        SCOPED_TRACE(key);
        nlohmann::json json = minimalPolicy();
        json[key] = value;
        EXPECT_THROW(decodeWithFullErrorDescription<QMApiApplicationPolicy>(json.dump()), JSONDecoderError);
    }
    nlohmann::json json = minimalPolicy();
    // An optional object may be absent, but once present it must be complete: losing one inner key
    // fails the policy instead of giving none.
    json["advPFPolicy"] = test::pinfoldingPolicyFixture(1);
    json["advPFPolicy"].erase("pfNetworkPolicy");
    EXPECT_THROW(decodeWithFullErrorDescription<QMApiApplicationPolicy>(json.dump()), JSONDecoderError);
    json["schedule"] = nlohmann::json::array({{{"day", 2}, {"startMinute", 480}}});
    EXPECT_THROW(decodeWithFullErrorDescription<QMApiApplicationPolicy>(json.dump()), JSONDecoderError);
}

TEST(QMApiApplicationPolicyTest, DecodesAGeneratedAnswer) {
    const auto policies = decodeList<QMApiApplicationPolicy>(test::applicationPoliciesFixture(400));
    ASSERT_EQ(policies.size(), 400u);
    EXPECT_EQ(policies[6].actionId, QMPolicyActionIdStr::pinFolded);
    EXPECT_EQ(policies[7].actionId, QMPolicyActionIdStr::none);
    // A fatal assertion, because the next line dereferences the optional; the schedule size below
    // is guarded likewise before indexing.
    ASSERT_TRUE(policies[8].advPFPolicy);
    EXPECT_EQ(policies[8].advPFPolicy->pfFilePolicy().size(), 8u);
    EXPECT_FALSE(policies[9].advPFPolicy);
    EXPECT_EQ(policies[3].elevationStatus, QMElevationStatus::silentRevokeElevation);
    ASSERT_EQ(policies[5].schedule.size(), 1u);
    EXPECT_EQ(policies[5].schedule[0].duration, 540);
}

// Has a value for each key the record reads, with ExpirationDate null. Users and Paths are single
// texts with entries separated by "\r\n".
nlohmann::json storagePolicy() {
    return {{"StoragePolicyId", "s"},    {"Users", "alice\r\nbob"}, {"Paths", "~/Downloads/*\r\n/Volumes/*"},
            {"Processes", ""},           {"SerialNumber", "SN1"},   {"ActionId", "1"},
            {"ExpirationDate", nullptr}, {"LogAction", false},      {"DeviceType", "USB"},
            {"PolicyType", "write"},     {"EncryptionOption", 1},   {"PolicyName", "Removable"},
            {"RemotePresence", true}};
}

TEST(QMApiStoragePolicyTest, ReadsTheEncryptionOptionKey) {
    auto policy = decodeWithFullErrorDescription<QMApiStoragePolicy>(storagePolicy().dump());
    EXPECT_EQ(policy.encryptionStatus, QMEncryptionStatus::encrypted);
    EXPECT_EQ(policy.policyType, QMStoragePolicyType::write);
    EXPECT_FALSE(policy.expirationDate);

    // The value stays valid and only the key takes the member's name, so the failure shows that
    // the member name is not accepted on the wire.
    nlohmann::json renamed = storagePolicy();
    renamed.erase("EncryptionOption");
    renamed["EncryptionStatus"] = 1;
    EXPECT_THROW(decodeWithFullErrorDescription<QMApiStoragePolicy>(renamed.dump()), JSONDecoderError);

    // Key case matters: "users" does not stand in for "Users".
    nlohmann::json camel = storagePolicy();
    camel.erase("Users");
    camel["users"] = "alice";
    EXPECT_THROW(decodeWithFullErrorDescription<QMApiStoragePolicy>(camel.dump()), JSONDecoderError);

    // Every key but the expiration date is required; that one may also be missing.
    nlohmann::json required = storagePolicy();
    required.erase("ExpirationDate");
    expectEveryKeyRequired<QMApiStoragePolicy>(required);
    // The date is kept as the text received, without parsing, while a number in its place is
    // rejected.
    required["ExpirationDate"] = "2030-01-31T23:59:59";
    EXPECT_EQ(decodeWithFullErrorDescription<QMApiStoragePolicy>(required.dump()).expirationDate,
              "2030-01-31T23:59:59");
    required["ExpirationDate"] = 1;
    EXPECT_THROW(decodeWithFullErrorDescription<QMApiStoragePolicy>(required.dump()), JSONDecoderError);
}

TEST(QMApiApplicationVersionTest, DecodesTextIdentifiersAndEncodesInOrder) {
    // The input lists the keys in reverse, so the encoded text below proves that the output order
    // comes from the record's table and not from the input.
    const auto version = decodeWithFullErrorDescription<QMApiApplicationVersion>(
        R"({"ApplicationFileId": "17", "ApplicationId": "a"})");
    EXPECT_EQ(version.applicationId(), "a");
    EXPECT_EQ(version.applicationFileId(), "17");
    EXPECT_EQ(version.toJSON().dump(), R"({"ApplicationId":"a","ApplicationFileId":"17"})");
    EXPECT_THROW(decodeWithFullErrorDescription<QMApiApplicationVersion>(
                     R"({"ApplicationId": "a", "ApplicationFileId": 17})"),
                 JSONDecoderError);
    // The version-pair answer may be null for "no list".
    EXPECT_FALSE(decodeWithFullErrorDescription<std::optional<std::vector<QMApiApplicationVersion>>>("null"));
}

}  // namespace
}  // namespace qm
