/*
 * Compares and hashes the key of a cached network access decision through one field list, so equal
 * keys hash alike. A new field counts in neither until it is added to the list.
 */
#include "agent/network-control/PolicyNetworkConnectionInfo.h"

#include "shared/models/QMRecord.h"

namespace qm {

template <>
struct QMRecordFields<PolicyNetworkConnectionInfo> {
    using F = PolicyNetworkConnectionInfo;
    static constexpr auto list = std::tuple{
        field(&F::remoteHostname), field(&F::remotePort),          field(&F::localHostname),
        field(&F::localPort),      field(&F::isInboundConnection),
    };
};

bool PolicyNetworkConnectionInfo::operator==(const PolicyNetworkConnectionInfo& other) const {
    return recordEqual(*this, other);
}

size_t PolicyNetworkConnectionInfo::hashValue() const {
    return recordHash(*this);
}

}  // namespace qm
