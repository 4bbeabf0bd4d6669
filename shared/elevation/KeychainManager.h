#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/root/ProcessWide.h"
#include "platform/security/keychain/Keychain.h"
#include "shared/base/LogSink.h"

namespace qm {

// The agent's three secrets as generic-password items: the product account's
// password and the registration's computer identifier and authorization
// key. No operation throws or stops the agent: failures are error lines and
// a false or none result. Values never reach a log line.
class KeychainManager {
  public:
    static constexpr std::string_view kUserDataService = "com.quillmark.app.agent.userData";
    static constexpr std::string_view kAuthKeyService = "com.quillmark.app.agent.authKey";
    static constexpr std::string_view kComputerIdService = "com.quillmark.app.agent.computerId";
    static constexpr std::string_view kRegistrationAccount = "root";

    explicit KeychainManager(std::shared_ptr<Keychain> keychain, LogSink log = systemLogSink());
    KeychainManager(const KeychainManager&) = delete;
    KeychainManager& operator=(const KeychainManager&) = delete;

    // The process's manager, over the default keychain.
    static std::shared_ptr<KeychainManager> shared();

    // A failed save with `retry` deletes the old item and tries once more.
    bool saveUserData(const std::string& account, const std::string& password, bool retry);
    void saveAuthKey(const std::string& authKey, bool retry);
    void saveComputerId(const std::string& computerId, bool retry);

    // The stored value for exactly that account, or none (a missing item logs nothing).
    std::optional<std::string> loadAuthKey();
    std::optional<std::string> loadComputerId();
    std::optional<std::string> loadUserData(const std::string& account);

    // Deletes the computer identifier and then the authorization key; the
    // product account's password stays.
    void deleteRegistrationItems();

  private:
    struct Texts;
    bool save(const Texts& texts, const std::string& account, const std::string& value, bool retry);
    std::optional<std::string> load(std::string_view service, const std::string& account,
                                    std::string_view failure);

    std::shared_ptr<Keychain> keychain_;
    LogSink log_;
};

// Test seam: installs a manager for the lifetime of the object, then
// restores the previous one.
class ScopedKeychainManager : public ProcessWide<KeychainManager>::Scoped {
  public:
    explicit ScopedKeychainManager(std::shared_ptr<KeychainManager> manager);
};

}  // namespace qm
