/*
 * Builds flows and numbers them from one counter, which socket flows share because the base
 * constructor draws the number.
 */
#include "platform/network-extension/NEFilterFlow.h"

#include <atomic>

namespace qm {

namespace {
std::atomic<std::uint64_t> lastIdentifier{0};
}  // namespace

// fetch_add returns the old value, so the first flow gets 1. Relaxed order is enough: the addition
// is atomic, and no other data is published through the counter.
NEFilterFlow::NEFilterFlow(std::optional<NSURL> url,
                           std::optional<std::vector<std::uint8_t>> sourceAppAuditToken)
    : identifier_(lastIdentifier.fetch_add(1, std::memory_order_relaxed) + 1),
      url_(std::move(url)),
      sourceAppAuditToken_(std::move(sourceAppAuditToken)) {}

NEFilterSocketFlow::NEFilterSocketFlow(std::shared_ptr<const NWEndpoint> remoteEndpoint,
                                       std::optional<std::string> remoteHostname,
                                       NETrafficDirection direction, std::optional<NSURL> url,
                                       std::optional<std::vector<std::uint8_t>> sourceAppAuditToken)
    : NEFilterFlow(std::move(url), std::move(sourceAppAuditToken)),
      remoteEndpoint_(std::move(remoteEndpoint)),
      remoteHostname_(std::move(remoteHostname)),
      direction_(direction) {}

}  // namespace qm
