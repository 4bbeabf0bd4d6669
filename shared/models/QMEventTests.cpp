/*
 * Pins the form in which events are sent: which attribute codes appear, in what order and with
 * what values. The event cases wrap a process, file, network or baseline event in a QMEvent with
 * the maintenance mode "M" and the host "H", then look at it through two helpers, one giving the
 * code sequence and one the parsed JSON. Many checks index the attribute array by position, so
 * adding or moving an attribute shifts them. Further cases cover the code table, the construction
 * of single attributes and the error text.
 */
#include "shared/models/QMEvent.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "shared/models/QMBaselineFileEvent.h"
#include "shared/models/QMFileEvent.h"
#include "shared/models/QMNetworkConnectionEvent.h"
#include "shared/models/QMProcessEvent.h"

namespace qm::event_tests {
namespace {

// Reads the codes from the event rather than from its JSON, so a failed comparison prints both
// sequences as plain numbers.
std::vector<int64_t> codes(const QMEvent& event) {
    std::vector<int64_t> result;
    for (const QMEventAttribute& attribute : event.attributes()) result.push_back(rawValue(attribute.type()));
    return result;
}

// Goes through text, so the checks see what a receiver would parse. nlohmann::json sorts object
// members by name, so member order is lost here while array order is kept.
nlohmann::json encoded(const QMEvent& event) {
    return nlohmann::json::parse(event.toJSON().dump());
}

// 64 hex digits fill the 32 bytes of a SHA-256. Certificates made here share that hash and differ
// only by subject.
QMCertificateData certificate(const std::string& subject) {
    return QMCertificateData(SHA256Hash::fromHexStrWithoutSizeCheck(std::string(64, 'C')), subject, true);
}

// Starting point for the process cases: no hashes, drive serial or device type, so their
// attributes stay out. A test that needs more sets it on its own copy.
QMProcessEvent bareProcessEvent() {
    return QMProcessEvent("record-maintenance", "policy-1", "Editor", false, QMPolicyActionId::deny,
                          QMEventActionType::execute, "Block", "", "", "/sbin/launchd", "", "alice",
                          QMEncryptionStatus::encrypted, QMElevationStatus::elevateSilently, {}, 812, 0,
                          "2026-12-13 10:00:00", std::nullopt, std::nullopt, false, false,
                          QMExecutableHashInfo(), {});
}

TEST(QMEventTest, ProcessEventAttributesInTheirExactSequence) {
    QMProcessEvent event = bareProcessEvent();
    EXPECT_EQ(codes(QMEvent(event, "M", "H")),
              (std::vector<int64_t>{10, 2, 27, 13, 3, 8, 29, 17, 34, 22, 32, 35}));

    // The elevate type appends code 28 and leaves the twelve codes before it as they were.
    event.setEventType(QMEventActionType::elevate);
    QMEvent elevated(event, "M", "H");
    EXPECT_EQ(codes(elevated), (std::vector<int64_t>{10, 2, 27, 13, 3, 8, 29, 17, 34, 22, 32, 35, 28}));
    EXPECT_EQ(encoded(elevated)["A"].back()["Value"], 2);

    // Back to execute, so that only the action differs from the first check. The nested braces
    // build an object, because nlohmann takes a list of pairs that start with strings as members.
    event.setEventType(QMEventActionType::execute);
    event.setActionId(QMPolicyActionId::pinFolded);
    EXPECT_EQ(encoded(QMEvent(event, "M", "H"))["A"][11], nlohmann::json({{"Key", 35}, {"Value", true}}));

    // Fills the optional parts. The serial adds 37, the device type 14 and the SHA-256 12; after
    // 35 come 11 for the qm hash, one 15 per certificate and one 4 per installer path. That makes
    // 12 + 3 + 1 + 2 + 3 = 21 attributes.
    event.setDriveSerialNumber("SN");
    event.setFileDeviceType("");
    event.setExecutableHashInfo(
        QMExecutableHashInfo(std::nullopt, SHA256Hash::fromHexStrWithoutSizeCheck(std::string(64, 'A')),
                             std::nullopt, QMStringHash::fromHexStrWithoutSizeCheck("qm-hash"),
                             std::vector<QMCertificateData>{certificate("First"), certificate("Second")}));
    event.setInstalledBy({"/a", "/b", "/c"});
    const QMEvent full(event, "M", "H");
    EXPECT_EQ(codes(full), (std::vector<int64_t>{10, 2,  27, 37, 14, 13, 3,  8, 29, 17, 34,
                                                 12, 22, 32, 35, 11, 15, 15, 4, 4,  4}));
    const nlohmann::json json = encoded(full);
    EXPECT_EQ(json["A"][4]["Value"], "");  // a present empty device type is sent
    EXPECT_EQ(json["A"][11]["Value"], std::string(64, 'A'));
    EXPECT_EQ(json["A"][15]["Value"], "qm-hash");
    // A repeated code keeps the order of its source list: indexes 16 and 17 are the certificates,
    // 18 to 20 the installer paths.
    EXPECT_EQ(json["A"][16]["Value"]["subject"], "First");
    EXPECT_EQ(json["A"][17]["Value"]["subject"], "Second");
    EXPECT_EQ(json["A"][18]["Value"], "/a");
    EXPECT_EQ(json["A"][20]["Value"], "/c");
}

TEST(QMEventTest, ProcessEventLevelMembersAndValues) {
    const nlohmann::json json = encoded(QMEvent(bareProcessEvent(), "M", "H"));
    EXPECT_EQ(json["D"], "2026-12-13 10:00:00");
    EXPECT_EQ(json["U"], "alice");
    EXPECT_EQ(json["PID"], "policy-1");
    EXPECT_EQ(json["PN"], "Block");
    // The type execute is sent as 5 and the action deny as 2.
    EXPECT_EQ(json["AT"], 5);
    EXPECT_EQ(json["AID"], 2);
    // The indexes follow the twelve-code sequence: 3 is code 13, 4 is code 3 with the process id,
    // 6 is code 29 with the encryption status and 7 is code 17 with the host.
    const nlohmann::json& a = json["A"];
    EXPECT_EQ(a[0]["Value"], "");  // an empty path is still sent
    EXPECT_EQ(a[2]["Value"], nlohmann::json::array());
    EXPECT_EQ(a[3]["Value"], 0);
    EXPECT_EQ(a[4]["Value"], 812);
    EXPECT_EQ(a[6]["Value"], 1);
    EXPECT_EQ(a[7]["Value"], "H");
    EXPECT_EQ(a[9]["Value"], false);
    // The argument, not the record's own field, names the maintenance mode.
    EXPECT_EQ(a[10]["Value"], "M");
}

TEST(QMEventTest, FileEventNeverClaimsConfinement) {
    // The action is pinFolded on purpose: it makes code 35 true for process and network events,
    // yet a file event must send false.
    const QMFileEvent event("record", true, QMPolicyActionId::pinFolded, QMEventActionType::write,
                            "Removable", "storage-1", "/Volumes/USB/a", 5, "t", "bob", "/bin/cp", 9,
                            std::nullopt, std::string("USB"), QMEncryptionStatus::unknown, true);
    const QMEvent upload(event, "M", "H");
    // Code 14 appears because a device type is given, and 37 is missing because the serial is
    // none. Here 34 stands before 29, whereas a process event has it after 17.
    EXPECT_EQ(codes(upload), (std::vector<int64_t>{10, 2, 14, 13, 3, 34, 29, 17, 22, 32, 35}));
    const nlohmann::json json = encoded(upload);
    // The policy id of a file event comes from its policyAccessId.
    EXPECT_EQ(json["PID"], "storage-1");
    EXPECT_EQ(json["AT"], 14);
    EXPECT_EQ(json["AID"], 6);
    EXPECT_EQ(json["A"].back()["Value"], false);
    EXPECT_EQ(json["A"][6]["Value"], 2);
}

TEST(QMEventTest, NetworkEventSendsTwelveAttributesWithThePortAsText) {
    const QMNetworkConnectionEvent event(
        "record", QMPolicyActionId::pinFolded, QMEventActionType::network, "/usr/bin/curl", "alice", "t",
        "/usr/bin/curl-parent", 7, "No uploads", "network-1", true, "example.org", "93.184.216.34", "443",
        "10.0.0.2", "50123",
        QMExecutableHashInfo(std::nullopt, SHA256Hash::fromHexStrWithoutSizeCheck(std::string(64, 'B'))));
    // The last text argument, "50123", appears in no attribute.
    const nlohmann::json json = encoded(QMEvent(event, "M", "H"));
    EXPECT_EQ(json["PID"], "network-1");
    EXPECT_EQ(json["PN"], "No uploads");
    // Comparing the whole array checks count, order and JSON types at once: the process id 7 is a
    // number, the port "443" a string.
    EXPECT_EQ(json["A"], nlohmann::json::parse(R"([
        {"Key": 10, "Value": "/usr/bin/curl"}, {"Key": 2, "Value": "/usr/bin/curl-parent"},
        {"Key": 3, "Value": 7}, {"Key": 34, "Value": true}, {"Key": 45, "Value": "example.org"},
        {"Key": 25, "Value": "93.184.216.34"}, {"Key": 19, "Value": "443"}, {"Key": 16, "Value": "10.0.0.2"},
        {"Key": 17, "Value": "H"}, {"Key": 22, "Value": false}, {"Key": 32, "Value": "M"},
        {"Key": 35, "Value": true}])"));
}

TEST(QMEventTest, BaselineCompleteWithMaintenanceAndHost) {
    // Compares the raw text, since parsing into nlohmann::json would hide the order of the
    // members.
    const std::string text = QMEvent(QMBaselineComplete(), "M", "H").toJSON().dump();
    EXPECT_EQ(
        text,
        R"({"D":"","U":"Quillmark","PID":"","PN":"","AT":1,"AID":1,"A":[)"
        R"({"Key":10,"Value":"Basefile Complete"},{"Key":8,"Value":""},{"Key":13,"Value":0},)"
        R"({"Key":29,"Value":0},{"Key":17,"Value":"H"},{"Key":22,"Value":false},{"Key":32,"Value":"M"}]})");
}

TEST(QMEventTest, BaselineEventPutsItsSha256First) {
    // Starts from the completion marker and fills in what a real file would have. The MD5 and the
    // installer paths are set only to show that they add no attribute.
    QMBaselineFileEvent event = QMBaselineComplete();
    event.setPath("/Applications/Editor.app/Contents/MacOS/Editor");
    event.setDriveSerialNumber("SN");
    event.setInstalledBy({"/not/sent"});
    event.setExecutableHashInfo(QMExecutableHashInfo(
        MD5Hash::fromHexStrWithoutSizeCheck(std::string(32, 'D')),
        SHA256Hash::fromHexStrWithoutSizeCheck(std::string(64, 'A')), std::nullopt,
        QMStringHash::fromHexStrWithoutSizeCheck("q"), std::vector<QMCertificateData>{certificate("Maker")}));
    // Code 12 comes before the path here, while a process event sends it after 34.
    EXPECT_EQ(codes(QMEvent(event, "M", "H")),
              (std::vector<int64_t>{12, 10, 37, 8, 13, 29, 17, 22, 32, 11, 15}));
}

TEST(QMEventTest, UploadBodyIsAnArrayOfEvents) {
    const std::vector<QMEvent> events{QMEvent(QMBaselineComplete(), "M", "H"),
                                      QMEvent(bareProcessEvent(), "M", "H")};
    const nlohmann::json body = nlohmann::json::parse(QMEvent::encodeList(events));
    ASSERT_TRUE(body.is_array());
    // ASSERT ends the test on a wrong size, so that body[1] below is not read out of range.
    ASSERT_EQ(body.size(), 2u);
    EXPECT_EQ(body[1]["U"], "alice");
    EXPECT_EQ(QMEvent::encodeList({}), "[]");

    // A path that is not UTF-8 does not fail the upload of every event sent with it.
    const QMFileEvent badPath("record", false, QMPolicyActionId::deny, QMEventActionType::read, "n", "p",
                              "/Volumes/USB/caf\xe9", 1, "t", "bob", "/bin/cat", 9, std::nullopt,
                              std::nullopt, QMEncryptionStatus::notEncrypted, false);
    // Declared outside the macro because ASSERT_NO_THROW runs its statement in a block of its own.
    std::string text;
    ASSERT_NO_THROW(
        text = QMEvent::encodeList({QMEvent(badPath, "M", "H"), QMEvent(bareProcessEvent(), "M", "H")}));
    // The lone byte E9 starts a UTF-8 sequence that never completes, and one U+FFFD takes its
    // place. A plain dump() would throw on it, which is why this case does not use encoded().
    const nlohmann::json replaced = nlohmann::json::parse(text);
    EXPECT_EQ(replaced[0]["A"][0]["Value"], "/Volumes/USB/caf\uFFFD");
    EXPECT_EQ(replaced[1]["U"], "alice");
}

TEST(QMEventAttributeTest, CodesAndTheTwoOptionalConstructors) {
    // 5 is a gap inside the code range, while 1 and 46 lie just outside the valid codes 2 and 45
    // checked below.
    EXPECT_EQ(fromRawValue<QMEventAttributeType>(5), std::nullopt);
    EXPECT_EQ(fromRawValue<QMEventAttributeType>(46), std::nullopt);
    EXPECT_EQ(fromRawValue<QMEventAttributeType>(1), std::nullopt);
    EXPECT_EQ(fromRawValue<QMEventAttributeType>(45), QMEventAttributeType::destinationDomain);
    EXPECT_EQ(fromRawValue<QMEventAttributeType>(2), QMEventAttributeType::processPath);
    // Fails when a code is added or dropped, as a reminder to update these checks.
    EXPECT_EQ(std::size(QMCodeTraits<QMEventAttributeType>::entries), 34u);

    // The argument's type matters: a plain string is dropped when empty, but a single space counts
    // as content.
    EXPECT_FALSE(QMEventAttribute::make(QMEventAttributeType::notes, std::string()));
    EXPECT_TRUE(QMEventAttribute::make(QMEventAttributeType::notes, std::string(" ")));
    EXPECT_FALSE(QMEventAttribute::make(QMEventAttributeType::notes, std::optional<std::string>()));
    // An optional is dropped only when it is none, so a present empty text still becomes an
    // attribute.
    const auto empty = QMEventAttribute::make(QMEventAttributeType::notes, std::optional<std::string>(""));
    // Must stop the test on none, because the next line dereferences the result.
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->toJSON().dump(), R"({"Key":20,"Value":""})");
}

TEST(QMEventErrorTest, NamesTheValueKind) {
    const QMEventError error = QMEventError::valueIsNotEncodable("Date");
    // STREQ compares the characters; EXPECT_EQ on two C strings would compare pointers.
    EXPECT_STREQ(error.what(), "Value of type Date is not encodable");
    EXPECT_EQ(error.errorCase(), QMEventError::Case::valueIsNotEncodable);
}

}  // namespace
}  // namespace qm::event_tests
