/*
 * Turns a service, an account and an access group into keychain queries, and turns the keychain's
 * status codes and raw bytes into text or a KeychainError. Saving first reads the item to learn
 * whether it exists, then updates or adds with the same query. Listing searches without an account
 * and builds one item per result, each sharing the caller's keychain; it hands back no values, so
 * a caller reads those item by item.
 */
#include "shared/elevation/KeychainItem.h"

#include <span>
#include <utility>

#include "shared/elevation/KeychainError.h"
#include "shared/foundation/QMUTF8.h"

namespace qm {
namespace {

// The span points into the string's own bytes and copies nothing, so the text must outlive it.
std::span<const uint8_t> utf8Bytes(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

KeychainItem::KeychainItem(std::shared_ptr<Keychain> keychain, std::string service,
                           std::optional<std::string> account, std::optional<std::string> accessGroup)
    : keychain_(std::move(keychain)),
      service_(std::move(service)),
      account_(std::move(account)),
      accessGroup_(std::move(accessGroup)) {}

SecItemQuery KeychainItem::makeQuery(const std::string& service, const std::optional<std::string>& account,
                                     const std::optional<std::string>& accessGroup) {
    return SecItemQuery{service, account, accessGroup};
}

std::string KeychainItem::readValue() const {
    std::vector<SecItemResult> results;
    const OSStatus status = keychain_->copyMatching(makeQuery(service_, account_, accessGroup_),
                                                    SecMatchLimit::one, true, results);
    if (status == errSecItemNotFound) throw KeychainError::noPassword();
    if (status != errSecSuccess) throw KeychainError::unhandledError(status);
    // A success status alone is not enough: the first result must exist and carry data before it
    // is dereferenced.
    if (results.empty() || !results.front().data) throw KeychainError::unexpectedPasswordData();
    std::string value(results.front().data->begin(), results.front().data->end());
    if (!isValidUTF8(value)) throw KeychainError::unexpectedPasswordData();
    return value;
}

void KeychainItem::saveValue(const std::string& value) {
    const auto data = utf8Bytes(value);
    const SecItemQuery query = makeQuery(service_, account_, accessGroup_);
    OSStatus status;
    // The read serves as the existence test and its value is dropped. Only noPassword leads to an
    // add; another KeychainError, such as the one for stored bytes that are not UTF-8, goes on to
    // the caller before anything is written.
    try {
        (void)readValue();
        status = keychain_->update(query, data);
    } catch (const KeychainError& error) {
        if (error.errorCase() != KeychainError::Case::noPassword) throw;
        status = keychain_->add(query, data);
    }
    if (status != errSecSuccess) throw KeychainError::unhandledError(status);
}

std::vector<KeychainItem> KeychainItem::allItems(const std::shared_ptr<Keychain>& keychain,
                                                 const std::string& service,
                                                 const std::optional<std::string>& accessGroup) {
    std::vector<SecItemResult> results;
    const OSStatus status = keychain->copyMatching(makeQuery(service, std::nullopt, accessGroup),
                                                   SecMatchLimit::all, false, results);
    if (status == errSecItemNotFound) return {};
    if (status != errSecSuccess) throw KeychainError::unhandledError(status);
    std::vector<KeychainItem> items;
    items.reserve(results.size());
    for (auto& result : results) {
        // One result without an account fails the whole listing, since an item built without one
        // would no longer name a single account.
        if (!result.account) throw KeychainError::unexpectedItemData();
        items.emplace_back(keychain, service, std::move(result.account), accessGroup);
    }
    return items;
}

}  // namespace qm
