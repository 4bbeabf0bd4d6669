// The store loading of the agent's start: the four stores one after another,
// each on the completion thread of the one before, then the policy store's
// contents into memory.

#include <array>
#include <filesystem>
#include <system_error>

#include "agent/application-control/ApplicationPolicyHandler.h"
#include "agent/application-control/CertificateAndHashCache.h"
#include "agent/application-control/PolicyManager.h"
#include "agent/core/Options.h"
#include "agent/core/Products.h"
#include "agent/core/SessionStorage.h"
#include "agent/elevation/UserConfigurationManager.h"
#include "agent/network-control/NetworkControlManager.h"
#include "agent/network-control/NetworkPolicyHandler.h"
#include "agent/storage-control/StoragePolicyHandler.h"
#include "agent/stores/OptionsPersistentStorage.h"
#include "agent/stores/PolicyDatabase.h"
#include "agent/stores/ProductsPersistentStorage.h"
#include "agent/wiring/Application.h"
#include "platform/dispatch/DispatchQueue.h"
#include "shared/elevation/ElevationConfigurationManager.h"
#include "shared/policy/ApplicationPolicyInternalStorage.h"
#include "shared/stores/FileInstallStorage.h"
#include "shared/stores/MaintenanceModePersistentStorage.h"
#include "shared/stores/QMStoreLocations.h"

namespace qm {

using namespace std::chrono_literals;

// A failed open is retried once: the first failure removes the store's files and calls this again
// with retryAllowed false, so a second failure falls through to the fatal branch. That branch
// leaves next uncalled, and the start goes no further.
void Application::loadPolicyStore(bool retryAllowed, Continuation next) {
    // The completion captures a strong reference, so the agent outlives a load still in progress.
    // shared_from_this also means the agent must already be owned by a shared_ptr when the loading
    // begins.
    policyDatabase_->loadStore(
        "BlockedFilePersistence", policyStoreURL(), false,
        [self = shared_from_this(), retryAllowed, next](bool success) {
            if (success) {
                self->collaborators_.log(OSLogType::info, "Agent: Policy Storage initialized.");
                self->loadBaselineStore(true, next);
            } else if (retryAllowed && self->deleteDatabaseFiles(policyStoreURL())) {
                self->loadPolicyStore(false, next);
            } else {
                self->failStoreLoading(
                    "Agent: Fatal error, cannot initialize policy database. Restarting...");
            }
        });
}

// Schedules the end and returns at once, so the caller must stop there itself and leave the
// continuation alone. The five seconds run on the collaborators' clock: a manual clock moved on by
// 4.9 s ends nothing, and another 0.1 s makes exitProcess run with status 1.
void Application::failStoreLoading(const std::string& line) {
    // The system starts the agent again once it has ended. The end is
    // counted from before the line, so the line always announces an end
    // already on its way.
    DispatchQueue::global().asyncAfter(DispatchTime::now(*collaborators_.clock) + 5s,
                                       [self = shared_from_this()] { self->exitProcess(1); });
    collaborators_.log(OSLogType::error, line);
}

// Unlike the policy store, a baseline store that cannot be opened is not fatal: after the one
// retry has failed too, the error is logged and the chain goes on to the configuration store.
void Application::loadBaselineStore(bool retryAllowed, Continuation next) {
    certificateAndHashCache_->loadBaselineStore(
        [self = shared_from_this(), retryAllowed, next](bool success) {
            if (success) {
                self->collaborators_.log(OSLogType::info, "Agent: Baseline Storage initialized.");
            } else if (retryAllowed && self->deleteDatabaseFiles(baselineStoreURL())) {
                self->loadBaselineStore(false, next);
                // The nested call carries the chain on by itself. Without this return the
                // configuration store, and all that follows it, would be loaded twice.
                return;
            } else {
                self->collaborators_.log(OSLogType::error, "Agent: Cannot reinitialize baseline storage.");
            }
            self->loadConfigurationStore(true, next);
        });
}

void Application::loadConfigurationStore(bool retryAllowed, Continuation next) {
    // The same database object opens the file and then settles the result through storeLoaded.
    // Capturing it keeps it alive between the two steps, and it is the verdict of the second step
    // that decides on success, retry or giving up.
    const auto database = userConfigurationManager_->configurationDB();
    database->loadStore(
        "ConfigurationPersistence", configurationStoreURL(), false,
        [self = shared_from_this(), database, retryAllowed, next](bool loaded) {
            database->storeLoaded(loaded, [self, retryAllowed, next](bool success) {
                if (success) {
                    self->collaborators_.log(OSLogType::info, "Agent: Configuration Storage initialized.");
                } else if (retryAllowed && self->deleteDatabaseFiles(configurationStoreURL())) {
                    self->loadConfigurationStore(false, next);
                    return;
                } else {
                    self->collaborators_.log(OSLogType::error,
                                             "Agent: Cannot reinitialize configuration storage.");
                }
                self->loadElevationConfigurationDatabase(true, next);
            });
        });
}

// This store opens synchronously and reports failure by throwing, so the retry is a plain
// recursive call. A second failure is logged and the start continues with whatever configuration
// applyStartupElevationConfiguration can still find.
void Application::loadElevationConfigurationDatabase(bool retryAllowed, Continuation next) {
    try {
        elevationConfigurationManager_->setElevationConfigurationDatabase(
            std::make_shared<ElevationConfigurationDatabase>(elevationConfigurationStoreURL()));
        collaborators_.log(OSLogType::info, "Agent: Elevation configuration storage initialized.");
    } catch (const std::exception& error) {
        if (retryAllowed && deleteDatabaseFiles(elevationConfigurationStoreURL())) {
            loadElevationConfigurationDatabase(false, next);
            // The nested call has already applied the configuration and started the policy fetch,
            // so running on from here would do both a second time.
            return;
        }
        collaborators_.log(
            OSLogType::error,
            std::string("Agent: Cannot reinitialize elevation configuration storage. ") + error.what());
    }
    applyStartupElevationConfiguration();
    fetchPolicyStorage(next);
}

// A stored configuration wins over the built-in one. The last argument differs between them: with
// false a stored version 6 is applied without another save, while the built-in one goes in with
// true and is written to the database. Without a database, or with an unreadable version, the JSON
// version passed on is 0.
void Application::applyStartupElevationConfiguration() {
    const auto& manager = elevationConfigurationManager_;
    std::int64_t jsonVersion = 0;
    if (const auto database = manager->elevationConfigurationDatabase()) {
        try {
            jsonVersion = database->getJsonVersion();
        } catch (const std::exception&) {
            // A version that cannot be read counts as none.
        }
    }
    if (const auto stored = manager->getElevationConfiguration())
        applyElevationConfiguration(*stored, jsonVersion, false);
    else if (const auto builtIn = manager->generateDefaultConfiguration())
        applyElevationConfiguration(*builtIn, jsonVersion, true);
}

// Returns true when none of the four names is left to remove, which includes finding none of them,
// so a retry can open a new file. A folder that cannot be listed, or a file that cannot be
// removed, gives false; files removed before that failure stay removed.
bool Application::deleteDatabaseFiles(const std::string& url) {
    namespace fs = std::filesystem;
    const fs::path file(url);
    const fs::path folder = file.parent_path();
    const std::string fileName = file.filename().string();
    const std::string baseName = file.stem().string();
    // Only the store and the companions SQLite keeps beside it: a name test
    // by containment would also take another store whose name contains this
    // one's ("ElevationConfigurationStorage.db" contains "ConfigurationStorage").
    const std::array<std::string, 4> ownNames{fileName, fileName + "-wal", fileName + "-shm",
                                              fileName + "-journal"};
    const auto fail = [&](const std::error_code& error) {
        collaborators_.log(OSLogType::error,
                           "Agent: Error removing database " + baseName + ". " + error.message());
        return false;
    };

    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error) return fail(error);
    // The names are gathered before anything is removed, because it is unspecified whether a
    // directory iterator notices entries that disappear while it is still walking.
    std::vector<std::string> names;
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        if (error) return fail(error);
        names.push_back(entries->path().filename().string());
    }
    // An iterator that fails to advance becomes the end iterator, so a broken listing leaves the
    // loop just as a finished one does. This test tells the two apart.
    if (error) return fail(error);
    for (const auto& name : names) {
        if (std::find(ownNames.begin(), ownNames.end(), name) == ownNames.end()) continue;
        collaborators_.log(OSLogType::info, "Agent: Removing unsupported DB file '" + name + "'");
        // remove also returns false when the file is already gone, and then sets no error. Such a
        // file counts as removed, so both conditions are needed for a failure.
        if (!fs::remove(folder / name, error) && error) return fail(error);
    }
    return true;
}

// There are three ways out. An exception removes the policy store's files and starts the chain
// again, missing contents end the start, and contents are moved into the in-memory stores. The
// completion runs here just in the last case; in the first it is handed on to the new chain.
void Application::fetchPolicyStorage(std::function<void()> completion) {
    const auto& log = collaborators_.log;
    log(OSLogType::info, "Agent: Fetching policy storage...");

    std::optional<PolicyStoreContents> contents;
    try {
        contents = policyDatabase_->initializeStorages();
    } catch (const std::exception& error) {
        log(OSLogType::error, std::string("Agent: Error fetching policy storage. ") + error.what() +
                                  ". Reinitializing storage.");
        if (!deleteDatabaseFiles(policyStoreURL())) {
            // Alive but never monitoring helps nobody: a fresh process may
            // be able to remove the files.
            failStoreLoading("Agent: Fatal error, cannot initialize policy database. Restarting...");
            return;
        }
        log(OSLogType::info, "Agent: Initializing storage...");
        // The chain begins again at its first store with a fresh retry, so the baseline and both
        // configuration stores are loaded once more before the next fetch. The completion has been
        // moved away, so nothing below may run.
        loadPolicyStore(true, std::move(completion));
        return;
    }
    if (!contents) {
        // A stop closes the policy store under a chain still running; the
        // process of a stopped agent stays for the peer that stopped it.
        if (applicationStatus_.forceStop->load()) {
            log(OSLogType::error, "Agent: Error fetching policy storage. Exiting...");
            return;
        }
        failStoreLoading("Agent: Error fetching policy storage. Exiting...");
        return;
    }

    const auto maintenanceModes = policyDatabase_->maintenanceModeStorage();
    log(OSLogType::info,
        "Agent: Current maintenance modes: " +
            (maintenanceModes ? maintenanceModes->getMaintenanceModeFlags() : MaintenanceModeFlags{})
                .description());
    const auto productsStorage = policyDatabase_->productsStorage();
    const auto products = productsStorage ? productsStorage->getProducts() : std::nullopt;
    log(OSLogType::info, "Agent: Current products: " + products.value_or(Products{}).description());
    const auto optionsStorage = policyDatabase_->optionsStorage();
    log(OSLogType::info, "Agent: Current options: " +
                             (optionsStorage ? optionsStorage->getOptions() : Options{}).description());

    ApplicationPolicies applicationPolicies;
    applicationPolicies.policies = std::move(contents->applicationPolicies);
    applicationPolicies.files = std::move(contents->applicationFiles);
    applicationPolicies.versions = std::move(contents->applicationVersions);
    applicationPolicies.builtInVersions = std::move(contents->builtInApplicationVersions);
    policyManager_->loadStoredPolicies(std::move(applicationPolicies), std::move(contents->storagePolicies),
                                       std::move(contents->networkPolicies.policies),
                                       std::move(contents->networkPolicies.serviceTags));
    const auto networkControl = NetworkControlManager::shared();
    // The network control manager is shared by the whole process and gets a weak reference, so it
    // does not keep the agent alive.
    networkControl->setDelegate(weak_from_this());
    networkControl->setNetworkPinfoldingMonitor(makeNetworkPinfoldingMonitor());
    FileInstallStorage::shared()->load(contents->fileInstalls);

    const auto& session = collaborators_.session;
    const auto& applicationStore =
        policyManager_->applicationPolicyHandler().applicationPolicyInternalStorage();
    // The emptiness tests must follow loadStoredPolicies, or a full store would look empty at each
    // start. A session that held version 5 over an empty store drops to -1 here, so the policies
    // are asked for again instead of being taken as current.
    if (!applicationStore->policiesQueue().sync([&] { return applicationStore->hasPolicies(); })) {
        log(OSLogType::debug,
            "Agent: No Application Policies found. Setting version to default to re-download.");
        session->setApplicationPolicyVersion(-1);
    }
    if (!policyManager_->storagePolicyHandler().storagePoliciesInternalStorage()->hasStoragePolicies()) {
        log(OSLogType::debug, "Agent: No Storage Policies found. Setting version to default to re-download.");
        session->setStoragePolicyVersion(-1);
    }
    if (!policyManager_->networkPolicyHandler().networkPolicyInternalStorage()->hasPoliciesOrServiceTags()) {
        log(OSLogType::debug, "Agent: No Network Policies found. Setting version to default to re-download.");
        session->setNacPolicyVersion(-1);
    }
    // Raised once the memory stores are filled and before the completion, so whatever the
    // completion starts already sees the stores as ready.
    applicationStatus_.dbInitialized->store(true);
    log(OSLogType::info, "Agent: Policy Storage initialized.");
    completion();
}

}  // namespace qm
