#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/security/keychain/Keychain.h"

namespace qm {

// One generic-password item of a keychain, named by its service and, when
// given, its account and access group. Its value is text, kept as UTF-8.
// Failures throw KeychainError.
class KeychainItem {
  public:
    KeychainItem(std::shared_ptr<Keychain> keychain, std::string service,
                 std::optional<std::string> account = {}, std::optional<std::string> accessGroup = {});

    const std::string& service() const { return service_; }
    const std::optional<std::string>& account() const { return account_; }
    const std::optional<std::string>& accessGroup() const { return accessGroup_; }

    // The item's value; noPassword when there is no such item.
    std::string readValue() const;
    // Updates the item when it exists, else adds it.
    void saveValue(const std::string& value);

    // Every item of the service, in the keychain's order; empty when there is none.
    static std::vector<KeychainItem> allItems(const std::shared_ptr<Keychain>& keychain,
                                              const std::string& service,
                                              const std::optional<std::string>& accessGroup = {});

    // The query that names exactly the items of a service (and account and
    // access group when given); nothing else is ever set on an item.
    static SecItemQuery makeQuery(const std::string& service, const std::optional<std::string>& account = {},
                                  const std::optional<std::string>& accessGroup = {});

  private:
    std::shared_ptr<Keychain> keychain_;
    std::string service_;
    std::optional<std::string> account_;
    std::optional<std::string> accessGroup_;
};

}  // namespace qm
