#pragma once

#include <sys/socket.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm {

// One address that the resolver gave for a host text.
struct QMResolvedAddress {
    sockaddr_storage address{};
    socklen_t length = 0;
};

// Name resolution, behind an interface so that tests need no network.
class QMHostNameResolver {
  public:
    virtual ~QMHostNameResolver() = default;
    // getaddrinfo of the text with no service and no hints; none when it fails.
    virtual std::optional<std::vector<QMResolvedAddress>> addressesOf(const std::string& host) const = 0;
    // getnameinfo of the address with no flags; none when it fails.
    virtual std::optional<std::string> nameOf(const QMResolvedAddress& address) const = 0;
};

// The machine's resolver.
std::shared_ptr<QMHostNameResolver> systemHostNameResolver();

class NetworkUtils {
  public:
    NetworkUtils() = delete;

    // The host name that reverse lookup finds for an address or host text:
    // the first of its resolved addresses that has a name.
    static std::optional<std::string> getHostnameReverseDNS(const std::string& from);
    static std::optional<std::string> getHostnameReverseDNS(const std::string& from,
                                                            const QMHostNameResolver& resolver);
};

}  // namespace qm
