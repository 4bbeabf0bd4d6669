/*
 * Stands in for the real system information source in tests, answering each query from constants
 * or from the two values given at construction. The host name serves all three name queries, and
 * the address texts are turned into socket addresses when the interfaces are asked for. Queries
 * without a fixed answer return nothing, so callers take their path for a missing value.
 */
#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "shared/foundation/QMSystemInfoSource.h"

namespace qm::test {

// A computer with a fixed host name and IPv4 addresses, so that what the
// agent sends the server does not depend on the machine the tests run on.
class FixedSystemInfoSource : public QMSystemInfoSource {
  public:
    // The addresses are expected as dotted-decimal text. Leaving them out gives a computer with an
    // empty interface list, which differs from the nullopt of an unavailable one.
    explicit FixedSystemInfoSource(std::string hostname, std::vector<std::string> ipv4Addresses = {})
        : hostname_(std::move(hostname)), ipv4Addresses_(std::move(ipv4Addresses)) {}

    std::optional<std::string> localHostName() const override { return hostname_; }
    std::optional<std::string> hostName() const override { return hostname_; }
    std::string processHostName() const override { return hostname_; }
    QMOperatingSystemVersion operatingSystemVersion() const override { return {14, 1, 0}; }
    std::optional<std::string> sysctlValue(std::string_view) const override { return std::nullopt; }
    std::uint64_t physicalMemory() const override { return 0; }
    std::int64_t processorCount() const override { return 1; }
    std::optional<std::string> machine() const override { return "arm64"; }
    std::optional<std::vector<QMInterfaceAddress>> interfaceAddresses() const override {
        std::vector<QMInterfaceAddress> interfaces;
        for (const auto& text : ipv4Addresses_) {
            // sockaddr_storage is large and aligned enough for any address family; zeroing it
            // leaves the port and padding at zero.
            sockaddr_storage storage{};
            auto* address = reinterpret_cast<sockaddr_in*>(&storage);
            address->sin_family = AF_INET;
            // inet_pton stores the address in network byte order, as sockaddr_in requires.
            inet_pton(AF_INET, text.c_str(), &address->sin_addr);
            // Each address becomes its own entry under the same interface name, so two addresses
            // give two "en0" entries, both up and running and neither marked as loopback.
            interfaces.push_back({"en0", IFF_UP | IFF_RUNNING, storage});
        }
        return interfaces;
    }
    std::optional<std::vector<std::uint32_t>> localUserIds() const override { return std::nullopt; }
    std::optional<std::string> homeDirectory(std::uint32_t) const override { return std::nullopt; }

  private:
    std::string hostname_;
    std::vector<std::string> ipv4Addresses_;
};

}  // namespace qm::test
