/*
 * Checks how the four event record types compare, hash and convert to and from JSON. Small builder
 * functions supply one fully populated record of each type, and the tests change single fields of
 * a copy. The equality tests fix which fields identify an event and which are ignored, since equal
 * records collapse into one entry in a hashed set. The JSON tests fix the order of the keys, the
 * treatment of absent optionals and null, and which input makes decoding fail.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include <nlohmann/json.hpp>

#include "shared/models/QMBaselineFileEvent.h"
#include "shared/models/QMFileEvent.h"
#include "shared/models/QMNetworkConnectionEvent.h"
#include "shared/models/QMProcessEvent.h"

namespace qm::event_records_tests {
namespace {

// Builds hash data with one certificate, in which only the subject varies. Two results with
// different subjects thus differ in the certificate alone.
QMExecutableHashInfo hashInfo(const std::string& subject) {
    return QMExecutableHashInfo(
        MD5Hash::fromHexStrWithoutSizeCheck(std::string(32, 'A')), std::nullopt, std::nullopt, std::nullopt,
        std::vector<QMCertificateData>{QMCertificateData(SHA256Hash(), subject, true)});
}

// The device type is left absent on purpose: the key order test expects its key to be missing, and
// the equality test sets it to an empty string to show that this counts as a change.
QMProcessEvent processEvent() {
    return QMProcessEvent("m1", "policy-1", "Editor", false, QMPolicyActionId::deny,
                          QMEventActionType::execute, "Block editors", "/Applications/Editor.app",
                          "/Applications/Editor.app/Contents/MacOS/Editor", "/sbin/launchd", "", "alice",
                          QMEncryptionStatus::encrypted, QMElevationStatus::doNotElevate, {"-a", "b"}, 812,
                          40960, "2026-12-13 10:00:00", std::string("SN-1"), std::nullopt, false, false,
                          hashInfo("Developer ID Application: Example Corp"), {"/usr/sbin/installer"});
}

// Both optionals, the serial number and the device type, are filled here, so this record shows
// their places in the encoded key order.
QMFileEvent fileEvent() {
    return QMFileEvent("m1", false, QMPolicyActionId::deny, QMEventActionType::read, "Removable", "storage-1",
                       "/Volumes/USB/a.txt", 12, "2026-12-13 10:00:00", "alice", "/usr/bin/cat", 99,
                       std::string("SN-1"), std::string("USB"), QMEncryptionStatus::notEncrypted, false);
}

// The four endpoint texts are parameters so that a test can vary one of them by building a whole
// new record. Reaching a later one means repeating the defaults before it.
QMNetworkConnectionEvent networkEvent(std::string remoteHostname = "93.184.216.34",
                                      std::string remotePort = "443", std::string localHostname = "10.0.0.2",
                                      std::string localPort = "50123") {
    return QMNetworkConnectionEvent("m1", QMPolicyActionId::pinFolded, QMEventActionType::network,
                                    "/usr/bin/curl", "alice", "2026-12-13 10:00:00", "/usr/bin/curl", 7,
                                    "No uploads", "network-1", true, "example.org", std::move(remoteHostname),
                                    std::move(remotePort), std::move(localHostname), std::move(localPort),
                                    hashInfo("Apple"));
}

// Both optionals are absent and the installer list is empty; the tests below fill them in where
// they need them.
QMBaselineFileEvent baselineEvent() {
    return QMBaselineFileEvent("2026-12-13 10:00:00", "m1", "p", "Editor", "Baseline",
                               QMEventActionType::baseline, QMPolicyActionId::permit,
                               "/Applications/Editor.app", "/Applications/Editor.app/Contents/MacOS/Editor",
                               "Quillmark", 40960, std::nullopt, std::nullopt, QMEncryptionStatus::encrypted,
                               false, hashInfo("Example"), {});
}

// Applies each change to a copy of `base` and checks whether the copy still equals it and, when it
// does, hashes alike.
template <typename Event>
void expectEquality(const Event& base,
                    const std::vector<std::pair<std::string, std::function<void(Event&)>>>& changes,
                    bool equal) {
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        // A fresh copy for every change keeps the changes from adding up, so a failure belongs to
        // the one named in the trace.
        Event changed = base;
        change(changed);
        EXPECT_EQ(changed == base, equal);
        // Hashes are compared only for equal records. Unequal records may legally share a hash, so
        // a check in that case could fail without anything being wrong.
        if (equal) {
            EXPECT_EQ(std::hash<Event>{}(changed), std::hash<Event>{}(base));
        }
    }
}

TEST(QMProcessEventTest, EqualityLooksAtTheIdentifyingFieldsOnly) {
    // None of these fields takes part in equality. The last entry changes only the letter case of
    // the certificate subject, so both the comparison and the hash have to ignore case there;
    // otherwise equal records would land in different buckets.
    expectEquality<QMProcessEvent>(
        processEvent(),
        {{"timeStarted", [](auto& e) { e.setTimeStarted("later"); }},
         {"pid", [](auto& e) { e.setPid(1); }},
         {"args", [](auto& e) { e.setArgs({}); }},
         {"maintenanceId", [](auto& e) { e.setMaintenanceId("m2"); }},
         {"policy",
          [](auto& e) {
              // Two setters in one entry: if it fails, the trace names the pair and not the single
              // field.
              e.setApplicationAccessId("other");
              e.setPolicyName("x");
          }},
         {"installedBy", [](auto& e) { e.setInstalledBy({}); }},
         {"subject case",
          [](auto& e) { e.setExecutableHashInfo(hashInfo("developer id application: example corp")); }}},
        true);
    // Each of these changes alone must make the record different. For the optionals, absence
    // counts as a value: "SN-1" differs from no serial number, and an absent device type differs
    // from an empty one.
    expectEquality<QMProcessEvent>(
        processEvent(),
        {{"eventType", [](auto& e) { e.setEventType(QMEventActionType::newProcess); }},
         {"actionId", [](auto& e) { e.setActionId(QMPolicyActionId::permit); }},
         {"launchingProcessPath", [](auto& e) { e.setLaunchingProcessPath("/bin/sh"); }},
         {"fileSize", [](auto& e) { e.setFileSize(1); }},
         {"serial absent", [](auto& e) { e.setDriveSerialNumber(std::nullopt); }},
         {"device type", [](auto& e) { e.setFileDeviceType(std::string()); }},
         {"hashes", [](auto& e) { e.setExecutableHashInfo(QMExecutableHashInfo()); }},
         {"username", [](auto& e) { e.setUsername("bob"); }},
         {"path", [](auto& e) { e.setPath("/bin/ls"); }},
         {"serial", [](auto& e) { e.setDriveSerialNumber("SN-2"); }}},
        false);
}

TEST(QMFileEventTest, AReadAndAWriteOfOneFileAreOneEvent) {
    // Starts equal to fileEvent() and then changes the action and five more fields that equality
    // must ignore.
    QMFileEvent write = fileEvent();
    write.setEventType(QMEventActionType::write);
    write.setTimeStarted("later");
    write.setPid(100);
    write.setFileSize(13);
    write.setPolicyName("other");
    write.setPolicyAccessId("other");
    // The set drops the second record only if the hashes match and the comparison holds, so this
    // one check covers both functions.
    const std::unordered_set<QMFileEvent> events{fileEvent(), write};
    EXPECT_EQ(events.size(), 1u);

    // Unlike a process event, a file event does not count its size: 13 against 12 above still gave
    // one entry. What identifies it includes the path, the acting process and user, the device and
    // the policy action.
    expectEquality<QMFileEvent>(fileEvent(),
                                {{"isDirectory", [](auto& e) { e.setIsDirectory(true); }},
                                 {"processPath", [](auto& e) { e.setProcessPath("/bin/cp"); }},
                                 {"username", [](auto& e) { e.setUsername("bob"); }},
                                 {"device type absent", [](auto& e) { e.setFileDeviceType(std::nullopt); }},
                                 {"actionId", [](auto& e) { e.setActionId(QMPolicyActionId::permit); }},
                                 {"path", [](auto& e) { e.setPath("/Volumes/USB/b.txt"); }},
                                 {"serial", [](auto& e) { e.setDriveSerialNumber("SN-2"); }}},
                                false);
    // The encryption status and the monitored-only flag may change between two sightings of a file
    // without making a second event.
    expectEquality<QMFileEvent>(
        fileEvent(),
        {{"maintenanceId", [](auto& e) { e.setMaintenanceId("m2"); }},
         {"encryptionStatus", [](auto& e) { e.setEncryptionStatus(QMEncryptionStatus::encrypted); }},
         {"isEventMonitoredOnly", [](auto& e) { e.setIsEventMonitoredOnly(true); }}},
        true);
}

TEST(QMNetworkConnectionEventTest, EqualityIgnoresDomainProcessPathPidAndKind) {
    // The action kind is ignored here, although it tells two process events apart.
    expectEquality<QMNetworkConnectionEvent>(
        networkEvent(),
        {{"remoteDomain", [](auto& e) { e.setRemoteDomain("other.org"); }},
         {"processPath", [](auto& e) { e.setProcessPath("/bin/x"); }},
         {"pid", [](auto& e) { e.setPid(8); }},
         {"eventType", [](auto& e) { e.setEventType(QMEventActionType::execute); }}},
        true);
    // Built in full because the port is set through the constructor. A few other texts are blank
    // here as well; the remotePort entry below changes the port alone.
    const QMNetworkConnectionEvent otherPort("m1", QMPolicyActionId::pinFolded, QMEventActionType::network,
                                             "/usr/bin/curl", "alice", "", "/usr/bin/curl", 7, "", "", true,
                                             "example.org", "93.184.216.34", "444", "10.0.0.2", "50123",
                                             hashInfo("Apple"));
    EXPECT_FALSE(otherPort == networkEvent());

    // The last four entries assign a whole new record instead of calling a setter. Each differs
    // from the base in a single endpoint value, for example port 80 in place of 443.
    expectEquality<QMNetworkConnectionEvent>(
        networkEvent(),
        {{"actionId", [](auto& e) { e.setActionId(QMPolicyActionId::deny); }},
         {"executableHashInfo", [](auto& e) { e.setExecutableHashInfo(hashInfo("Other")); }},
         {"path", [](auto& e) { e.setPath("/usr/bin/wget"); }},
         {"username", [](auto& e) { e.setUsername("bob"); }},
         {"remoteHostname", [](auto& e) { e = networkEvent("93.184.216.35"); }},
         {"remotePort", [](auto& e) { e = networkEvent("93.184.216.34", "80"); }},
         {"localHostname", [](auto& e) { e = networkEvent("93.184.216.34", "443", "10.0.0.3"); }},
         {"localPort", [](auto& e) { e = networkEvent("93.184.216.34", "443", "10.0.0.2", "50124"); }}},
        false);
}

TEST(QMBaselineFileEventTest, AnAbsentSerialDiffersFromAnEmptyOne) {
    // The base record has no serial number, so setting an empty text moves it from absent to
    // present, and that must be enough to break equality.
    QMBaselineFileEvent empty = baselineEvent();
    empty.setDriveSerialNumber(std::string());
    EXPECT_FALSE(empty == baselineEvent());

    // The size counts for a baseline record, as it does for a process event and not for a file
    // event.
    expectEquality<QMBaselineFileEvent>(
        baselineEvent(),
        {{"actionId", [](auto& e) { e.setActionId(QMPolicyActionId::deny); }},
         {"path", [](auto& e) { e.setPath("/Applications/Other.app/Contents/MacOS/Other"); }},
         {"fileSize", [](auto& e) { e.setFileSize(1); }},
         {"username", [](auto& e) { e.setUsername("alice"); }},
         {"device type", [](auto& e) { e.setFileDeviceType(std::string("USB")); }},
         {"executableHashInfo", [](auto& e) { e.setExecutableHashInfo(QMExecutableHashInfo()); }}},
        false);
    // Even the action kind, the bundle path and the encryption status are left out of the
    // comparison, so the same file found under another policy is still the same baseline record.
    expectEquality<QMBaselineFileEvent>(
        baselineEvent(),
        {{"timeStarted", [](auto& e) { e.setTimeStarted("later"); }},
         {"policy",
          [](auto& e) {
              e.setPolicyAccessId("other");
              e.setPolicyName("other");
              e.setApplicationName("other");
          }},
         {"eventType", [](auto& e) { e.setEventType(QMEventActionType::execute); }},
         {"bundlePath", [](auto& e) { e.setBundlePath("/x"); }},
         {"installedBy", [](auto& e) { e.setInstalledBy({"/usr/sbin/installer"}); }},
         {"encryptionStatus", [](auto& e) { e.setEncryptionStatus(QMEncryptionStatus::notEncrypted); }},
         {"isNetwork", [](auto& e) { e.setIsNetwork(true); }}},
        true);
}

TEST(QMBaselineFileEventTest, TheEndOfScanMarker) {
    const QMBaselineFileEvent& marker = QMBaselineComplete();
    // Two calls must give the same address: the marker is one shared object and not a new one per
    // call.
    EXPECT_EQ(&marker, &QMBaselineComplete());
    EXPECT_EQ(marker.path(), "Basefile Complete");
    EXPECT_EQ(marker.username(), "Quillmark");
    EXPECT_EQ(marker.eventType(), QMEventActionType::baseline);
    EXPECT_EQ(marker.actionId(), QMPolicyActionId::permit);
    EXPECT_EQ(marker.encryptionStatus(), QMEncryptionStatus::notEncrypted);
    EXPECT_EQ(marker.fileSize(), 0);
    EXPECT_FALSE(marker.isNetwork());
    EXPECT_EQ(marker.executableHashInfo(), QMExecutableHashInfo());

    // Agrees with the marker in path, user, size, policy action, hash data and the two absent
    // optionals, and differs in the other arguments, such as time, action kind, bundle path and
    // isNetwork. It must still be equal, which shows that those other fields do not help to tell a
    // marker from a record.
    const QMBaselineFileEvent lookalike("t", "m", "p", "a", "n", QMEventActionType::execute,
                                        QMPolicyActionId::permit, "/b", "Basefile Complete", "Quillmark", 0,
                                        std::nullopt, std::nullopt, QMEncryptionStatus::all, true,
                                        QMExecutableHashInfo(), {"/x"});
    EXPECT_TRUE(lookalike == marker);
}

TEST(QMEventRecordJSONTest, ProcessEventRoundTripsInDeclaredOrder) {
    const QMProcessEvent event = processEvent();
    // The ordered JSON type keeps keys in the order they were inserted. The default type sorts
    // them, which would hide a change in the declared order.
    const nlohmann::ordered_json json = event.toJSON();
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items()) keys.push_back(key);
    const std::vector<std::string> expected = {"executableHashInfo",
                                               "maintenanceId",
                                               "applicationAccessId",
                                               "applicationName",
                                               "policyName",
                                               "path",
                                               "bundlePath",
                                               "launchingProcessPath",
                                               "launchingProcessBundlePath",
                                               "username",
                                               "timeStarted",
                                               "driveSerialNumber",
                                               "args",
                                               "fileSize",
                                               "installedBy",
                                               "pid",
                                               "encryptionStatus",
                                               "elevationStatus",
                                               "isSelfApprovalAllowed",
                                               "actionId",
                                               "eventType",
                                               "isNetwork",
                                               "isProcessMonitoredOnly"};
    EXPECT_EQ(keys, expected);  // "fileDeviceType" is absent and left out
    // The enumerations are written as their integer codes: deny is 2, execute is 5 and
    // doNotElevate is 0.
    EXPECT_EQ(json["actionId"], 2);
    EXPECT_EQ(json["eventType"], 5);
    EXPECT_EQ(json["elevationStatus"], 0);

    const auto decoded = decodeWithFullErrorDescription<QMProcessEvent>(json.dump());
    // This comparison skips the fields that equality ignores, such as pid, args and timeStarted.
    // The JSON comparison on the next line is what catches a loss in those.
    EXPECT_EQ(decoded, event);
    EXPECT_EQ(decoded.toJSON(), json);
}

TEST(QMEventRecordJSONTest, FileAndBaselineEventsEncodeInDeclaredOrder) {
    QMBaselineFileEvent baseline = baselineEvent();
    // With the device type set, its key appears in the expected list; the serial number stays
    // absent, so that list has no driveSerialNumber.
    baseline.setFileDeviceType("internal");
    const std::pair<nlohmann::ordered_json, std::vector<std::string>> cases[] = {
        {fileEvent().toJSON(),
         {"maintenanceId", "policyAccessId", "path", "processPath", "policyName", "timeStarted", "username",
          "driveSerialNumber", "fileDeviceType", "fileSize", "pid", "isDirectory", "isEventMonitoredOnly",
          "actionId", "eventType", "encryptionStatus"}},
        {baseline.toJSON(),
         {"timeStarted", "maintenanceId", "policyAccessId", "applicationName", "policyName", "eventType",
          "actionId", "bundlePath", "path", "username", "installedBy", "fileSize", "fileDeviceType",
          "encryptionStatus", "isNetwork", "executableHashInfo"}},
    };
    for (const auto& [json, expected] : cases) {
        std::vector<std::string> keys;
        for (const auto& [key, value] : json.items()) keys.push_back(key);
        EXPECT_EQ(keys, expected);
    }
    // The decoder reads the dumped text, so this covers the path through real JSON text and not
    // just the in-memory tree.
    const auto decoded = decodeWithFullErrorDescription<QMBaselineFileEvent>(baseline.toJSON().dump());
    EXPECT_EQ(decoded, baseline);
    EXPECT_EQ(decoded.toJSON(), baseline.toJSON());
}

TEST(QMEventRecordJSONTest, AbsentOptionalsAreLeftOutAndNullDecodesAsAbsent) {
    // Parsing into the default type reorders the keys, which does no harm: members are found by
    // name.
    nlohmann::json json = nlohmann::json::parse(fileEvent().toJSON().dump());
    // Three departures at once: an optional set to null, an optional removed, and a key the record
    // does not know. None of them may make decoding fail.
    json["driveSerialNumber"] = nullptr;
    json.erase("fileDeviceType");
    json["somethingElse"] = 1;
    const auto decoded = decodeWithFullErrorDescription<QMFileEvent>(json.dump());
    EXPECT_FALSE(decoded.driveSerialNumber());
    EXPECT_FALSE(decoded.fileDeviceType());
    const std::string encoded = decoded.toJSON().dump();
    EXPECT_EQ(encoded.find("driveSerialNumber"), std::string::npos);
    EXPECT_EQ(encoded.find("fileDeviceType"), std::string::npos);
    // Searches the whole text, which works because no key or value in this record contains these
    // letters.
    EXPECT_EQ(encoded.find("null"), std::string::npos);
    // The unknown key is dropped while decoding, so it does not come back when the record is
    // encoded again.
    EXPECT_EQ(encoded.find("somethingElse"), std::string::npos);

    const std::string baseline = QMBaselineComplete().toJSON().dump();
    EXPECT_EQ(baseline.find("driveSerialNumber"), std::string::npos);
    // Hash data with nothing in it is written as an empty object and not left out, because the
    // member itself is not optional. The streamed text shows the full JSON if the check fails.
    EXPECT_NE(baseline.find(R"("executableHashInfo":{})"), std::string::npos) << baseline;
}

TEST(QMEventRecordJSONTest, RequiredMembersAndUnknownCodes) {
    nlohmann::json json = nlohmann::json::parse(fileEvent().toJSON().dump());
    // A missing required member fails the whole decode; no default such as 0 is filled in.
    json.erase("pid");
    EXPECT_THROW(decodeWithFullErrorDescription<QMFileEvent>(json.dump()), JSONDecoderError);

    // Parsed afresh so that the member erased above is back and the next failure can only come
    // from the null.
    json = nlohmann::json::parse(fileEvent().toJSON().dump());
    // Null is accepted for an optional member only; for a required text it is an error, not an
    // empty string.
    json["username"] = nullptr;
    EXPECT_THROW(decodeWithFullErrorDescription<QMFileEvent>(json.dump()), JSONDecoderError);

    json = nlohmann::json::parse(fileEvent().toJSON().dump());
    // 12 has no row in the action table, so the fallback none is used; 9 likewise ends up as
    // unknown for the encryption status. Unknown codes are tolerated where missing members are
    // not.
    json["eventType"] = 12;
    json["encryptionStatus"] = 9;
    const auto decoded = decodeWithFullErrorDescription<QMFileEvent>(json.dump());
    EXPECT_EQ(decoded.eventType(), QMEventActionType::none);
    EXPECT_EQ(decoded.encryptionStatus(), QMEncryptionStatus::unknown);

    json = nlohmann::json::parse(baselineEvent().toJSON().dump());
    // The required member sits two levels down, inside the one certificate hashInfo adds. Its
    // absence must fail the whole record and not merely drop the certificate.
    json["executableHashInfo"]["certificatesData"][0].erase("validCert");
    EXPECT_THROW(decodeWithFullErrorDescription<QMBaselineFileEvent>(json.dump()), JSONDecoderError);
}

}  // namespace
}  // namespace qm::event_records_tests
