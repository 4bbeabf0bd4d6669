#include "shared/models/QMFileEvent.h"

#include <nlohmann/json.hpp>

#include "shared/models/QMModelHashing.h"

namespace qm {

QMFileEvent::QMFileEvent(std::string maintenanceId, bool isDirectory, QMPolicyActionId actionId,
                         QMEventActionType eventType, std::string policyName, std::string policyAccessId,
                         std::string path, int64_t fileSize, std::string timeStarted, std::string username,
                         std::string processPath, int32_t pid, std::optional<std::string> driveSerialNumber,
                         std::optional<std::string> fileDeviceType, QMEncryptionStatus encryptionStatus,
                         bool isEventMonitoredOnly)
    : maintenanceId_(std::move(maintenanceId)),
      policyAccessId_(std::move(policyAccessId)),
      path_(std::move(path)),
      processPath_(std::move(processPath)),
      policyName_(std::move(policyName)),
      timeStarted_(std::move(timeStarted)),
      username_(std::move(username)),
      driveSerialNumber_(std::move(driveSerialNumber)),
      fileDeviceType_(std::move(fileDeviceType)),
      fileSize_(fileSize),
      pid_(pid),
      isDirectory_(isDirectory),
      isEventMonitoredOnly_(isEventMonitoredOnly),
      actionId_(actionId),
      eventType_(eventType),
      encryptionStatus_(encryptionStatus) {}

bool QMFileEvent::operator==(const QMFileEvent& other) const {
    return isDirectory_ == other.isDirectory_ && actionId_ == other.actionId_ &&
           username_ == other.username_ && path_ == other.path_ &&
           driveSerialNumber_ == other.driveSerialNumber_ && fileDeviceType_ == other.fileDeviceType_ &&
           processPath_ == other.processPath_;
}

size_t QMFileEvent::hashValue() const {
    QMHasher hasher;
    hasher.add(isDirectory_);
    hasher.add(actionId_);
    hasher.add(username_);
    hasher.add(path_);
    hasher.add(driveSerialNumber_);
    hasher.add(fileDeviceType_);
    hasher.add(processPath_);
    return hasher.value();
}

nlohmann::ordered_json QMFileEvent::toJSON() const {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["maintenanceId"] = maintenanceId_;
    object["policyAccessId"] = policyAccessId_;
    object["path"] = path_;
    object["processPath"] = processPath_;
    object["policyName"] = policyName_;
    object["timeStarted"] = timeStarted_;
    object["username"] = username_;
    if (driveSerialNumber_) object["driveSerialNumber"] = *driveSerialNumber_;
    if (fileDeviceType_) object["fileDeviceType"] = *fileDeviceType_;
    object["fileSize"] = fileSize_;
    object["pid"] = pid_;
    object["isDirectory"] = isDirectory_;
    object["isEventMonitoredOnly"] = isEventMonitoredOnly_;
    object["actionId"] = rawValue(actionId_);
    object["eventType"] = rawValue(eventType_);
    object["encryptionStatus"] = rawValue(encryptionStatus_);
    return object;
}

QMFileEvent QMFileEvent::fromJSON(const QMJSONObject& json) {
    QMFileEvent event;
    event.maintenanceId_ = json.required<std::string>("maintenanceId");
    event.policyAccessId_ = json.required<std::string>("policyAccessId");
    event.path_ = json.required<std::string>("path");
    event.processPath_ = json.required<std::string>("processPath");
    event.policyName_ = json.required<std::string>("policyName");
    event.timeStarted_ = json.required<std::string>("timeStarted");
    event.username_ = json.required<std::string>("username");
    event.driveSerialNumber_ = json.optional<std::string>("driveSerialNumber");
    event.fileDeviceType_ = json.optional<std::string>("fileDeviceType");
    event.fileSize_ = json.required<int64_t>("fileSize");
    event.pid_ = json.required<int32_t>("pid");
    event.isDirectory_ = json.required<bool>("isDirectory");
    event.isEventMonitoredOnly_ = json.required<bool>("isEventMonitoredOnly");
    event.actionId_ = json.required<QMPolicyActionId>("actionId");
    event.eventType_ = json.required<QMEventActionType>("eventType");
    event.encryptionStatus_ = json.required<QMEncryptionStatus>("encryptionStatus");
    return event;
}

}  // namespace qm
