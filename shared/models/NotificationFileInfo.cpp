/*
 * Builds notification records from process, file and network events and gives them equality,
 * hashing and JSON. The three event constructors all delegate to the one that takes every field,
 * filling in fixed values where an event has nothing to offer. The field table then names each
 * member once with its JSON key, and the comparison, hash and JSON methods hand the record to
 * generic helpers that work from that table. A new member therefore has to be added to the table
 * as well as to the constructors.
 */
#include "shared/models/NotificationFileInfo.h"

#include <nlohmann/json.hpp>

#include "shared/models/QMFileEvent.h"
#include "shared/models/QMNetworkConnectionEvent.h"
#include "shared/models/QMProcessEvent.h"
#include "shared/models/QMRecord.h"

namespace qm {

// Ten strings come first and four bools stand in a row near the end, so two swapped arguments
// still compile. Check the order against the parameter list when changing a call.
NotificationFileInfo::NotificationFileInfo(std::string applicationId, std::string policyId,
                                           std::string policyName, std::string applicationName,
                                           std::string processName, std::string fullPath,
                                           std::string username, std::string dateTime,
                                           std::string serialNumber, std::string deviceType, MD5Hash md5Hash,
                                           SHA256Hash sha256, std::optional<QMStringHash> qmHash,
                                           std::vector<QMCertificateData> certs, bool logAction,
                                           bool isApplication, bool isDirectory, bool isSelfApprovalAllowed,
                                           QMPolicyActionId actionId, QMEventActionType actionType)
    : applicationId_(std::move(applicationId)),
      policyId_(std::move(policyId)),
      policyName_(std::move(policyName)),
      applicationName_(std::move(applicationName)),
      processName_(std::move(processName)),
      fullPath_(std::move(fullPath)),
      username_(std::move(username)),
      dateTime_(std::move(dateTime)),
      serialNumber_(std::move(serialNumber)),
      deviceType_(std::move(deviceType)),
      md5Hash_(std::move(md5Hash)),
      sha256_(std::move(sha256)),
      qmHash_(std::move(qmHash)),
      certs_(std::move(certs)),
      logAction_(logAction),
      isApplication_(isApplication),
      isDirectory_(isDirectory),
      isSelfApprovalAllowed_(isSelfApprovalAllowed),
      actionId_(actionId),
      actionType_(actionType) {}

// The policy id is the event's application access id, and applicationId stays empty. The process
// name receives the path of the launching process, while fullPath is the program itself. Missing
// MD5 and SHA-256 hashes become default-built ones and missing certificates an empty list; only
// the product hash keeps its absence. The literals true, true, false are logAction, isApplication
// and isDirectory.
NotificationFileInfo::NotificationFileInfo(const QMProcessEvent& event)
    : NotificationFileInfo(
          "", event.applicationAccessId(), event.policyName(), event.applicationName(),
          event.launchingProcessPath(), event.path(), event.username(), event.timeStarted(),
          event.driveSerialNumber().value_or(""), event.fileDeviceType().value_or(""),
          event.executableHashInfo().md5Hash.value_or(MD5Hash()),
          event.executableHashInfo().sha256Hash.value_or(SHA256Hash()), event.executableHashInfo().qmHash,
          event.executableHashInfo().certificatesData.value_or(std::vector<QMCertificateData>{}), true, true,
          false, event.isSelfApprovalAllowed(), event.actionId(), event.eventType()) {}

// A file event supplies no application name, hashes or certificates here, so these stay empty. It
// is logged, is not an application, takes isDirectory from the event and does not allow
// self-approval.
NotificationFileInfo::NotificationFileInfo(const QMFileEvent& event)
    : NotificationFileInfo("", event.policyAccessId(), event.policyName(), "", event.processPath(),
                           event.path(), event.username(), event.timeStarted(),
                           event.driveSerialNumber().value_or(""), event.fileDeviceType().value_or(""),
                           MD5Hash(), SHA256Hash(), std::nullopt, {}, true, false, event.isDirectory(), false,
                           event.actionId(), event.eventType()) {}

// Drive serial number and device type are empty as well, and of the four bools only logAction is
// true.
NotificationFileInfo::NotificationFileInfo(const QMNetworkConnectionEvent& event)
    : NotificationFileInfo("", event.networkAccessId(), event.networkPolicyName(), "", event.processPath(),
                           event.path(), event.username(), event.timeStarted(), "", "", MD5Hash(),
                           SHA256Hash(), std::nullopt, {}, true, false, false, false, event.actionId(),
                           event.eventType()) {}

// The class names this specialization as a friend, which lets it form pointers to private members.
// It must stand before the methods below, whose helper calls need it. Its strings are the JSON
// keys and its order is their order, so renaming or moving an entry changes the JSON that other
// programs decode.
template <>
struct QMRecordFields<NotificationFileInfo> {
    using N = NotificationFileInfo;
    // The hash leaves out the names, the date, the MD5 and product hashes and the flags: records
    // that differ only there share a bucket and are told apart by equality. Certificates hash by
    // their folded subjects, as they compare.
    static constexpr auto list = std::tuple{
        field("applicationId", &N::applicationId_),
        field("policyId", &N::policyId_),
        field("policyName", &N::policyName_).notHashed(),
        field("applicationName", &N::applicationName_).notHashed(),
        field("processName", &N::processName_),
        field("fullPath", &N::fullPath_),
        field("username", &N::username_),
        field("dateTime", &N::dateTime_).notHashed(),
        field("serialNumber", &N::serialNumber_),
        field("deviceType", &N::deviceType_),
        field("md5Hash", &N::md5Hash_).notHashed(),
        field("sha256", &N::sha256_),
        field("qmHash", &N::qmHash_).notHashed(),
        field("certs", &N::certs_),
        field("logAction", &N::logAction_).notHashed(),
        field("isApplication", &N::isApplication_).notHashed(),
        field("isDirectory", &N::isDirectory_).notHashed(),
        field("isSelfApprovalAllowed", &N::isSelfApprovalAllowed_).notHashed(),
        field("actionId", &N::actionId_).encodedBy(asRawCode),
        field("actionType", &N::actionType_).encodedBy(asRawCode),
    };
};

// Fields marked notHashed still count here: two records that differ only in dateTime are unequal
// though they hash alike.
bool NotificationFileInfo::operator==(const NotificationFileInfo& other) const {
    return recordEqual(*this, other);
}

std::size_t NotificationFileInfo::hashValue() const {
    return recordHash(*this);
}

// The ordered JSON type keeps the keys as inserted, where the plain one would sort them by name.
nlohmann::ordered_json NotificationFileInfo::toJSON() const {
    return recordToJSON(*this);
}

// Decoding starts from a default-built record, so an absent "qmHash" leaves that member empty.
NotificationFileInfo NotificationFileInfo::fromJSON(const QMJSONObject& json) {
    return recordFromJSON(json, NotificationFileInfo());
}

}  // namespace qm
