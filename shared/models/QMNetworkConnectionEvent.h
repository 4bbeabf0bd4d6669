/*
 * Holds the details of one network connection and of the policy decision on it, behind the common
 * event interface. One constructor fills the whole record, and later changes go through setters,
 * which the remote and local host names and ports do not have. Comparison and hashing are defined
 * in the source file over a subset of the fields. The std::hash specialisation at the end forwards
 * to hashValue(), so that events can serve as keys in unordered containers.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shared/foundation/QMJSONDecoding.h"
#include "shared/models/QMEventActionType.h"
#include "shared/models/QMEventInfo.h"
#include "shared/models/QMExecutableHashInfo.h"
#include "shared/models/QMPolicyActionId.h"

namespace qm {

// Declared here so that the class can befriend its field list without including QMRecord.h; the
// specialisation for this class is defined in the source file.
template <class Record>
struct QMRecordFields;

// A connection judged by network confinement. It has no JSON form.
// Equality and hashing look only at the fields that tell one event from another.
class QMNetworkConnectionEvent final : public QMEventInfo {
  public:
    // Many neighbouring parameters are strings, so two swapped arguments still compile. Check the
    // order against this declaration when adding a call.
    QMNetworkConnectionEvent(std::string maintenanceId, QMPolicyActionId actionId,
                             QMEventActionType eventType, std::string path, std::string username,
                             std::string timeStarted, std::string processPath, int32_t pid,
                             std::string networkPolicyName, std::string networkAccessId,
                             bool isProcessMonitoredOnly, std::string remoteDomain,
                             std::string remoteHostname, std::string remotePort, std::string localHostname,
                             std::string localPort, QMExecutableHashInfo executableHashInfo);

    const QMExecutableHashInfo& executableHashInfo() const { return executableHashInfo_; }
    // The hash info counts in equality, so this setter can change hashValue(). The same holds for
    // setActionId, setPath and setUsername: do not use them while something relies on the earlier
    // hash.
    void setExecutableHashInfo(QMExecutableHashInfo value) { executableHashInfo_ = std::move(value); }
    const std::string& maintenanceId() const override { return maintenanceId_; }
    void setMaintenanceId(std::string value) override { maintenanceId_ = std::move(value); }
    QMPolicyActionId actionId() const override { return actionId_; }
    void setActionId(QMPolicyActionId value) override { actionId_ = value; }
    QMEventActionType eventType() const override { return eventType_; }
    void setEventType(QMEventActionType value) override { eventType_ = value; }
    const std::string& path() const override { return path_; }
    void setPath(std::string value) override { path_ = std::move(value); }
    const std::string& username() const override { return username_; }
    void setUsername(std::string value) override { username_ = std::move(value); }
    const std::string& timeStarted() const { return timeStarted_; }
    // The start time takes no part in equality, so changing it leaves hashValue() as it was.
    void setTimeStarted(std::string value) { timeStarted_ = std::move(value); }
    const std::string& processPath() const { return processPath_; }
    void setProcessPath(std::string value) { processPath_ = std::move(value); }
    int32_t pid() const { return pid_; }
    void setPid(int32_t value) { pid_ = value; }
    const std::string& networkPolicyName() const { return networkPolicyName_; }
    void setNetworkPolicyName(std::string value) { networkPolicyName_ = std::move(value); }
    const std::string& networkAccessId() const { return networkAccessId_; }
    void setNetworkAccessId(std::string value) { networkAccessId_ = std::move(value); }
    bool isEventMonitoredOnly() const { return isEventMonitoredOnly_; }
    void setIsEventMonitoredOnly(bool value) { isEventMonitoredOnly_ = value; }
    const std::string& remoteDomain() const { return remoteDomain_; }
    void setRemoteDomain(std::string value) { remoteDomain_ = std::move(value); }
    // This value and the next three have no setter. All four count in equality, so this part of
    // the identity stays as constructed unless the whole object is assigned.
    const std::string& remoteHostname() const { return remoteHostname_; }
    const std::string& remotePort() const { return remotePort_; }
    const std::string& localHostname() const { return localHostname_; }
    const std::string& localPort() const { return localPort_; }

    bool operator==(const QMNetworkConnectionEvent& other) const;
    // Overrides the base method, so the hash can also be taken through a QMEventInfo reference,
    // whereas operator== above needs two events of this class.
    size_t hashValue() const override;

  private:
    // Lets the field list take pointers to the private members below.
    friend struct QMRecordFields<QMNetworkConnectionEvent>;
    // Members are initialised in this order, whatever order the constructor's initialiser list
    // has; keep the two alike when adding one.
    QMExecutableHashInfo executableHashInfo_;
    std::string maintenanceId_;
    QMPolicyActionId actionId_ = QMPolicyActionId::none;
    QMEventActionType eventType_ = QMEventActionType::network;
    std::string path_;
    std::string username_;
    std::string timeStarted_;
    std::string processPath_;
    int32_t pid_ = 0;
    std::string networkPolicyName_;
    std::string networkAccessId_;
    bool isEventMonitoredOnly_ = false;
    std::string remoteDomain_;
    std::string remoteHostname_;
    std::string remotePort_;
    std::string localHostname_;
    std::string localPort_;
};

}  // namespace qm

template <>
struct std::hash<qm::QMNetworkConnectionEvent> {
    // Because of noexcept, an exception leaving hashValue() here would end the program through
    // std::terminate.
    size_t operator()(const qm::QMNetworkConnectionEvent& event) const noexcept { return event.hashValue(); }
};
