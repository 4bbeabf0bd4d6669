#include "uninstaller/Uninstaller.h"

#include <csignal>
#include <exception>
#include <optional>

#include "platform/root/SystemPath.h"
#include "shared/base/AgentDataRemoval.h"
#include "shared/base/AgentGlobalSettings.h"
#include "shared/base/GlobalConfig.h"
#include "shared/base/InstalledPaths.h"
#include "shared/base/Logger.h"
#include "shared/base/UnfinishedStopBound.h"
#include "shared/elevation/ElevationConfigurationDatabase.h"
#include "shared/elevation/ElevationConfigurationManager.h"
#include "shared/elevation/KeychainItem.h"
#include "shared/elevation/KeychainManager.h"
#include "shared/elevation/SystemUserManager.h"
#include "shared/foundation/QMTreeRemoval.h"
#include "uninstaller/ProductProcesses.h"

namespace qm::uninstaller {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::nanoseconds kPollInterval = 500ms;
constexpr std::chrono::nanoseconds kWaitLimit = kUninstallerAgentWait;

// Waits for the agent's processes to end; false when they still run after
// the wait limit, by which time the agent enforces again by itself.
bool agentEnded(const UninstallerContext& context) {
    const uint64_t deadline = context.clock->uptimeNanoseconds() + static_cast<uint64_t>(kWaitLimit.count());
    while (!ProductProcesses::agent().empty()) {
        context.pause(kPollInterval);
        if (context.clock->uptimeNanoseconds() > deadline) return false;
    }
    return true;
}

void uninstallLaunchJobs(const UninstallerContext& context) {
    PlistAgentInstaller::uninstall(GlobalConfig::uiAgentPlistPath(), "UIAgent", context.pause);
    PlistAgentInstaller::uninstall(GlobalConfig::appPlistPath(), "Quillmark", context.pause);
    PlistAgentInstaller::uninstall(GlobalConfig::healthServicePlistPath(), "Quillmark Health Service",
                                   context.pause);
}

void uninstallKeys(const UninstallerContext& context) {
    // The password goes only once its account is gone: with the account
    // still there, it is the one way to its administrator rights the agent
    // has. The registration identity's items stay.
    if (!SystemUserManager::deleteUser(kProductAccount)) return;
    context.keychain->deleteItems(KeychainItem::makeQuery(std::string(KeychainManager::kUserDataService)));
}

void uninstallAuthComponents(const UninstallerContext& context) {
    const auto logger = Logger::shared();
    const auto authManager = context.makeAuthManager();
    ElevationConfigurationManager configurationManager(nullptr);
    // Opened, never made: an uninstall of an agent without its data leaves
    // no new file behind.
    try {
        configurationManager.setElevationConfigurationDatabase(
            std::make_shared<ElevationConfigurationDatabase>(
                ElevationConfigurationDatabase::Opening::existingOnly));
    } catch (const std::exception& error) {
        logger->info(std::string("Uninstaller: Cannot initialize configuration storage. ") + error.what());
    }
    auto configuration = configurationManager.getElevationConfiguration();
    if (!configuration) configuration = configurationManager.generateDefaultConfiguration();
    if (configuration) {
        // As when any holder of the installer changes its configuration: the
        // components of the old one (none here) go first.
        authManager->disableAllElevationComponents();
        authManager->setElevationConfiguration(std::move(configuration));
    } else {
        logger->error("Uninstaller: Failed to get elevation configuration");
    }
    authManager->uninstallAuthComponents();
}

// What the agent asked to go with the product when it stopped for it: its
// settings, its registration and its stores. Never under a running agent:
// one started again since the wait ended enforces from them.
void removeAgentData(const UninstallerContext& context) {
    if (!ProductProcesses::agent().empty()) {
        AgentDataRemoval::releaseClaim();
        Logger::shared()->error(
            "Uninstaller: Quillmark Agent runs again: its data stays with it and is not removed");
        return;
    }
    AgentGlobalSettings(agentUserDefaults()).resetAll();
    KeychainManager(context.keychain).deleteRegistrationItems();
    if (const auto error = removeTreeWithoutFollowing(systemPath("/"), AgentDataRemoval::folder))
        Logger::shared()->error("Uninstaller: Failed to remove Quillmark Agent data " + error.message());
}

}  // namespace

int runUninstaller(const std::vector<std::string>& arguments, const UninstallerContext& context) {
    const auto logger = Logger::shared();
    logger->info("-------------------------------------------");
    logger->info("Starting Quillmark Uninstaller");

    // Exactly the installed path, not resolved: a link or a copy elsewhere
    // is not the installed program.
    if (arguments.empty() || arguments[0] != systemPath(installed::uninstaller)) {
        logger->error("Uninstaller: Uninstaller was launched from unexpected path " +
                      (arguments.empty() ? std::string("nil") : arguments[0]));
        return 1;
    }

    // Claimed while the agent still runs: an agent started again once this
    // one has ended withdraws a request nobody claimed, never this one.
    const bool removeData = AgentDataRemoval::claim();
    logger->info("Uninstaller: Waiting for Quillmark.app and Quillmark Agent to close");
    if (!agentEnded(context)) {
        // Nothing goes: the agent has taken its stop back and enforces from
        // its data, which stays with it.
        if (removeData) AgentDataRemoval::releaseClaim();
        logger->error(
            "Uninstaller: Quillmark.app and Quillmark Agent did not close within the specified time");
        return 1;
    }

    logger->info("Uninstaller: Uninstalling plists");
    uninstallLaunchJobs(context);

    logger->info("Uninstaller: Uninstalling keys");
    uninstallKeys(context);

    logger->info("Uninstaller: Uninstalling auth components");
    uninstallAuthComponents(context);

    if (removeData) {
        logger->info("Uninstaller: Removing Quillmark Agent data");
        removeAgentData(context);
    }

    logger->info("Uninstaller: Removing Quillmark.app...");
    ProductProcesses::runningExecutable(std::string(installed::applicationExecutable)).signal(SIGKILL);
    // Found while their executables are still there: once the bundle is
    // gone, a process's executable has no path to know it by.
    const auto uiAgents = ProductProcesses::runningExecutable(std::string(installed::uiAgentExecutable));
    const auto healthServices = ProductProcesses::runningExecutable(std::string(installed::healthService));
    if (const auto error = removeTreeWithoutFollowing(systemPath("/"), installed::applicationBundle))
        logger->error("Uninstaller: Failed to uninstall Quillmark.app " + error.message());
    uiAgents.signal(SIGKILL);
    healthServices.signal(SIGKILL);

    logger->info("Uninstaller: Uninstall finished");
    return 0;
}

}  // namespace qm::uninstaller
