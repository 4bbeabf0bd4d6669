/*
 * Turns the server's configuration list into the admin-users setting and enforces it on the local
 * admin group. A download runs as a cancellable task that fetches the list and passes it to
 * updateAdminUsers, which writes the setting to memory and, when it is loaded, to the store.
 * Enforcement reads only the copy in memory and is not started by a download, so the caller runs
 * it afterwards. The mutex guards the pointer to the latest task, not the setting.
 */
#include "agent/elevation/UserConfigurationManager.h"

#include <algorithm>
#include <string_view>

#include "shared/base/UserInfoHelper.h"
#include "shared/elevation/SystemUserManager.h"

namespace qm {

namespace {

constexpr std::int64_t kOperatingSystemType = 2;

// User names are ASCII on every system the agent runs on.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    // The four-iterator form also compares lengths, so "alice" does not match "alice2".
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// The first local admin settings configuration decides, and its presence alone enables the
// setting: null or empty settings give {true, {}}, which exempts nobody by name. Without one the
// result is the default, disabled setting.
ConfigurationAdminUsers adminUsersOf(const std::vector<QMConfiguration>& configurations) {
    const auto found =
        std::find_if(configurations.begin(), configurations.end(), [](const QMConfiguration& c) {
            return c.configurationType == QMConfigurationType::localAdminSettings;
        });
    if (found == configurations.end()) return {};
    ConfigurationAdminUsers setting{true, {}};
    if (!found->configurationSettings) return setting;
    for (const auto& group : *found->configurationSettings) {
        if (group.configurationFieldGroupId != QMConfigurationGroupId::exclusions || !group.fields) continue;
        for (const auto& field : *group.fields)
            if (field.configurationFieldId == QMConfigurationId::username && field.value)
                setting.users.push_back(*field.value);
    }
    return setting;
}

}  // namespace

UserConfigurationManager::UserConfigurationManager(std::shared_ptr<ConfigurationDB> configurationDB,
                                                   std::shared_ptr<QMNetworkRequest> network,
                                                   std::shared_ptr<SessionStorage> session, LogSink log)
    : configurationDB_(std::move(configurationDB)),
      qmNetworkRequest_(std::move(network)),
      session_(std::move(session)),
      log_(std::move(log)) {}

UserConfigurationManager::~UserConfigurationManager() {
    std::lock_guard lock(taskMutex_);
    if (userConfigurationRequestTask_) userConfigurationRequestTask_->cancel();
}

PolicyUpdateResult UserConfigurationManager::downloadConfigurations(std::stop_token caller) {
    log_(OSLogType::debug, "User Configuration Manager: Downloading configurations...");
    std::shared_ptr<Task> task;
    {
        // Cancelling the old task and publishing the new one happen under one lock, so of two
        // concurrent calls the later sees the earlier one's task. The wait comes after the lock is
        // released; otherwise a newer call could not get in to cancel this one.
        std::lock_guard lock(taskMutex_);
        if (userConfigurationRequestTask_) userConfigurationRequestTask_->cancel();
        task = std::make_shared<Task>([this](const TaskContext& context) -> std::optional<std::string> {
            try {
                const std::string apiServer = session_->customApiServer().value_or(session_->apiServer());
                const auto identity = session_->computerRegisterInfo();
                const auto configurations =
                    qmNetworkRequest_->sendGetConfiguration(apiServer, identity.computerId, identity.authKey,
                                                            kOperatingSystemType, context.requestToken());
                // A cancellation seen here leaves through the catch below, so an answer that
                // arrived for a replaced download is not stored.
                context.checkCancellation();
                updateAdminUsers(configurations);
                return std::nullopt;
            } catch (const std::exception& error) {
                return std::string(error.what());
            }
        });
        // The latest task stays after it ends: the next call cancels it, which
        // is harmless once it is done.
        userConfigurationRequestTask_ = task;
    }
    // This runs at once if the caller has already stopped. It refers to the local `task`, so it
    // must be declared after it: it is then destroyed first, and its destructor waits for a
    // callback running on another thread.
    std::stop_callback cancelWithCaller(caller, [&task] { task->cancel(); });
    const auto failure = task->value();
    if (!failure) return PolicyUpdateResult::succeed;
    // Only the caller's own cancellation is quiet: a download that a newer
    // one replaced is a failure of this caller's.
    if (caller.stop_requested()) return PolicyUpdateResult::canceled;
    log_(OSLogType::error, "User Configuration Manager: Cannot get Configurations. " + *failure);
    return PolicyUpdateResult::failed;
}

void UserConfigurationManager::updateAdminUsers(const std::vector<QMConfiguration>& configurations) {
    auto setting = adminUsersOf(configurations);
    // An empty configuration list also gets here and stores the disabled setting, which ends a
    // rule that was in force.
    configurationDB_->configurationInternalStorage().adminUsersExclusion.setWrappedValue(setting);
    if (const auto storage = configurationDB_->configurationStorage())
        storage->saveAdminUsers(setting.isEnabled, setting.users);
}

void UserConfigurationManager::applyAdminUsersConfiguration() {
    // One copy serves the whole pass; a download that ends meanwhile affects the next pass.
    const auto setting = configurationDB_->configurationInternalStorage().adminUsersExclusion.wrappedValue();
    if (!setting.isEnabled) return;
    log_(OSLogType::debug,
         "User Configuration Manager: Configuration for Admin Users is enabled. Attempting to remove users.");
    // The names are collected in full before the first removal, so an identity error or a missing
    // admin group returns with the group unchanged.
    std::vector<std::string> administrators;
    try {
        const auto users = UserInfoHelper::getAllUsers();
        const auto group = UserInfoHelper::getAdminGroup();
        if (!group) throw UserInfoError(UserInfoError::Case::adminUserGroupNotFound);
        for (const auto& user : users)
            if (user.posixName && UserInfoHelper::isMemberOfGroup(user, *group))
                administrators.push_back(*user.posixName);
    } catch (const std::exception& error) {
        log_(OSLogType::error,
             std::string("User Configuration Manager: Error removing admin users. ") + error.what());
        return;
    }
    for (const auto& name : administrators) {
        // "root" is matched exactly, the product account in any letter case: "QUILLMARK" stays,
        // while "ROOT" goes unless the list names it.
        if (equalsIgnoringCase(name, "Quillmark") || name == "root") continue;
        const bool listed =
            std::any_of(setting.users.begin(), setting.users.end(),
                        [&](const std::string& user) { return equalsIgnoringCase(name, user); });
        if (!listed) SystemUserManager::removeUserFromAdminGroup(name);
    }
    // The list from before the removals is enough here, because the loop never removes "root".
    if (std::find(administrators.begin(), administrators.end(), "root") == administrators.end()) {
        log_(OSLogType::info, "User Configuration Manager: Re-adding 'root' user to admin group");
        SystemUserManager::addUserToAdminGroup("root");
    }
}

}  // namespace qm
