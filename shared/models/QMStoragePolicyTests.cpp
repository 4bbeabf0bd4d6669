/*
 * Tests how storage policies are built, from the wire form and from ready lists. One shared wire
 * policy supplies the awkward texts, and a test that needs another value changes its own copy. The
 * last test runs the whole path from a JSON answer through the wire records to finished policies.
 */
#include "shared/models/QMStoragePolicy.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "shared/models/QMApiStoragePolicy.h"

namespace qm {
namespace {

// Each field is set to a value that shows up in the converted policy. The texts mix trailing line
// ends, a blank line, a lone LF and a "~" that does not lead its line.
QMApiStoragePolicy wirePolicy() {
    QMApiStoragePolicy wire;
    wire.storagePolicyId = "storage-1";
    wire.users = "alice\r\nbob\r\n";
    wire.paths = "~/Downloads/*\r\n/Volumes/*\r\n/tmp/~x\r\n";
    wire.processes = "/usr/bin/cp\n/bin/mv";
    wire.serialNumber = "";
    wire.actionId = QMPolicyActionIdStr::deny;
    wire.expirationDate = "2030-01-31T23:59:59";
    wire.logAction = true;
    wire.deviceType = "USB\r\n\r\n Thunderbolt";
    wire.policyType = QMStoragePolicyType::read;
    wire.encryptionStatus = QMEncryptionStatus::all;
    wire.policyName = "Removable";
    wire.remotePresence = true;
    return wire;
}

// Patterns are compared by their path text, which lets the expected lists be written as plain
// strings.
std::vector<std::string> texts(const std::vector<QMSearchPath>& patterns) {
    std::vector<std::string> result;
    for (const auto& pattern : patterns) result.emplace_back(pattern.path());
    return result;
}

TEST(QMStoragePolicyTest, ConversionSplitsLinesAndExpandsHome) {
    const QMStoragePolicy policy(wirePolicy());
    EXPECT_EQ(policy.storagePolicyId(), "storage-1");
    EXPECT_EQ(policy.users(), (std::vector<std::string>{"alice", "bob"}));
    // Only the first line starts with "~" and is expanded; the "~" inside "/tmp/~x" stays.
    EXPECT_EQ(texts(policy.paths()),
              (std::vector<std::string>{"/Users/*/Downloads/*", "/Volumes/*", "/tmp/~x"}));
    EXPECT_TRUE(policy.paths()[0].isMatching("/Users/alice/Downloads/file.zip"));
    EXPECT_EQ(policy.processes(),
              (std::vector<std::string>{"/usr/bin/cp\n/bin/mv"}));  // a lone LF does not split
    EXPECT_TRUE(policy.serialNumbers().empty());
    // The blank line between the two types is dropped, but the space before Thunderbolt is kept,
    // so lines are not trimmed.
    EXPECT_EQ(policy.deviceTypes(), (std::vector<std::string>{"USB", " Thunderbolt"}));
    EXPECT_EQ(policy.actionId(), QMPolicyActionIdStr::deny);
    ASSERT_TRUE(policy.expirationDate());
    // Seconds since 1970 for 2030-01-31T23:59:59 read as UTC: 21945 full days * 86400 + 86399. A
    // reading in local time would miss this number in other zones.
    EXPECT_EQ(std::chrono::system_clock::to_time_t(*policy.expirationDate()), 1896134399);
    EXPECT_TRUE(policy.logAction());
    EXPECT_EQ(policy.policyType(), QMStoragePolicyType::read);
    EXPECT_EQ(policy.encryptionStatus(), QMEncryptionStatus::all);
    EXPECT_EQ(policy.policyName(), "Removable");
    EXPECT_TRUE(policy.remotePresence());
}

// Covers no text, the empty text, a space in place of the "T", and a date without a time; each has
// to give a policy without an end, not an error.
TEST(QMStoragePolicyTest, ExpirationThatDoesNotReadGivesNone) {
    for (std::optional<std::string> text : std::vector<std::optional<std::string>>{
             std::nullopt, std::string(), std::string("2030-01-31 23:59:59"), std::string("2030-01-31")}) {
        SCOPED_TRACE(text.value_or("(none)"));
        QMApiStoragePolicy wire = wirePolicy();
        wire.expirationDate = text;
        EXPECT_FALSE(QMStoragePolicy(wire).expirationDate());
    }
}

TEST(QMStoragePolicyTest, MemberwiseKeepsAnEmptyPathText) {
    const QMStoragePolicy policy("s", {}, {"", "~/x"}, {}, {}, QMPolicyActionIdStr::permit, std::nullopt,
                                 false, {}, QMStoragePolicyType::write, QMEncryptionStatus::notEncrypted, "n",
                                 false);
    // The "~" is left alone here because expansion belongs to the conversion from the wire form,
    // not to this constructor.
    EXPECT_EQ(texts(policy.paths()), (std::vector<std::string>{"", "~/x"}));
}

TEST(QMStoragePolicyTest, DecodesAndConvertsAnAnswer) {
    nlohmann::json answer = nlohmann::json::array();
    for (int i = 0; i < 200; ++i) {
        answer.push_back({{"StoragePolicyId", std::to_string(i)},
                          {"Users", "u" + std::to_string(i)},
                          {"Paths", "~/Desktop/*\r\n/Volumes/Disk " + std::to_string(i) + "/*"},
                          {"Processes", ""},
                          {"SerialNumber", "SN" + std::to_string(i)},
                          {"ActionId", "2"},
                          {"LogAction", true},
                          {"DeviceType", "USB"},
                          {"PolicyType", "write"},
                          {"EncryptionOption", i % 4},
                          {"PolicyName", "P"},
                          {"RemotePresence", false}});
    }
    std::vector<QMStoragePolicy> policies;
    for (const auto& wire : decodeWithFullErrorDescription<std::vector<QMApiStoragePolicy>>(answer.dump())) {
        policies.emplace_back(wire);
    }
    ASSERT_EQ(policies.size(), 200u);
    // Checks the second path line of the last policy, which shows that order is kept both across
    // the answer and within one policy.
    EXPECT_EQ(policies[199].paths()[1].path(), "/Volumes/Disk 199/*");
    EXPECT_EQ(policies[3].encryptionStatus(), QMEncryptionStatus::all);
    // The answer carries no expiration key at all, and that reads as no end date.
    EXPECT_FALSE(policies[0].expirationDate());
}

}  // namespace
}  // namespace qm
