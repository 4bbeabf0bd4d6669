#pragma once

#include <string>

#include "agent/network-control/NetworkConnectionProcessInfo.h"
#include "agent/reporting/NetworkPinfoldingResult.h"
#include "platform/network-extension/NEFilterFlow.h"
#include "platform/network-extension/NWEndpoint.h"

namespace qm {

// Network confinement as network control asks it, once per outbound flow
// while the pinfolding product is on. Pinfolding's network monitor implements
// it; the composition root hands it to the NetworkControlManager. Called on
// the outbound-flow queue, several flows at once; the flow stays paused until
// the answer comes. An exception is taken as no policy: the flow is allowed
// and the error logged.
class NetworkPinfoldingDecider {
  public:
    virtual ~NetworkPinfoldingDecider() = default;

    // `timeStarted` is the UTC text "yyyy-MM-dd HH:mm:ss" of the moment the
    // flow was handed over; `hostname` the flow's remote host name, possibly
    // empty; `networkPath` "name(address:port)", or the address alone.
    virtual NetworkPinfoldingResult checkOutboundConnection(const NetworkConnectionProcessInfo& processInfo,
                                                            const std::string& networkPath,
                                                            const NEFilterSocketFlow& flow,
                                                            const std::string& timeStarted,
                                                            const std::string& hostname,
                                                            const NWHostEndpoint& remoteEndpoint) = 0;
};

}  // namespace qm
