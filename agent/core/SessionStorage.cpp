/*
 * Holds the agent's session values and keeps some of them in step with the settings. The
 * constructor loads the custom API server and the policy versions from the settings; their setters
 * write them back, while the API and apps servers live in memory only. A policy update runs as
 * announcePolicyVersion(), then endPolicyUpdate(), with announcedPolicyVersion() giving the
 * announced number in between and the stored one otherwise. One mutex covers those three steps.
 */
#include "agent/core/SessionStorage.h"

#include <utility>

#include "shared/foundation/OSHelper.h"
#include "shared/foundation/QMBundleVersion.h"
#include "shared/server/QMNetworkConfig.h"
#include "shared/server/QMServerFinder.h"

namespace qm {
namespace {

// Made lazily from Sources::current() if nothing was installed, so a session put in by setShared()
// must come before the first use to be the only one.
ProcessWide<SessionStorage> installedSession([]() -> std::shared_ptr<SessionStorage> {
    return std::make_shared<SessionStorage>(SessionStorage::Sources::current());
});

}  // namespace

// `loadUserData` stays empty here, so a session made this way starts without an admin password
// until setQmAdminPassword() supplies one.
SessionStorage::Sources SessionStorage::Sources::current() {
    Sources sources;
    sources.bundleVersion = getCurrentVersion();
    sources.os = OSHelper::getOSVersion();
    sources.cpu = OSHelper::getCPUName();
    sources.modelIdentifier = OSHelper::getModelIdentifier();
    sources.hostname = OSHelper::getComputerHostname();
    sources.serverFinder = std::make_shared<QMServerFinder>();
    sources.settings = std::make_shared<AgentGlobalSettings>(agentUserDefaults());
    sources.log = systemLogSink();
    return sources;
}

// Members are initialised in the order the header declares them, so `settings_` must stay declared
// above the values read through it, and `sources.settings` must not be null. A missing bundle
// version gives "[MAC] 0.0.1", and a policy version absent from the settings becomes -1.
SessionStorage::SessionStorage(Sources sources)
    : qmVersion_("[MAC] " + sources.bundleVersion.value_or("0.0.1")),
      os_(std::move(sources.os)),
      cpu_(std::move(sources.cpu)),
      modelIdentifier_(std::move(sources.modelIdentifier)),
      serverFinder_(std::move(sources.serverFinder)),
      settings_(std::move(sources.settings)),
      log_(std::move(sources.log)),
      qmAdminPassword_(sources.loadUserData ? sources.loadUserData(kProductAccount) : std::nullopt),
      customApiServer_(settings_->customApiServer()),
      apiServer_(QMNetworkConfig::Urls::DefaultApiHostname()),
      appsServer_(QMNetworkConfig::Urls::DefaultAppsHostname()),
      applicationPolicyVersion_(settings_->applicationPolicyVersion().value_or(-1)),
      storagePolicyVersion_(settings_->storagePolicyVersion().value_or(-1)),
      nacPolicyVersion_(settings_->networkPolicyVersion().value_or(-1)) {
    // Uses `os_` and `cpu_` because the strings in `sources` have been moved from; the hostname is
    // not kept as a member and is read from `sources` directly.
    log_(OSLogType::info,
         "Session Storage: hostname: " + sources.hostname + ", os: " + os_ + ", cpu: " + cpu_);
    // A custom server restored from the settings must affect the apps server just as a newly set
    // one does.
    updateAppsServerForDevelopmentApi();
}

std::shared_ptr<SessionStorage> SessionStorage::shared() {
    return installedSession.get();
}

void SessionStorage::setShared(std::shared_ptr<SessionStorage> session) {
    installedSession.exchange(std::move(session));
}

void SessionStorage::setApplicationPolicyVersion(int64_t value) {
    applicationPolicyVersion_ = value;
    settings_->setApplicationPolicyVersion(applicationPolicyVersion_.wrappedValue());
}

void SessionStorage::setStoragePolicyVersion(int64_t value) {
    storagePolicyVersion_ = value;
    settings_->setStoragePolicyVersion(storagePolicyVersion_.wrappedValue());
}

void SessionStorage::setNacPolicyVersion(int64_t value) {
    nacPolicyVersion_ = value;
    settings_->setNetworkPolicyVersion(nacPolicyVersion_.wrappedValue());
}

int64_t SessionStorage::announcedPolicyVersion(PolicyKind kind) const {
    const std::lock_guard lock(announcedMutex_);
    // The enum's value is the index, so a new policy kind needs a larger array as well as a case
    // in both switches. With 5 stored and 7 announced, this returns 7.
    if (const auto announced = announcedPolicyVersions_[static_cast<size_t>(kind)]) return *announced;
    switch (kind) {
        case PolicyKind::application:
            return applicationPolicyVersion();
        case PolicyKind::storage:
            return storagePolicyVersion();
        case PolicyKind::network:
            return nacPolicyVersion();
    }
    return -1;
}

void SessionStorage::announcePolicyVersion(PolicyKind kind, int64_t version) {
    const std::lock_guard lock(announcedMutex_);
    announcedPolicyVersions_[static_cast<size_t>(kind)] = version;
}

void SessionStorage::endPolicyUpdate(PolicyKind kind, int64_t version, bool saved) {
    const std::lock_guard lock(announcedMutex_);
    auto& announced = announcedPolicyVersions_[static_cast<size_t>(kind)];
    // Also true when nothing is announced. If 7 and then 8 were announced, the end of 7 changes
    // nothing, and the end of 8 stores 8 when it was saved.
    if (announced != version) return;
    if (saved) {
        switch (kind) {
            case PolicyKind::application:
                // Called with `announcedMutex_` held, so these setters must not take that mutex
                // themselves: it is not recursive.
                setApplicationPolicyVersion(version);
                break;
            case PolicyKind::storage:
                setStoragePolicyVersion(version);
                break;
            case PolicyKind::network:
                setNacPolicyVersion(version);
                break;
        }
    }
    // Runs for a failed update too, after which announcedPolicyVersion() falls back to the old
    // stored version.
    announced.reset();
}

void SessionStorage::setCustomApiServer(const std::string& server) {
    log_(OSLogType::info, "Session Storage: Setting custom API server to " + server);
    customApiServer_ = server;
    settings_->setCustomApiServer(server);
    // Has to follow the assignment above, since it reads `customApiServer_`.
    updateAppsServerForDevelopmentApi();
}

void SessionStorage::setApiServer(const std::string& server) {
    log_(OSLogType::debug, "Session Storage: Setting API server to " + server);
    apiServer_ = server;
}

void SessionStorage::updateAppsServerForDevelopmentApi() {
    // Works on a copy, so the test and the search see the same value even if another thread
    // replaces the server meanwhile.
    const auto custom = customApiServer_.wrappedValue();
    if (custom &&
        custom->find(QMNetworkConfig::Urls::DefaultDevApiHostnameWithoutTrailingSlash()) != std::string::npos)
        appsServer_ = QMNetworkConfig::Urls::DefaultDevAppsHostname();
}

ScopedSessionStorage::ScopedSessionStorage(std::shared_ptr<SessionStorage> session)
    : Scoped(installedSession, std::move(session)) {}

}  // namespace qm
