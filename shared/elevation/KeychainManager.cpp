/*
 * Stores and finds the agent's secrets through KeychainItem and turns its exceptions into log
 * lines and plain results. The public saves and loads only pick a service, an account and log
 * texts; the private save and load hold the shared rules. Saving may run twice with a deletion
 * between, while loading lists the service first and reads only the item whose account matches.
 * The process-wide manager behind shared() is the one a ScopedKeychainManager replaces for its
 * lifetime.
 */
#include "shared/elevation/KeychainManager.h"

#include <exception>
#include <utility>
#include <vector>

#include "shared/elevation/KeychainItem.h"

namespace qm {
namespace {

ProcessWide<KeychainManager> installedManager([]() -> std::shared_ptr<KeychainManager> {
    return std::make_shared<KeychainManager>(defaultKeychain(), systemLogSink());
});

}  // namespace

// The views point at string literals, so they stay valid through the retry, and a failure text is
// copied only when its line is written.
struct KeychainManager::Texts {
    std::string_view service;
    std::string_view savingFailure;  // the first attempt, before the retry
    std::string_view finalFailure;
};

KeychainManager::KeychainManager(std::shared_ptr<Keychain> keychain, LogSink log)
    : keychain_(std::move(keychain)), log_(std::move(log)) {}

std::shared_ptr<KeychainManager> KeychainManager::shared() {
    return installedManager.get();
}

// With retry true the worst case is two attempts and two lines: savingFailure with the deletion
// note, then finalFailure. With retry false the first failure is final and nothing is deleted.
bool KeychainManager::save(const Texts& texts, const std::string& account, const std::string& value,
                           bool retry) {
    try {
        KeychainItem(keychain_, std::string(texts.service), account).saveValue(value);
        return true;
    } catch (const std::exception& error) {
        if (!retry) {
            log_(OSLogType::error, std::string(texts.finalFailure) + error.what());
            return false;
        }
        log_(OSLogType::error,
             std::string(texts.savingFailure) + error.what() + ". Trying to delete old value...");
    }
    // A stale item that blocks the update or the add goes; whether it could
    // be deleted shows in the second attempt.
    (void)keychain_->deleteItems(KeychainItem::makeQuery(std::string(texts.service), account));
    // Passing false ends the recursion after this attempt.
    return save(texts, account, value, false);
}

bool KeychainManager::saveUserData(const std::string& account, const std::string& password, bool retry) {
    static constexpr Texts texts{kUserDataService, "Keychain Manager: Saving User Data data error: ",
                                 "Keychain Manager: Save User Data data error: "};
    return save(texts, account, password, retry);
}

void KeychainManager::saveAuthKey(const std::string& authKey, bool retry) {
    static constexpr Texts texts{kAuthKeyService, "Keychain Manager: Saving Auth Key data error: ",
                                 "Keychain Manager: Save Auth Key data error: "};
    save(texts, std::string(kRegistrationAccount), authKey, retry);
}

void KeychainManager::saveComputerId(const std::string& computerId, bool retry) {
    // Both texts are equal here, so only the deletion note tells a first failure from a final one.
    static constexpr Texts texts{kComputerIdService, "Keychain Manager: Saving ComputerId data error: ",
                                 "Keychain Manager: Saving ComputerId data error: "};
    save(texts, std::string(kRegistrationAccount), computerId, retry);
}

std::optional<std::string> KeychainManager::load(std::string_view service, const std::string& account,
                                                 std::string_view failure) {
    try {
        // Listing first keeps a missing item quiet: no items, or none with this account, ends in
        // none without an exception. A direct readValue would throw noPassword and write an error
        // line.
        const auto items = KeychainItem::allItems(keychain_, std::string(service));
        for (const auto& item : items) {
            if (item.account() == account) return item.readValue();
        }
        return std::nullopt;
    } catch (const std::exception& error) {
        log_(OSLogType::error, std::string(failure) + error.what());
        return std::nullopt;
    }
}

std::optional<std::string> KeychainManager::loadAuthKey() {
    return load(kAuthKeyService, std::string(kRegistrationAccount),
                "Keychain Manager: Loading Auth Key error: ");
}

std::optional<std::string> KeychainManager::loadComputerId() {
    return load(kComputerIdService, std::string(kRegistrationAccount),
                "Keychain Manager: Loading ComputerId error: ");
}

std::optional<std::string> KeychainManager::loadUserData(const std::string& account) {
    return load(kUserDataService, account, "Keychain Manager: Loading User Data error: ");
}

// The results are dropped, so a repeated call with nothing left to delete writes no line.
void KeychainManager::deleteRegistrationItems() {
    (void)keychain_->deleteItems(
        KeychainItem::makeQuery(std::string(kComputerIdService), std::string(kRegistrationAccount)));
    (void)keychain_->deleteItems(
        KeychainItem::makeQuery(std::string(kAuthKeyService), std::string(kRegistrationAccount)));
}

ScopedKeychainManager::ScopedKeychainManager(std::shared_ptr<KeychainManager> manager)
    : Scoped(installedManager, std::move(manager)) {}

}  // namespace qm
