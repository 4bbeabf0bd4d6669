/*
 * Holds one file access with its policy decision: who touched which path, through which process,
 * on what kind of drive, and what was decided. It implements the common event interface, so code
 * that knows only QMEventInfo can read and change the shared fields, while the file-specific ones
 * need the concrete type. Events come from the public constructor or from JSON and stay changeable
 * through setters. A hash specialization at the end lets them serve as keys in unordered
 * containers.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "shared/foundation/QMJSONDecoding.h"
#include "shared/models/QMEventActionType.h"
#include "shared/models/QMEventInfo.h"
#include "shared/models/QMExecutableHashInfo.h"
#include "shared/models/QMPolicyActionId.h"
#include "shared/models/QMStoragePolicyCodes.h"

namespace qm {

// Declared here only for the friend line below; the specialization is in the source file, away
// from users of this header.
template <class Record>
struct QMRecordFields;

// A file access judged by storage control or file confinement.
// Equality and hashing look only at the fields that tell one event from another.
class QMFileEvent final : public QMEventInfo {
  public:
    QMFileEvent(std::string maintenanceId, bool isDirectory, QMPolicyActionId actionId,
                QMEventActionType eventType, std::string policyName, std::string policyAccessId,
                std::string path, int64_t fileSize, std::string timeStarted, std::string username,
                std::string processPath, int32_t pid, std::optional<std::string> driveSerialNumber,
                std::optional<std::string> fileDeviceType, QMEncryptionStatus encryptionStatus,
                bool isEventMonitoredOnly);

    // The text getters return references into the event, so they must not outlive it, and a later
    // setter call changes what they show.
    const std::string& maintenanceId() const override { return maintenanceId_; }
    void setMaintenanceId(std::string value) override { maintenanceId_ = std::move(value); }
    const std::string& policyAccessId() const { return policyAccessId_; }
    void setPolicyAccessId(std::string value) { policyAccessId_ = std::move(value); }
    const std::string& path() const override { return path_; }
    // The path is part of equality and hash. Changing it, or another compared field, while the
    // event is a key in an unordered container breaks lookup.
    void setPath(std::string value) override { path_ = std::move(value); }
    const std::string& processPath() const { return processPath_; }
    void setProcessPath(std::string value) { processPath_ = std::move(value); }
    const std::string& policyName() const { return policyName_; }
    void setPolicyName(std::string value) { policyName_ = std::move(value); }
    const std::string& timeStarted() const { return timeStarted_; }
    void setTimeStarted(std::string value) { timeStarted_ = std::move(value); }
    const std::string& username() const override { return username_; }
    void setUsername(std::string value) override { username_ = std::move(value); }
    // None means no serial was given, which differs from a present empty text, both in comparison
    // and in JSON.
    const std::optional<std::string>& driveSerialNumber() const { return driveSerialNumber_; }
    void setDriveSerialNumber(std::optional<std::string> value) { driveSerialNumber_ = std::move(value); }
    const std::optional<std::string>& fileDeviceType() const { return fileDeviceType_; }
    void setFileDeviceType(std::optional<std::string> value) { fileDeviceType_ = std::move(value); }
    int64_t fileSize() const { return fileSize_; }
    void setFileSize(int64_t value) { fileSize_ = value; }
    int32_t pid() const { return pid_; }
    // Not compared, so changing the pid leaves equality and hash as they were.
    void setPid(int32_t value) { pid_ = value; }
    bool isDirectory() const { return isDirectory_; }
    void setIsDirectory(bool value) { isDirectory_ = value; }
    bool isEventMonitoredOnly() const { return isEventMonitoredOnly_; }
    void setIsEventMonitoredOnly(bool value) { isEventMonitoredOnly_ = value; }
    QMPolicyActionId actionId() const override { return actionId_; }
    void setActionId(QMPolicyActionId value) override { actionId_ = value; }
    QMEventActionType eventType() const override { return eventType_; }
    void setEventType(QMEventActionType value) override { eventType_ = value; }
    QMEncryptionStatus encryptionStatus() const { return encryptionStatus_; }
    void setEncryptionStatus(QMEncryptionStatus value) { encryptionStatus_ = value; }

    // Takes another QMFileEvent, not the base type; events known only as QMEventInfo are not
    // compared through this operator.
    bool operator==(const QMFileEvent& other) const;
    size_t hashValue() const override;

    // One member per field in declared order; absent optional texts are left out.
    nlohmann::ordered_json toJSON() const;
    // Every member is required but the two optional texts, which may be missing or null.
    static QMFileEvent fromJSON(const QMJSONObject& json);

  private:
    // The field table points at private members and needs this access.
    friend struct QMRecordFields<QMFileEvent>;
    // Private, so a blank event exists only as the starting value of fromJSON.
    QMFileEvent() = default;

    // A new member needs an initializer in the constructor at the matching position and an entry
    // in the field table, or it stays out of JSON, equality and hash.
    std::string maintenanceId_;
    std::string policyAccessId_;
    std::string path_;
    std::string processPath_;
    std::string policyName_;
    std::string timeStarted_;
    std::string username_;
    std::optional<std::string> driveSerialNumber_;
    std::optional<std::string> fileDeviceType_;
    // These initial values matter only for the private default constructor, as the public one sets
    // all sixteen members.
    int64_t fileSize_ = 0;
    int32_t pid_ = 0;
    bool isDirectory_ = false;
    bool isEventMonitoredOnly_ = false;
    QMPolicyActionId actionId_ = QMPolicyActionId::none;
    QMEventActionType eventType_ = QMEventActionType::none;
    QMEncryptionStatus encryptionStatus_ = QMEncryptionStatus::notEncrypted;
};

}  // namespace qm

template <>
struct std::hash<qm::QMFileEvent> {
    // Being noexcept, it would end the program if hashValue ever threw.
    size_t operator()(const qm::QMFileEvent& event) const noexcept { return event.hashValue(); }
};
