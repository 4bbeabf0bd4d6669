/*
 * Builds a network connection event and defines when two of them count as the same. Equality and
 * hashing both work from one field list, so events that compare equal also hash alike, as
 * unordered containers require. A change to that list changes both at once.
 */
#include "shared/models/QMNetworkConnectionEvent.h"

#include "shared/models/QMRecord.h"

namespace qm {

// The flag arrives as isProcessMonitoredOnly and is kept as isEventMonitoredOnly_. The hash info
// is the last parameter but the first member initialised, following the member order in the class.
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

// Without a JSON form, the list names only what tells one connection from another.
template <>
struct QMRecordFields<QMNetworkConnectionEvent> {
    using E = QMNetworkConnectionEvent;
    // Start time, pid, process path, policy name and remote domain are among the fields left out:
    // two connections that differ only in pid, say 100 and 200, compare equal and hash alike.
    static constexpr auto list = std::tuple{
        field(&E::actionId_),      field(&E::executableHashInfo_), field(&E::path_),
        field(&E::username_),      field(&E::remoteHostname_),     field(&E::remotePort_),
        field(&E::localHostname_), field(&E::localPort_),
    };
};

bool QMNetworkConnectionEvent::operator==(const QMNetworkConnectionEvent& other) const {
    return recordEqual(*this, other);
}

size_t QMNetworkConnectionEvent::hashValue() const {
    return recordHash(*this);
}

}  // namespace qm
