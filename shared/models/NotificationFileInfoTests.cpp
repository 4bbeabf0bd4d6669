/*
 * Checks the record built from process, directory and network events in three respects: the JSON
 * it encodes to, which JSON it decodes from, and how its equality relates to its hash. Builder
 * functions supply fixed events, and the tests turn these into records and compare them with
 * literal keys and values, so a renamed key, a changed key order or a changed enum number fails
 * here. Encoded records pass through JSON text before they are decoded. The tests share only
 * constants and builders, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/foundation/QMJSONDecoding.h"
#include "shared/models/NotificationFileInfo.h"
#include "shared/models/QMFileEvent.h"
#include "shared/models/QMNetworkConnectionEvent.h"
#include "shared/models/QMProcessEvent.h"

namespace qm {
namespace {

// An MD5 has 16 bytes, so 32 hex digits; a SHA-256 has 32 bytes, so 64. The lengths must be right
// here because the hashes are built without a size check. Encoded text is compared with these
// constants character for character, so their upper case counts too.
const std::string kMD5(32, 'A');
const std::string kSHA256(64, 'B');

QMExecutableHashInfo fullHashInfo() {
    // The text "qm-1" is no hex digest, yet it must come out of the JSON unchanged under qmHash.
    return QMExecutableHashInfo(
        MD5Hash::fromHexStrWithoutSizeCheck(kMD5), SHA256Hash::fromHexStrWithoutSizeCheck(kSHA256),
        std::nullopt, QMStringHash::fromHexStrWithoutSizeCheck("qm-1"),
        std::vector<QMCertificateData>{QMCertificateData(SHA256Hash::fromHexStrWithoutSizeCheck(kSHA256),
                                                         "Developer ID: Example", true)});
}

QMProcessEvent processEvent(QMExecutableHashInfo hashInfo = {}) {
    // With the default argument the event has no hashes, and its record then has empty md5Hash and
    // sha256 texts and no qmHash key. The three paths differ so that a mix-up shows: processName
    // must take /sbin/launchd, and fullPath the executable inside the bundle, not the bundle
    // itself.
    return QMProcessEvent("m1", "policy-1", "Editor", true, QMPolicyActionId::denyWithRequest,
                          QMEventActionType::execute, "Block editors", "/Applications/Editor.app",
                          "/Applications/Editor.app/Contents/MacOS/Editor", "/sbin/launchd", "", "alice",
                          QMEncryptionStatus::encrypted, QMElevationStatus::doNotElevate, {"-a"}, 812, 40960,
                          "2026-12-13 10:00:00", std::string("SN-1"), std::nullopt, false, false,
                          std::move(hashInfo), {});
}

QMFileEvent directoryEvent() {
    // The record of this event has no application name, and /usr/bin/ls becomes its processName.
    // This is the one builder whose record shows a device type.
    return QMFileEvent("m1", true, QMPolicyActionId::deny, QMEventActionType::read, "Removable", "storage-1",
                       "/Volumes/USB/folder", 0, "2026-12-13 10:00:00", "alice", "/usr/bin/ls", 99,
                       std::string("SN-2"), std::string("USB"), QMEncryptionStatus::notEncrypted, false);
}

QMNetworkConnectionEvent networkEvent() {
    // The event carries full hashes because their absence from the record proves nothing unless
    // they were there to copy. The joined text "example.org:443" becomes fullPath; the separate
    // host, address and port values do not appear in the record.
    return QMNetworkConnectionEvent("m1", QMPolicyActionId::pinFolded, QMEventActionType::network,
                                    "example.org:443", "alice", "2026-12-13 10:00:00", "/usr/bin/curl", 7,
                                    "No uploads", "network-1", false, "example.org", "93.184.216.34", "443",
                                    "10.0.0.2", "50123", fullHashInfo());
}

std::vector<std::string> keysOf(const nlohmann::ordered_json& json) {
    // An ordered_json object keeps its keys in insertion order, where a plain nlohmann::json would
    // sort them, so this list also shows the order of encoding.
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items()) keys.push_back(key);
    return keys;
}

NotificationFileInfo decoded(const nlohmann::ordered_json& json) {
    return decodeWithFullErrorDescription<NotificationFileInfo>(json.dump());
}

TEST(NotificationFileInfoTest, ProcessEventWithoutHashInformationEncodesNineteenKeys) {
    const auto json = NotificationFileInfo(processEvent()).toJSON();
    // The comparison covers order as well as names. A product hash would add a twentieth key,
    // qmHash, between sha256 and certs; without one the key is left out rather than written as
    // null or as an empty text.
    EXPECT_EQ(keysOf(json), (std::vector<std::string>{
                                "applicationId", "policyId", "policyName", "applicationName", "processName",
                                "fullPath", "username", "dateTime", "serialNumber", "deviceType", "md5Hash",
                                "sha256", "certs", "logAction", "isApplication", "isDirectory",
                                "isSelfApprovalAllowed", "actionId", "actionType"}));
    // Unlike qmHash, absent values here still get their key, as an empty text or an empty list,
    // because decoding fails when one of these keys is missing.
    EXPECT_EQ(json["md5Hash"], "");
    EXPECT_EQ(json["sha256"], "");
    EXPECT_EQ(json["certs"], nlohmann::ordered_json::array());
    // Enums are written as numbers: denyWithRequest is 3 and execute is 5. Renumbering either
    // would change the encoded form.
    EXPECT_EQ(json["actionId"], 3);
    EXPECT_EQ(json["actionType"], 5);
    EXPECT_EQ(json["serialNumber"], "SN-1");
    EXPECT_EQ(json["deviceType"], "");
}

TEST(NotificationFileInfoTest, BuildersFillTheFieldsOfTheirEvent) {
    struct Case {
        std::string name;
        NotificationFileInfo info;
        // In a braced list, pairs that start with a text become an object and anything else an
        // array, which is why the single certificate sits in an extra pair of braces. An empty
        // list has to be spelled array(), since empty braces would give null.
        nlohmann::ordered_json expected;
    };
    const std::vector<Case> cases = {
        {"process",
         NotificationFileInfo(processEvent(fullHashInfo())),
         {{"applicationId", ""},
          {"policyId", "policy-1"},
          {"policyName", "Block editors"},
          {"applicationName", "Editor"},
          {"processName", "/sbin/launchd"},
          {"fullPath", "/Applications/Editor.app/Contents/MacOS/Editor"},
          {"username", "alice"},
          {"dateTime", "2026-12-13 10:00:00"},
          {"serialNumber", "SN-1"},
          {"deviceType", ""},
          {"md5Hash", kMD5},
          {"sha256", kSHA256},
          {"qmHash", "qm-1"},
          {"certs", {{{"sha", kSHA256}, {"subject", "Developer ID: Example"}, {"validCert", true}}}},
          {"logAction", true},
          {"isApplication", true},
          {"isDirectory", false},
          {"isSelfApprovalAllowed", true},
          {"actionId", 3},
          {"actionType", 5}}},
        {"directory",
         NotificationFileInfo(directoryEvent()),
         {{"applicationId", ""},
          {"policyId", "storage-1"},
          {"policyName", "Removable"},
          {"applicationName", ""},
          {"processName", "/usr/bin/ls"},
          {"fullPath", "/Volumes/USB/folder"},
          {"username", "alice"},
          {"dateTime", "2026-12-13 10:00:00"},
          {"serialNumber", "SN-2"},
          {"deviceType", "USB"},
          {"md5Hash", ""},
          {"sha256", ""},
          {"certs", nlohmann::ordered_json::array()},
          {"logAction", true},
          {"isApplication", false},
          {"isDirectory", true},
          {"isSelfApprovalAllowed", false},
          {"actionId", 2},
          {"actionType", 11}}},
        // The connection's hash information stays out of the record.
        {"connection",
         NotificationFileInfo(networkEvent()),
         {{"applicationId", ""},
          {"policyId", "network-1"},
          {"policyName", "No uploads"},
          {"applicationName", ""},
          {"processName", "/usr/bin/curl"},
          {"fullPath", "example.org:443"},
          {"username", "alice"},
          {"dateTime", "2026-12-13 10:00:00"},
          {"serialNumber", ""},
          {"deviceType", ""},
          {"md5Hash", ""},
          {"sha256", ""},
          {"certs", nlohmann::ordered_json::array()},
          {"logAction", true},
          {"isApplication", false},
          {"isDirectory", false},
          {"isSelfApprovalAllowed", false},
          {"actionId", 6},
          {"actionType", 8}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing the dumped texts checks key order, values and value types at once.
        EXPECT_EQ(c.info.toJSON().dump(), c.expected.dump());
        // The round trip also covers the records without qmHash, where the missing key must decode
        // to the same absent value.
        EXPECT_EQ(decoded(c.info.toJSON()), c.info);
    }
}

TEST(NotificationFileInfoTest, DecodingNeedsEveryKeyButTheProductHash) {
    const auto full = NotificationFileInfo(processEvent(fullHashInfo())).toJSON();
    for (const auto& [key, value] : full.items()) {
        SCOPED_TRACE(key);
        // The key is erased from a fresh copy, so each round lacks exactly one key and the loop
        // never changes the object it walks over.
        auto json = full;
        json.erase(key);
        if (key == "qmHash") {
            const auto info = decoded(json);
            EXPECT_FALSE(info.qmHash());
            // A neighbouring field is checked too, to show that the rest of the record is still
            // read when the product hash is missing.
            EXPECT_EQ(info.sha256().hexStr(), kSHA256);
        } else {
            EXPECT_THROW(decoded(json), JSONDecoderError);
        }
    }
    auto wrongType = full;
    // The text "3" is not converted to the number 3; a value of the wrong type fails the whole
    // record.
    wrongType["actionId"] = "3";
    EXPECT_THROW(decoded(wrongType), JSONDecoderError);
    auto unknownKey = full;
    unknownKey["extra"] = 1;
    EXPECT_EQ(decoded(unknownKey), NotificationFileInfo(processEvent(fullHashInfo())));
}

// The certificate's own SHA-256 and the subject as written once fed the hash, though equality
// ignores the one and the letter case of the other: equal records hashed apart, and a set of
// records kept "equal" duplicates.
TEST(NotificationFileInfoTest, EqualRecordsHashAlikeWhateverTheCertificateHashOrSubjectCase) {
    const NotificationFileInfo base(processEvent(fullHashInfo()));
    auto withCertificate = [&](std::string sha, std::string subject) {
        // Works on a copy, so base stays as it was for the later cases. The new certificate is
        // marked not valid while the one in base is valid, so the cases that expect equality also
        // show that this flag counts for neither equality nor hash.
        auto info = base;
        info.setCerts({QMCertificateData(SHA256Hash::fromHexStrWithoutSizeCheck(std::move(sha)),
                                         std::move(subject), false)});
        return info;
    };
    struct Case {
        std::string name;
        std::function<void(NotificationFileInfo&)> change;
        // Equal records must have equal hashes, so equal without sameHash would be a broken
        // contract. The reverse is allowed: a field may count for equality and be left out of the
        // hash, at the price of collisions.
        bool equal;
        bool sameHash;
    };
    // The first five changes make the record unequal but keep its hash, the next two keep both,
    // and the last three change both. The lambdas hold withCertificate and base by reference,
    // which works because both outlive the list.
    const std::vector<Case> cases = {
        {"date", [](auto& i) { i.setDateTime("2026-12-13 10:00:01"); }, false, true},
        {"policy name", [](auto& i) { i.setPolicyName("Other"); }, false, true},
        {"md5", [](auto& i) { i.setMd5Hash(MD5Hash()); }, false, true},
        {"product hash", [](auto& i) { i.setQmHash(std::nullopt); }, false, true},
        {"flag", [](auto& i) { i.setIsDirectory(true); }, false, true},
        {"subject case", [&](auto& i) { i = withCertificate(kSHA256, "DEVELOPER id: example"); }, true, true},
        {"certificate hash",
         [&](auto& i) { i = withCertificate(std::string(64, 'C'), "Developer ID: Example"); }, true, true},
        {"path", [](auto& i) { i.setFullPath("/Applications/Other"); }, false, false},
        {"action", [](auto& i) { i.setActionId(QMPolicyActionId::deny); }, false, false},
        {"subject", [&](auto& i) { i = withCertificate(kSHA256, "Developer ID: Other"); }, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto changed = base;
        c.change(changed);
        EXPECT_EQ(changed == base, c.equal);
        // Unequal records may collide; here they are told apart.
        EXPECT_EQ(changed.hashValue() == base.hashValue(), c.sameHash);
    }
    // Two records built separately from equal events compare equal, so equality rests on content.
    EXPECT_EQ(NotificationFileInfo(processEvent(fullHashInfo())), base);
}

}  // namespace
}  // namespace qm
