#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/network-extension/NETrafficDirection.h"
#include "platform/network-extension/NSURL.h"
#include "platform/network-extension/NWEndpoint.h"

namespace qm {

// A new network flow the system asks the filter about. Flows are shared: the
// system and the filter hold the same object until its verdict is final.
class NEFilterFlow {
  public:
    NEFilterFlow(std::optional<NSURL> url, std::optional<std::vector<std::uint8_t>> sourceAppAuditToken);
    virtual ~NEFilterFlow() = default;
    NEFilterFlow(const NEFilterFlow&) = delete;
    NEFilterFlow& operator=(const NEFilterFlow&) = delete;

    // Unique among the flows of the process.
    std::uint64_t identifier() const { return identifier_; }
    const std::optional<NSURL>& URL() const { return url_; }
    // The audit token of the process that opened the flow, as the bytes the
    // system hands over; none when the system has none.
    const std::optional<std::vector<std::uint8_t>>& sourceAppAuditToken() const {
        return sourceAppAuditToken_;
    }

  private:
    const std::uint64_t identifier_;
    const std::optional<NSURL> url_;
    const std::optional<std::vector<std::uint8_t>> sourceAppAuditToken_;
};

// A flow of a socket: TCP or UDP traffic to or from a remote endpoint.
class NEFilterSocketFlow final : public NEFilterFlow {
  public:
    // `direction` keeps whatever raw value the system reports, known or not.
    NEFilterSocketFlow(std::shared_ptr<const NWEndpoint> remoteEndpoint,
                       std::optional<std::string> remoteHostname, NETrafficDirection direction,
                       std::optional<NSURL> url,
                       std::optional<std::vector<std::uint8_t>> sourceAppAuditToken);

    const std::shared_ptr<const NWEndpoint>& remoteEndpoint() const { return remoteEndpoint_; }
    const std::optional<std::string>& remoteHostname() const { return remoteHostname_; }
    NETrafficDirection direction() const { return direction_; }

  private:
    const std::shared_ptr<const NWEndpoint> remoteEndpoint_;
    const std::optional<std::string> remoteHostname_;
    const NETrafficDirection direction_;
};

}  // namespace qm
