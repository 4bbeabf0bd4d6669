#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/root/ProcessWide.h"

namespace qm {

// Result codes of keychain calls, with the platform's values.
using OSStatus = int32_t;
inline constexpr OSStatus errSecSuccess = 0;
inline constexpr OSStatus errSecIO = -36;
inline constexpr OSStatus errSecParam = -50;
inline constexpr OSStatus errSecDuplicateItem = -25299;
inline constexpr OSStatus errSecItemNotFound = -25300;
inline constexpr OSStatus errSecDecode = -26275;

// Which generic-password items a call is about: those of the service, and of
// the account and access group when they are given.
struct SecItemQuery {
    std::string service;
    std::optional<std::string> account;
    std::optional<std::string> accessGroup;
};

// An item's attributes, and its value when it was asked for.
struct SecItemResult {
    std::string service;
    std::optional<std::string> account;
    std::optional<std::string> accessGroup;
    std::optional<std::vector<uint8_t>> data;
};

enum class SecMatchLimit { one, all };

// The keychain of generic-password items. No call ever logs or keeps a value
// anywhere but in the store itself.
class Keychain {
  public:
    virtual ~Keychain() = default;

    // The first matching item (one) or every one in the order they were
    // added (all), with their values when `returnData`; errSecItemNotFound
    // when none matches.
    virtual OSStatus copyMatching(const SecItemQuery& query, SecMatchLimit limit, bool returnData,
                                  std::vector<SecItemResult>& results) = 0;
    // Adds the item the query describes; errSecDuplicateItem when an item of
    // the same service, account and access group exists.
    virtual OSStatus add(const SecItemQuery& item, std::span<const uint8_t> data) = 0;
    // Gives every matching item the value; errSecItemNotFound when none matches.
    virtual OSStatus update(const SecItemQuery& query, std::span<const uint8_t> data) = 0;
    // Deletes every matching item; errSecItemNotFound when none matches.
    virtual OSStatus deleteItems(const SecItemQuery& query) = 0;
};

// Items kept in one owner-only property-list file ("items.plist", 0600) in an
// owner-only folder (0700), replaced as a whole on every change (temporary
// file and rename) while an exclusive lock on the folder keeps processes and
// threads from losing one another's changes. A folder that belongs to
// another user is refused (errSecIO); a store file that cannot be read is
// errSecDecode.
class FileKeychain final : public Keychain {
  public:
    // `folder` is the store's own folder, created when missing.
    explicit FileKeychain(std::string folder);

    OSStatus copyMatching(const SecItemQuery& query, SecMatchLimit limit, bool returnData,
                          std::vector<SecItemResult>& results) override;
    OSStatus add(const SecItemQuery& item, std::span<const uint8_t> data) override;
    OSStatus update(const SecItemQuery& query, std::span<const uint8_t> data) override;
    OSStatus deleteItems(const SecItemQuery& query) override;

    const std::string& folder() const { return folder_; }

  private:
    std::string folder_;
};

// The folder of the process's default keychain, under the system root.
std::string defaultKeychainFolder();

// The process's default keychain: a FileKeychain in defaultKeychainFolder()
// unless a test installed another.
std::shared_ptr<Keychain> defaultKeychain();

// Test seam: installs a keychain for the lifetime of the object, then
// restores the previous one.
class ScopedKeychain : public ProcessWide<Keychain>::Scoped {
  public:
    explicit ScopedKeychain(std::shared_ptr<Keychain> keychain);
};

}  // namespace qm
