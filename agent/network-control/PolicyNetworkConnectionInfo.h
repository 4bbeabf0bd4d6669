#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace qm {

// The key of a cached network access decision, over all five fields.
struct PolicyNetworkConnectionInfo {
    std::string remoteHostname;
    std::string remotePort;
    std::string localHostname;
    std::string localPort;
    bool isInboundConnection = false;

    bool operator==(const PolicyNetworkConnectionInfo& other) const;
    size_t hashValue() const;
};

}  // namespace qm

template <>
struct std::hash<qm::PolicyNetworkConnectionInfo> {
    size_t operator()(const qm::PolicyNetworkConnectionInfo& info) const noexcept { return info.hashValue(); }
};
