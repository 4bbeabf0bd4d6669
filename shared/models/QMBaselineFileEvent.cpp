#include "shared/models/QMBaselineFileEvent.h"

#include <nlohmann/json.hpp>

#include "shared/models/QMModelHashing.h"

namespace qm {

QMBaselineFileEvent::QMBaselineFileEvent(
    std::string timeStarted, std::string maintenanceId, std::string policyAccessId,
    std::string applicationName, std::string policyName, QMEventActionType eventType,
    QMPolicyActionId actionId, std::string bundlePath, std::string path, std::string username,
    int64_t fileSize, std::optional<std::string> driveSerialNumber, std::optional<std::string> fileDeviceType,
    QMEncryptionStatus encryptionStatus, bool isNetwork, QMExecutableHashInfo executableHashInfo,
    std::vector<std::string> installedBy)
    : timeStarted_(std::move(timeStarted)),
      maintenanceId_(std::move(maintenanceId)),
      policyAccessId_(std::move(policyAccessId)),
      applicationName_(std::move(applicationName)),
      policyName_(std::move(policyName)),
      eventType_(eventType),
      actionId_(actionId),
      bundlePath_(std::move(bundlePath)),
      path_(std::move(path)),
      username_(std::move(username)),
      installedBy_(std::move(installedBy)),
      fileSize_(fileSize),
      driveSerialNumber_(std::move(driveSerialNumber)),
      fileDeviceType_(std::move(fileDeviceType)),
      encryptionStatus_(encryptionStatus),
      isNetwork_(isNetwork),
      executableHashInfo_(std::move(executableHashInfo)) {}

bool QMBaselineFileEvent::operator==(const QMBaselineFileEvent& other) const {
    return actionId_ == other.actionId_ && path_ == other.path_ && fileSize_ == other.fileSize_ &&
           username_ == other.username_ && driveSerialNumber_ == other.driveSerialNumber_ &&
           fileDeviceType_ == other.fileDeviceType_ && executableHashInfo_ == other.executableHashInfo_;
}

size_t QMBaselineFileEvent::hashValue() const {
    QMHasher hasher;
    hasher.add(actionId_);
    hasher.add(path_);
    hasher.add(fileSize_);
    hasher.add(username_);
    hasher.add(driveSerialNumber_);
    hasher.add(fileDeviceType_);
    hasher.add(executableHashInfo_);
    return hasher.value();
}

nlohmann::ordered_json QMBaselineFileEvent::toJSON() const {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["timeStarted"] = timeStarted_;
    object["maintenanceId"] = maintenanceId_;
    object["policyAccessId"] = policyAccessId_;
    object["applicationName"] = applicationName_;
    object["policyName"] = policyName_;
    object["eventType"] = rawValue(eventType_);
    object["actionId"] = rawValue(actionId_);
    object["bundlePath"] = bundlePath_;
    object["path"] = path_;
    object["username"] = username_;
    object["installedBy"] = installedBy_;
    object["fileSize"] = fileSize_;
    if (driveSerialNumber_) object["driveSerialNumber"] = *driveSerialNumber_;
    if (fileDeviceType_) object["fileDeviceType"] = *fileDeviceType_;
    object["encryptionStatus"] = rawValue(encryptionStatus_);
    object["isNetwork"] = isNetwork_;
    object["executableHashInfo"] = executableHashInfo_.toJSON();
    return object;
}

QMBaselineFileEvent QMBaselineFileEvent::fromJSON(const QMJSONObject& json) {
    QMBaselineFileEvent event;
    event.timeStarted_ = json.required<std::string>("timeStarted");
    event.maintenanceId_ = json.required<std::string>("maintenanceId");
    event.policyAccessId_ = json.required<std::string>("policyAccessId");
    event.applicationName_ = json.required<std::string>("applicationName");
    event.policyName_ = json.required<std::string>("policyName");
    event.eventType_ = json.required<QMEventActionType>("eventType");
    event.actionId_ = json.required<QMPolicyActionId>("actionId");
    event.bundlePath_ = json.required<std::string>("bundlePath");
    event.path_ = json.required<std::string>("path");
    event.username_ = json.required<std::string>("username");
    event.installedBy_ = json.required<std::vector<std::string>>("installedBy");
    event.fileSize_ = json.required<int64_t>("fileSize");
    event.driveSerialNumber_ = json.optional<std::string>("driveSerialNumber");
    event.fileDeviceType_ = json.optional<std::string>("fileDeviceType");
    event.encryptionStatus_ = json.required<QMEncryptionStatus>("encryptionStatus");
    event.isNetwork_ = json.required<bool>("isNetwork");
    event.executableHashInfo_ = json.required<QMExecutableHashInfo>("executableHashInfo");
    return event;
}

const QMBaselineFileEvent& QMBaselineComplete() {
    static const QMBaselineFileEvent marker = [] {
        QMBaselineFileEvent event;
        event.setPath("Basefile Complete");
        return event;
    }();
    return marker;
}

}  // namespace qm
