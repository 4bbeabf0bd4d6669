#include "shared/models/QMNetworkConnectionEvent.h"

#include "shared/models/QMModelHashing.h"

namespace qm {

QMNetworkConnectionEvent::QMNetworkConnectionEvent(
    std::string maintenanceId, QMPolicyActionId actionId, QMEventActionType eventType, std::string path,
    std::string username, std::string timeStarted, std::string processPath, int32_t pid,
    std::string networkPolicyName, std::string networkAccessId, bool isProcessMonitoredOnly,
    std::string remoteDomain, std::string remoteHostname, std::string remotePort, std::string localHostname,
    std::string localPort, QMExecutableHashInfo executableHashInfo)
    : executableHashInfo_(std::move(executableHashInfo)),
      maintenanceId_(std::move(maintenanceId)),
      actionId_(actionId),
      eventType_(eventType),
      path_(std::move(path)),
      username_(std::move(username)),
      timeStarted_(std::move(timeStarted)),
      processPath_(std::move(processPath)),
      pid_(pid),
      networkPolicyName_(std::move(networkPolicyName)),
      networkAccessId_(std::move(networkAccessId)),
      isEventMonitoredOnly_(isProcessMonitoredOnly),
      remoteDomain_(std::move(remoteDomain)),
      remoteHostname_(std::move(remoteHostname)),
      remotePort_(std::move(remotePort)),
      localHostname_(std::move(localHostname)),
      localPort_(std::move(localPort)) {}

bool QMNetworkConnectionEvent::operator==(const QMNetworkConnectionEvent& other) const {
    return actionId_ == other.actionId_ && executableHashInfo_ == other.executableHashInfo_ &&
           path_ == other.path_ && username_ == other.username_ && remoteHostname_ == other.remoteHostname_ &&
           remotePort_ == other.remotePort_ && localHostname_ == other.localHostname_ &&
           localPort_ == other.localPort_;
}

size_t QMNetworkConnectionEvent::hashValue() const {
    QMHasher hasher;
    hasher.add(actionId_);
    hasher.add(executableHashInfo_);
    hasher.add(path_);
    hasher.add(username_);
    hasher.add(remoteHostname_);
    hasher.add(remotePort_);
    hasher.add(localHostname_);
    hasher.add(localPort_);
    return hasher.value();
}

}  // namespace qm
