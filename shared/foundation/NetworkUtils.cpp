/*
 * Turns a host or address text into a host name in two steps: the text is resolved to a list of
 * addresses, then these are looked up in order until one yields a name. The lookup works through
 * the resolver interface, and the one-argument form supplies the process's shared system resolver.
 */
#include "shared/foundation/NetworkUtils.h"

#include <netdb.h>

#include <cstring>

#include "platform/root/UniqueHandle.h"

namespace qm {
namespace {

class SystemHostNameResolver final : public QMHostNameResolver {
  public:
    std::optional<std::vector<QMResolvedAddress>> addressesOf(const std::string& host) const override {
        addrinfo* list = nullptr;
        if (getaddrinfo(host.c_str(), nullptr, nullptr, &list) != 0) return std::nullopt;
        // Taken over only after success, this owner frees the list on the way out, even if growing
        // the vector throws.
        const UniqueHandle<addrinfo, freeaddrinfo> owner(list);

        std::vector<QMResolvedAddress> addresses;
        for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
            // An entry longer than the storage would overrun the copy below, so it is skipped.
            if (entry->ai_addr == nullptr || entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
            QMResolvedAddress address;
            std::memcpy(&address.address, entry->ai_addr, entry->ai_addrlen);
            address.length = entry->ai_addrlen;
            addresses.push_back(address);
        }
        return addresses;
    }

    std::optional<std::string> nameOf(const QMResolvedAddress& address) const override {
        char host[1025] = {};
        // With flags of 0, an address that has no name comes back as its numeric text instead of
        // as an error.
        if (getnameinfo(reinterpret_cast<const sockaddr*>(&address.address), address.length, host,
                        sizeof host, nullptr, 0, 0) != 0)
            return std::nullopt;
        return std::string(host);
    }
};

}  // namespace

std::shared_ptr<QMHostNameResolver> systemHostNameResolver() {
    // Made on the first call; initialisation of a local static is thread-safe.
    static const auto resolver = std::make_shared<SystemHostNameResolver>();
    return resolver;
}

std::optional<std::string> NetworkUtils::getHostnameReverseDNS(const std::string& from) {
    return getHostnameReverseDNS(from, *systemHostNameResolver());
}

std::optional<std::string> NetworkUtils::getHostnameReverseDNS(const std::string& from,
                                                               const QMHostNameResolver& resolver) {
    const auto addresses = resolver.addressesOf(from);
    if (!addresses) return std::nullopt;
    // Stops at the first name, so later addresses cost no lookup. An empty list ends like a failed
    // resolution, with no name.
    for (const auto& address : *addresses) {
        if (auto name = resolver.nameOf(address)) return name;
    }
    return std::nullopt;
}

}  // namespace qm
